/*
 * Tests the MCP tool readers on literal JSON and generated tool lists, without a server: pages
 * come from lambdas that stand in for the request. The cases cover schema clean-up, the per-tool
 * and per-server bounds with their notice, paging under odd cursors, and the text made from call
 * results. Several expectations rest on exact byte counts, so a change to a bound or to the shape
 * of a generated tool can move them.
 */
#include "mcp/mcp_tool.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/text.h"

// Three of the six entries survive: "a", "b" and "c". A wrong description or schema costs an entry
// only that part, while a missing or non-text name costs the whole entry.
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
  // ASSERT rather than EXPECT, since the lines below index the vector.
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
    // A null pointer leaves the member out, while the text "null" sets it to a JSON null; the two
    // reach the parser by different ways.
    if (c.schema) entry["inputSchema"] = Json::parse(c.schema);
    auto tool = mcp_tool_parse(entry);
    ASSERT_TRUE(tool);
    // Both sides are compared as parsed JSON, so the order of keys in the table does not matter.
    EXPECT_EQ(tool->input_schema, Json::parse(c.offered)) << (c.schema ? c.schema : "absent");
  }
}

// Puts 151 tools through at once: one with too long a schema, then t0 to t149. All their kept
// definitions stay well below 64 KiB, so the total bound does not interfere with the counts.
TEST(McpToolSpec, ListsAreBoundedWithANotice) {
  std::vector<McpToolSpec> tools;
  tools.push_back(McpToolSpec{"huge", "", Json{{"type", "object"}, {"description", std::string(kMcpSchemaMaxBytes, 'x')}}});
  for (int i = 0; i < 150; ++i)
    tools.push_back(McpToolSpec{"t" + std::to_string(i), i < 3 ? std::string(2000, 'd') : "short", Json{{"type", "object"}}});
  // "huge" still stands at index 0 here, so index 5 is t4 and index 6 is t5. After the bounding
  // both have moved down by one.
  tools[5].description = std::string(kMcpDescriptionMaxChars, 'e');  // exactly at the bound: kept whole
  tools[6].description = "";
  // 1,025 characters take 2,050 bytes, so the limit has to count characters, not bytes, and must
  // not split one.
  for (int i = 0; i < 1025; ++i) tools[6].description += "é";  // one character over, in two-byte characters

  McpToolsBounded bounded = mcp_tools_bound(tools);
  ASSERT_EQ(tools.size(), kMcpToolsMax);
  EXPECT_EQ(tools.front().name, "t0") << "the tool whose schema is too long is left out";
  EXPECT_EQ(tools.back().name, "t99");
  EXPECT_EQ(tools[0].description, std::string(kMcpDescriptionMaxChars, 'd'));
  EXPECT_EQ(tools[4].description, std::string(kMcpDescriptionMaxChars, 'e'));
  EXPECT_EQ(char_count(tools[5].description), kMcpDescriptionMaxChars);
  // "huge" takes no place among the hundred: 150 - 100 = 50.
  EXPECT_EQ(bounded.over_count, 50u);
  EXPECT_EQ(bounded.schema_too_large, 1u);
  // t0, t1, t2 and t5; t4 stands exactly at the limit and is not counted.
  EXPECT_EQ(bounded.descriptions_cut, 4u);
  EXPECT_EQ(mcp_tools_bound_notice("fs", bounded),
            "fs: 50 tools past the first 100 were left out; 1 tool with an input schema over 32 KiB was left out; "
            "4 tool descriptions were cut to 1024 characters.");

  std::vector<McpToolSpec> few{McpToolSpec{"a", "b", Json{{"type", "object"}}}};
  EXPECT_EQ(mcp_tools_bound_notice("fs", mcp_tools_bound(few)), "");
  EXPECT_EQ(few.size(), 1u);
}

// Within every per-tool bound, a server's definitions together still stay within 64 KiB: 100 tools with
// 1,024-character descriptions and 31 KiB schemas would put 3.2 MB into every request.
TEST(McpToolSpec, AServersDefinitionsAreBoundedAsAWhole) {
  // The compact schema is 34 bytes longer than `bytes`, for the keys, quotes and punctuation
  // around the text.
  auto schema_of = [](std::size_t bytes) {
    return Json{{"type", "object"}, {"description", std::string(bytes, 's')}};
  };
  std::vector<McpToolSpec> heavy;
  for (int i = 0; i < 100; ++i) heavy.push_back(McpToolSpec{"h" + std::to_string(i), std::string(1024, 'd'), schema_of(31 * 1024)});
  McpToolsBounded bounded = mcp_tools_bound(heavy);
  // One tool takes 4 + 1,026 + 31,778 = 32,808 bytes. Two would take 65,616, which is 80 more than
  // the 65,536 allowed, so a single one stays.
  ASSERT_EQ(heavy.size(), 1u);
  EXPECT_EQ(bounded.over_bytes, 99u);
  EXPECT_EQ(mcp_tools_bound_notice("big", bounded), "big: 99 tools past the first 64 KiB of tool definitions were left out.");

  // The tools are taken in order up to the bound, and a later small one does not slip in after a big one.
  std::vector<McpToolSpec> mixed;
  // m0 to m9 take 2,540 bytes each and the later ones 2,541. 25 of them make 63,515, and the next
  // would make 66,056.
  for (int i = 0; i < 30; ++i) mixed.push_back(McpToolSpec{"m" + std::to_string(i), "", schema_of(2500)});
  // Takes only 25 bytes and would still fit after m24, so it shows that the list stays closed once
  // a tool was refused.
  mixed.push_back(McpToolSpec{"last", "", Json{{"type", "object"}}});
  std::size_t fit = 0, total = 0;
  for (const McpToolSpec& tool : mixed) {
    // Counts with mcp_tool_def_bytes, so the test also fails when that sum and the one inside
    // mcp_tools_bound drift apart.
    if (total + mcp_tool_def_bytes(tool) > kMcpServerToolsMaxBytes) break;
    total += mcp_tool_def_bytes(tool);
    ++fit;
  }
  bounded = mcp_tools_bound(mixed);
  EXPECT_EQ(mixed.size(), fit);
  // With 25 kept, six are left out: m25 to m29 and "last".
  EXPECT_EQ(bounded.over_bytes, 31u - fit);
  EXPECT_EQ(mixed.back().name, "m" + std::to_string(fit - 1));

  // The bound holds for the definitions as the request carries them: a control character there is six
  // bytes ("\u0001"), a quote or a backslash two.
  for (const std::string& unit : {std::string("\x01"), std::string("\""), std::string("\\")}) {
    std::vector<McpToolSpec> escaped;
    // Counted without escapes, all 60 tools would come to about 61,400 bytes and pass. With them,
    // ten tools of control characters already take 60,230, and an eleventh does not fit.
    for (int i = 0; i < 60; ++i) {
      std::string text;
      for (int j = 0; j < 1000; ++j) text += unit;
      escaped.push_back(McpToolSpec{"e" + std::to_string(i), text, Json{{"type", "object"}}});
    }
    mcp_tools_bound(escaped);
    std::size_t sent = 0;
    // 17 is the length of {"type":"object"}, the schema each of these tools has.
    for (const McpToolSpec& tool : escaped) sent += json_dump(Json(tool.name)).size() + json_dump(Json(tool.description)).size() + 17;
    EXPECT_LE(sent, kMcpServerToolsMaxBytes) << json_dump(Json(unit));
    // The largest tool here takes 6,024 bytes, so a gap of 7,000 or more would mean that one more
    // had fitted.
    EXPECT_GT(sent + 7000, kMcpServerToolsMaxBytes) << "as many tools as fit are kept";
  }
}

// The tool list is read page by page, within bounds, whatever the server's cursors do.
TEST(McpToolSpec, ToolListPagesAreFollowedWithinBounds) {
  // Makes a page of tools named t{first} onwards. A null `next` leaves "nextCursor" out; any other
  // value goes in as it is, so that cases can pass an empty text or a number.
  auto page_of = [](int first, int count, Json next) {
    Json tools = Json::array();
    for (int i = first; i < first + count; ++i) tools.push_back(Json{{"name", "t" + std::to_string(i)}});
    Json result{{"tools", tools}};
    if (!next.is_null()) result["nextCursor"] = next;
    return result;
  };
  struct Case {
    const char* what;
    std::function<Result<Json>(const Json&)> page;
    std::size_t tools;
    bool pages_left;
    std::size_t requests;
  };
  // Declared outside the table because the lambda that wraps each case's page counts into it; it
  // is set back to zero before each case.
  std::size_t requests = 0;
  const Case cases[] = {
      {"five pages of three", [&](const Json& params) -> Result<Json> {
         // The cursor is the index of the page's first tool: 0, 3, 6, 9 and 12, where the last
         // names no next page.
         const int at = params.contains("cursor") ? std::stoi(params["cursor"].get<std::string>()) : 0;
         return page_of(at, 3, at < 12 ? Json(std::to_string(at + 3)) : Json());
       }, 15, false, 5},
      {"a cursor without end, with no tools", [&](const Json& params) -> Result<Json> {
         // Each cursor is new and no tool ever comes, so only the page limit can end this.
         const int at = params.contains("cursor") ? std::stoi(params["cursor"].get<std::string>()) : 0;
         return page_of(0, 0, Json(std::to_string(at + 1)));
       }, 0, true, kMcpToolPagesMax},
      // A cursor handed out again leads back to pages already read: each tool counts once.
      {"a cursor that comes back", [&](const Json&) -> Result<Json> { return page_of(0, 11, "again"); }, 11, false, 2},
      {"pages that repeat under new cursors", [&](const Json& params) -> Result<Json> {
         // Pages alternate between t0 to t4 and t1 to t5, so seven requests give six different
         // names.
         const int at = params.contains("cursor") ? std::stoi(params["cursor"].get<std::string>()) : 0;
         return page_of(at % 2, 5, at < 6 ? Json(std::to_string(at + 1)) : Json());
       }, 6, false, 7},
      {"more than a run takes", [&](const Json& params) -> Result<Json> {
         // 60 tools are not over 100 and 120 are, so no third request is made. All 120 stay in the
         // list, as cutting it to 100 is left to mcp_tools_bound.
         const int at = params.contains("cursor") ? std::stoi(params["cursor"].get<std::string>()) : 0;
         return page_of(at, 60, Json(std::to_string(at + 60)));
       }, 120, true, 2},
      {"an empty cursor ends", [&](const Json&) -> Result<Json> { return page_of(0, 2, ""); }, 2, false, 1},
      {"a cursor that is no text ends", [&](const Json&) -> Result<Json> { return page_of(0, 2, 5); }, 2, false, 1},
  };
  for (const Case& c : cases) {
    requests = 0;
    auto listed = mcp_tools_list_pages([&](const Json& params) {
      ++requests;
      return c.page(params);
    });
    ASSERT_TRUE(listed) << c.what;
    EXPECT_EQ(listed->tools.size(), c.tools) << c.what;
    EXPECT_EQ(listed->pages_left, c.pages_left) << c.what;
    EXPECT_EQ(requests, c.requests) << c.what;
  }
  // A page that fails fails the list: half a list would look whole.
  auto failed = mcp_tools_list_pages([&](const Json& params) -> Result<Json> {
    // Only the request with a cursor fails, so two tools had been read by then and are given up
    // with the list.
    if (params.contains("cursor")) return std::unexpected(CommandError{"page two failed", "MCP_SERVER_FAILED", std::nullopt, 502});
    return page_of(0, 2, "next");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "page two failed");
}

// Covers each kind of item, the fallback to structured content, whose keys come out sorted, and an
// "isError" that counts only as a boolean. Trailing white space goes, including a no-break space,
// while leading spaces stay.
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
      // An embedded text resource gives its text after its address; a binary one its address alone.
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///a","mimeType":"text/plain","text":"body\nline"}},)"
       R"({"type":"resource","resource":{"uri":"file:///b","blob":"AAAA"}},{"type":"text","text":"end"}]})",
       "[resource] file:///a\nbody\nline\n[resource] file:///b\nend", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///c","text":7}}]})", "[resource] file:///c", false},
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
