#include "tools/tool_list.h"

#include <gtest/gtest.h>

TEST(UserMcpToolNames, CleanedAndCutTo64Bytes) {
  struct Case {
    const char* server;
    std::string tool;
    std::string offered;
  };
  const Case cases[] = {
      {"fs", "list files", "mcp__fs__list_files"},
      {"gh", "create-issue.v2", "mcp__gh__create-issue_v2"},
      {"x", "ünï", "mcp__x___n_"},
      {"server", std::string(80, 'a'), "mcp__server__" + std::string(51, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp_offered_name(c.server, c.tool), c.offered) << c.tool;
  EXPECT_EQ(mcp_offered_name("s", std::string(60, 'b') + "1"), mcp_offered_name("s", std::string(60, 'b') + "2"))
      << "names equal after the cut: the assembly offers only the first";
}
