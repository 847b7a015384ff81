#include "agents/skills.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}
}  // namespace

TEST(Skills, NameRule) {
  for (const std::string& ok : std::vector<std::string>{"a", "web-fetch-2", std::string(64, 'a')}) EXPECT_TRUE(skill_name_valid(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'a'), "-x", "x-", "Web", "web_fetch", "a/b", "é"})
    EXPECT_FALSE(skill_name_valid(bad)) << bad;
}

TEST(Skills, FrontMatterDescription) {
  struct Case {
    const char* text;
    std::optional<std::string> description;
  };
  const Case cases[] = {
      {"---\nname: x\ndescription: \"'Quoted'\"\n---\nbody", "Quoted"},
      {"---\r\ndescription:  plain text  \r\n---\r\n", "plain text"},
      {"---\nname: x\n---\ndescription: after", std::nullopt},
      {"no header\ndescription: x", std::nullopt},
      {"---\ndescription", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(skill_front_matter_parse(c.text), c.description) << c.text;
}

TEST(Skills, WriteReadAndScan) {
  TempDir dir;
  auto saved = skill_write(dir.path(), "deploy", "  Ship\r\nit  ", "\n  Run make.  \n");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->description, "Ship  it");
  EXPECT_EQ(*skill_read(dir.path(), "deploy"), "---\nname: deploy\ndescription: Ship  it\n---\n\nRun make.\n");
  ASSERT_TRUE(skill_write(dir.path(), "own", "d", "\n\n---\nname: other\n---\nx"));
  EXPECT_EQ(*skill_read(dir.path(), "own"), "---\nname: other\n---\nx") << "a body with its own header is the file";

  struct Refusal {
    std::string name, description, body, message;
  };
  const Refusal refusals[] = {
      {"Bad", "d", "b", "Skill names use lowercase letters, digits and hyphens (max 64)"},
      {"ok", " \n ", "b", "A skill needs a one-line description (max 1024 characters)"},
      {"ok", std::string(1025, 'd'), "b", "A skill needs a one-line description (max 1024 characters)"},
      {"ok", "d", "---" + std::string(65534, 'b'), "Skill is too large (max 64 KB)"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(skill_write(dir.path(), r.name, r.description, r.body).error().message, r.message);
  EXPECT_TRUE(skill_write(dir.path(), "big", "d", "---" + std::string(65533, 'b'))) << "65536 bytes fit";

  write(skills_dir(dir.path()) / "a-2" / "SKILL.md", "---\ndescription: two\n---\n");
  write(skills_dir(dir.path()) / "a1" / "SKILL.md", "plain");
  write(skills_dir(dir.path()) / "Upper" / "SKILL.md", "---\ndescription: no\n---\n");
  write(skills_dir(dir.path()) / "empty" / "notes.txt", "x");
  write(skills_dir(dir.path()) / "file-not-folder", "x");
  std::vector<std::string> names;
  for (const SkillEntry& e : skills_scan(dir.path())) names.push_back(e.name + ":" + e.description);
  EXPECT_EQ(names, (std::vector<std::string>{"a-2:two", "a1:", "big:", "deploy:Ship  it", "own:"}));

  EXPECT_EQ(skill_read(dir.path(), "../x").error().message, "Invalid skill name");
  EXPECT_EQ(skill_read(dir.path(), "missing").error().message, "No skill named missing");
  EXPECT_TRUE(skills_scan(dir.path() / "nowhere").empty());
}
