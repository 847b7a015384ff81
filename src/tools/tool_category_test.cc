#include "tools/tools.h"

#include <gtest/gtest.h>

TEST(ToolCategory, IsExactAndSwitchable) {
  EXPECT_EQ(tool_category("grep"), "files");
  EXPECT_EQ(tool_category("shell_kill"), "shell");
  EXPECT_EQ(tool_category("text_to_speech"), "speech");
  for (const char* name : {"Grep", "grep ", "memory", "mcp__a__b", "kestrova__x"})
    EXPECT_FALSE(tool_category(name)) << name;
  EXPECT_TRUE(tool_category_enabled({}, "files"));
  EXPECT_FALSE(tool_category_enabled({"web", "files"}, "files"));
  EXPECT_TRUE(tool_category_enabled({"Files"}, "files"));
}
