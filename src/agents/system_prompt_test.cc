#include "agents/system_prompt.h"

#include <gtest/gtest.h>

#include "agents/skills.h"
#include "support/temp_dir.h"

TEST(SystemPrompt, BareNativePrompt) {
  TempDir dir;
  const std::string prompt = system_prompt_build(SystemPromptInput{.base_text = "  Be kind.\n", .skills_base = dir.path()});
  EXPECT_TRUE(prompt.starts_with("Be kind.\n\n## Working rules\n- You run on the user's computer"));
  EXPECT_NE(prompt.find("mention the saved path in your answer.\n\n## Environment\n"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("## Environment\n- OS: Linux\n- No working folder is open; ask before touching files.\n"));
  EXPECT_EQ(prompt.find("## Corvane tools"), std::string::npos);
  EXPECT_EQ(prompt.find("## Kestrova services"), std::string::npos);
}

TEST(SystemPrompt, SectionsInOrder) {
  TempDir dir;
  ASSERT_TRUE(skill_write(dir.path(), "deploy", "Ship it", "steps"));
  const std::vector<MemoryRecord> memories = {
      {1, "memory", "uses tabs", 0}, {2, "user", "likes tea\nand cake", 0}, {3, "project", "hidden", 0}};
  const std::string prompt = system_prompt_build(SystemPromptInput{.workdir = "/w",
                                                                   .base_text = "",
                                                                   .memories = memories,
                                                                   .skills_base = dir.path(),
                                                                   .kind = EngineKind::CommandLine,
                                                                   .kestrova_tools = true});
  EXPECT_TRUE(prompt.starts_with("\n\n## Corvane tools\n"));
  EXPECT_EQ(prompt.find("## Working rules"), std::string::npos);
  const std::string tail =
      "use them only when they help.\n\n"
      "## About the user\n- [2] likes tea and cake\n\n"
      "## Memory\n- [1] uses tabs\n\n"
      "## Skills\nLoad a skill with skill_view before doing a task it covers.\n- deploy: Ship it\n\n"
      "## Environment\n- OS: Linux\n- Working folder: /w\n";
  EXPECT_TRUE(prompt.ends_with(tail)) << prompt;
  EXPECT_EQ(prompt.find("hidden"), std::string::npos);
}

TEST(SystemPrompt, MemoryLinesStopAtTheLimit) {
  std::vector<MemoryRecord> memories;
  for (int i = 0; i < 30; ++i) memories.push_back({10 + i, "user", std::string(100, 'm'), 0});  // 108 characters a line
  memories.push_back({99, "user", "short", 0});
  const std::string lines = prompt_list_lines(memories);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 20);
  EXPECT_EQ(lines.find("short"), std::string::npos) << "later, shorter lines are not tried";
}
