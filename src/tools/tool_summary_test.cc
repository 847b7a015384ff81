#include "tools/tool_summary.h"

#include <gtest/gtest.h>

#include "tools/tools.h"

TEST(ToolSummary, PicksTheArgumentsOfEachTool) {
  struct Case {
    const char* tool;
    const char* input;
    const char* summary;
  } cases[] = {
      {"read_file", R"({"path":"a.txt"})", "a.txt"},
      {"grep", R"({"pattern":"fn"})", "/fn/ "},
      {"move_path", R"({"from":"a","to":"b"})", "a → b"},
      {"shell", R"({"command":"ls\nwc","background":true})", "ls wc (background)"},
      {"shell", R"({"command":"ls","background":"true"})", "ls"},
      {"memory", R"({"action":"add"})", "add "},
      {"browser_click", R"({"ref":3})", "#3"},
      {"browser_click", R"({"ref":"3"})", "#\"3\""},
      {"browser_click", R"({"selector":""})", ""},
      {"browser_type", R"({"text_match":"Go","text":"hi"})", "\"Go\": hi"},
      {"schedule_create", R"({"name":"n","prompt":"p"})", "n: p"},
      {"schedule_delete", R"({"id":"x","a":[1, 2]})", R"({"a":[1,2],"id":"x"})"},
      {"schedule_delete", "null", "null"},
      {"mcp__s__t", R"({"b":1})", R"({"b":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_call_summary(c.tool, Json::parse(c.input)), c.summary) << c.tool << " " << c.input;
}

TEST(ToolSummary, ClipsToOneLineOf160Characters) {
  std::string exact(160, 'x');
  EXPECT_EQ(summary_clip(exact), exact);
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "é";
  std::string clipped = summary_clip(wide);
  EXPECT_EQ(clipped, wide.substr(0, 320) + "…");
  EXPECT_EQ(summary_clip("a\r\nb"), "a  b");
}
