// One tool as an MCP server describes it, and the two readers every MCP client shares (the user's own
// servers over HTTP and stdio, and the maker's hosted connector): a tools/list entry, and a tools/call
// result turned into the text a model reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

struct McpToolSpec {
  std::string name;
  std::string description;
  Json input_schema;
};

// One entry of a tools/list "tools" array: none without a text "name"; the description when it is text,
// else empty; the "inputSchema" member as it is, or {"type": "object"} when absent.
std::optional<McpToolSpec> mcp_tool_parse(const Json& entry);
// Every readable entry of the result's "tools" array, in order (none when it is missing or no array).
std::vector<McpToolSpec> mcp_tools_read(const Json& result);

// A tool call's outcome as a model sees it.
struct McpToolText {
  std::string text;
  bool is_error = false;
};

// Text items as they are, resources as "[resource] {uri}", other items as "[{type} content]", one a line;
// the structured content as compact JSON when that gave nothing; trailing white space removed.
McpToolText mcp_tool_result_text(const Json& result);
