#include "mcp/mcp_tool.h"

#include <gtest/gtest.h>

TEST(McpToolSpec, EntriesWithoutTextNameAreSkippedAndSchemaDefaults) {
  Json result = Json::parse(R"({"tools": [
    {"name": "a", "description": "A", "inputSchema": {"type": "object", "properties": {}}},
    {"description": "no name"},
    {"name": 5},
    {"name": "b", "description": 7},
    {"name": "c", "inputSchema": null},
    "junk"
  ]})");
  auto tools = mcp_tools_read(result);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].description, "A");
  EXPECT_EQ(tools[1].name, "b");
  EXPECT_EQ(tools[1].description, "");
  EXPECT_EQ(tools[1].input_schema, Json({{"type", "object"}}));
  EXPECT_TRUE(tools[2].input_schema.is_null()) << "a present schema is kept whatever its type";
  EXPECT_TRUE(mcp_tools_read(Json{{"tools", "x"}}).empty());
  EXPECT_TRUE(mcp_tools_read(Json::array()).empty());
}

TEST(McpToolSpec, ResultTextRendersEachItemKind) {
  struct Case {
    const char* result;
    const char* text;
    bool is_error;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"hi"},{"type":"image","data":"x"}]})", "hi\n[image content]", false},
      {R"({"content":[],"structuredContent":{"b":1,"a":[2]}})", R"({"a":[2],"b":1})", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///r"}},{"type":"resource_link","uri":"u"}]})",
       "[resource] file:///r\n[resource] u", false},
      {R"({"content":[{"type":"resource","uri":5}]})", "[resource]", false},
      {R"({"content":[{"text":"no type"},{"type":3},{"type":"text","text":"  x \n\n"}],"isError":true})", "  x", true},
      {R"({"content":[{"type":"text","text":"ok"}],"isError":"yes"})", "ok", false},
      {R"({"content":[{"type":"text","text":"é\u00a0"}]})", "é", false},
      {R"("not an object")", "", false},
  };
  for (const Case& c : cases) {
    McpToolText out = mcp_tool_result_text(Json::parse(c.result));
    EXPECT_EQ(out.text, c.text) << c.result;
    EXPECT_EQ(out.is_error, c.is_error) << c.result;
  }
}
