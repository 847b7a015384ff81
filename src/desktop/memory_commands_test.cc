/*
 * Runs one sequence through the memory commands: refused saves, two inserts, an edit, then
 * deletes. Each step relies on the rows left by the earlier ones, and the results are read back
 * through memories_list, which puts the latest edit first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/test_core.h"

TEST(MemoryCommands, SaveListAndDelete) {
  TestCore t;
  EXPECT_EQ(t.call("memory_save", {{"target", "user"}, {"content", "   "}}).error()["message"], "Write 1 to 600 characters");
  EXPECT_FALSE(t.call("memory_save", {{"target", "user"}, {"content", std::string(601, 'x')}}));
  // 604 characters arrive, but the limit is checked after trimming, so exactly 600 count and pass.
  ASSERT_TRUE(t.call("memory_save", {{"target", "user"}, {"content", "  " + std::string(600, 'x') + "  "}}));
  // A null id reads as no id, so this inserts a new memory.
  ASSERT_TRUE(t.call("memory_save", {{"id", nullptr}, {"target", "other"}, {"content", "uses tabs"}}));
  auto list = *t.call("memories_list");
  ASSERT_EQ(list.size(), 2u);
  // Both were saved within a few milliseconds: find each by its content, not by position.
  const bool user_first = list[0]["content"] != "uses tabs";
  const auto& user = list[user_first ? 0 : 1];
  const auto& other = list[user_first ? 1 : 0];
  EXPECT_EQ(user["target"], "user");
  EXPECT_EQ(user["content"], std::string(600, 'x'));
  EXPECT_EQ(other["target"], "memory") << "an unknown target is a note of the agent";
  EXPECT_EQ(other.begin().key(), "id");

  const std::int64_t id = user["id"];
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the edit gets a later time than both saves
  ASSERT_TRUE(t.call("memory_save", {{"id", id}, {"target", "memory"}, {"content", "likes tea"}}));
  list = *t.call("memories_list");
  EXPECT_EQ(list[0]["content"], "likes tea") << "the edited memory comes first";
  EXPECT_EQ(list[0]["target"], "user") << "the target never changes";

  // Updating or deleting an id that has no row succeeds with null, and the final count shows that
  // no row was added.
  EXPECT_EQ(*t.call("memory_save", {{"id", 999}, {"target", "user"}, {"content", "x"}}), nullptr);
  EXPECT_EQ(*t.call("memory_delete", {{"id", 999}}), nullptr);
  EXPECT_EQ(*t.call("memory_delete", {{"id", id}}), nullptr);
  EXPECT_EQ(t.call("memories_list")->size(), 1u);
  EXPECT_TRUE(t.call("memory_delete", {{"id", "1"}}).error().is_string()) << "the argument reader refuses a text id";
}
