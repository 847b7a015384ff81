/*
 * Takes one skill through its whole life, from saving to deletion, in a single workspace, so the
 * steps depend on their order. Refused and unknown names are tried while "deploy" still exists.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agents/skills.h"
#include "support/test_core.h"

TEST(SkillCommands, SaveGetListDelete) {
  TestCore t;
  auto saved = t.call("skill_save", {{"name", "deploy"}, {"description", "Ship\nit"}, {"body", " Run make. "}});
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["description"], "Ship it");
  EXPECT_EQ(saved->begin().key(), "name");
  // Fixes the exact file text: the description is held on one line, the body is trimmed and ends
  // with one line break.
  EXPECT_EQ(*t.call("skill_get", {{"name", "deploy"}}), "---\nname: deploy\ndescription: Ship it\n---\n\nRun make.\n");
  EXPECT_EQ(t.call("skill_save", {{"name", "Deploy"}, {"description", "d"}, {"body", "b"}}).error()["message"],
            "Skill names use lowercase letters, digits and hyphens (max 64)");
  // A file the user added beside the skill text must survive a second save, which may not recreate
  // the folder.
  std::ofstream(skills_dir(t.core->workspace_dir) / "deploy" / "notes.txt") << "kept";
  ASSERT_TRUE(t.call("skill_save", {{"name", "deploy"}, {"description", "again"}, {"body", "b"}}));
  EXPECT_TRUE(std::filesystem::exists(skills_dir(t.core->workspace_dir) / "deploy" / "notes.txt"));

  auto list = *t.call("skills_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["description"], "again");

  for (const char* bad : {"a/b", "..", "X"}) {
    EXPECT_EQ(t.call("skill_get", {{"name", bad}}).error()["message"], "Invalid skill name");
    EXPECT_EQ(t.call("skill_delete", {{"name", bad}}).error()["message"], "Invalid skill name");
  }
  EXPECT_EQ(t.call("skill_get", {{"name", "nope"}}).error()["message"], "No skill named nope");
  // Reading an unknown skill is an error, but deleting one succeeds.
  EXPECT_EQ(*t.call("skill_delete", {{"name", "nope"}}), nullptr);
  EXPECT_EQ(*t.call("skill_delete", {{"name", "deploy"}}), nullptr);
  EXPECT_FALSE(std::filesystem::exists(skills_dir(t.core->workspace_dir) / "deploy"));
  EXPECT_EQ(*t.call("skills_list"), OrderedJson::array());
}
