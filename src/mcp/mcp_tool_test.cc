#include "mcp/mcp_tool.h"

#include <gtest/gtest.h>

#include "platform/text.h"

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
  EXPECT_EQ(tools[2].input_schema, Json({{"type", "object"}})) << "a null schema is offered as an empty object schema";
  EXPECT_TRUE(mcp_tools_read(Json{{"tools", "x"}}).empty());
  EXPECT_TRUE(mcp_tools_read(Json::array()).empty());
}

// Model providers refuse a whole request when one tool's parameters are not an object schema.
TEST(McpToolSpec, InputSchemaIsAlwaysAnObjectSchema) {
  struct Case {
    const char* schema;  // the "inputSchema" member's JSON text, or null for none
    const char* offered;
  };
  const Case cases[] = {
      {nullptr, R"({"type":"object"})"},
      {"null", R"({"type":"object"})"},
      {R"("object")", R"({"type":"object"})"},
      {"42", R"({"type":"object"})"},
      {"[1]", R"({"type":"object"})"},
      {"{}", R"({"type":"object"})"},
      {R"({"type":"string"})", R"({"type":"object"})"},
      {R"({"properties":{"q":{"type":"string"}},"required":["q"]})",
       R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})"},
      {R"({"type":"object","properties":null,"required":"q"})", R"({"type":"object"})"},
      {R"({"type":"object","required":["q",1]})", R"({"type":"object"})"},
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
       R"({"type":"object","properties":{"a":{}},"additionalProperties":false})"},
  };
  for (const Case& c : cases) {
    Json entry{{"name", "t"}};
    if (c.schema) entry["inputSchema"] = Json::parse(c.schema);
    auto tool = mcp_tool_parse(entry);
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->input_schema, Json::parse(c.offered)) << (c.schema ? c.schema : "absent");
  }
}

TEST(McpToolSpec, ListsAreBoundedWithANotice) {
  std::vector<McpToolSpec> tools;
  tools.push_back(McpToolSpec{"huge", "", Json{{"type", "object"}, {"description", std::string(kMcpSchemaMaxBytes, 'x')}}});
  for (int i = 0; i < 150; ++i)
    tools.push_back(McpToolSpec{"t" + std::to_string(i), i < 3 ? std::string(2000, 'd') : "short", Json{{"type", "object"}}});
  tools[5].description = std::string(kMcpDescriptionMaxChars, 'e');  // exactly at the bound: kept whole
  tools[6].description = "";
  for (int i = 0; i < 1025; ++i) tools[6].description += "é";  // one character over, in two-byte characters

  McpToolsBounded bounded = mcp_tools_bound(tools);
  ASSERT_EQ(tools.size(), kMcpToolsMax);
  EXPECT_EQ(tools.front().name, "t0") << "the tool whose schema is too long is left out";
  EXPECT_EQ(tools.back().name, "t99");
  EXPECT_EQ(tools[0].description, std::string(kMcpDescriptionMaxChars, 'd'));
  EXPECT_EQ(tools[4].description, std::string(kMcpDescriptionMaxChars, 'e'));
  EXPECT_EQ(char_count(tools[5].description), kMcpDescriptionMaxChars);
  EXPECT_EQ(bounded.over_count, 50u);
  EXPECT_EQ(bounded.schema_too_large, 1u);
  EXPECT_EQ(bounded.descriptions_cut, 4u);
  EXPECT_EQ(mcp_tools_bound_notice("fs", bounded),
            "fs: 50 tools past the first 100 were left out; 1 tool with an input schema over 32 KiB was left out; "
            "4 tool descriptions were cut to 1024 characters.");

  std::vector<McpToolSpec> few{McpToolSpec{"a", "b", Json{{"type", "object"}}}};
  EXPECT_EQ(mcp_tools_bound_notice("fs", mcp_tools_bound(few)), "");
  EXPECT_EQ(few.size(), 1u);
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
