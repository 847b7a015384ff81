// One tool as an MCP server describes it, and the two readers every MCP client shares (the user's own
// servers over HTTP and stdio, and the maker's hosted connector): a tools/list entry, and a tools/call
// result turned into the text a model reads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

struct McpToolSpec {
  std::string name;
  std::string description;
  Json input_schema;
};

// One entry of a tools/list "tools" array: none without a text "name"; the description when it is text,
// else empty; the input schema made one that model providers accept (mcp_input_schema).
std::optional<McpToolSpec> mcp_tool_parse(const Json& entry);
// Every readable entry of the result's "tools" array, in order (none when it is missing or no array).
std::vector<McpToolSpec> mcp_tools_read(const Json& result);

// A server's "inputSchema" as a model may be offered it. Providers refuse a whole request when one tool's
// parameters are not an object schema, so anything else (absent, null, a text, a number, an array, another
// "type") becomes {"type": "object"}; an object without "type" gets it; a top-level "properties" that is
// no object and a "required" that is no list of texts are dropped.
Json mcp_input_schema(const Json* schema);

// How much of one server's tool list a run takes: every tool goes into every model request.
inline constexpr std::size_t kMcpToolsMax = 100;
inline constexpr std::size_t kMcpDescriptionMaxChars = 1024;
inline constexpr std::size_t kMcpSchemaMaxBytes = 32 * 1024;  // as compact JSON
// The definitions of one server's tools together (name, description and compact schema of each): the
// per-tool bounds alone still let one server put megabytes into every request.
inline constexpr std::size_t kMcpServerToolsMaxBytes = 64 * 1024;
// The definitions of every outside server's tools offered in one model request, together.
inline constexpr std::size_t kMcpRequestToolsMaxBytes = 256 * 1024;
// The pages of tools/list read from one server. Each page must bring tools for the list to reach the
// 100 a run takes, so a server that hands out cursors without end is stopped here.
inline constexpr std::size_t kMcpToolPagesMax = kMcpToolsMax;

// A server's tool list as read page by page.
struct McpToolList {
  std::vector<McpToolSpec> tools;
  bool pages_left = false;  // reading stopped while the server still named a next page
};

// Reads tools/list page after page: `page` gets the params of one request ({} for the first page,
// {"cursor"} for the later ones) and answers its result. Follows "nextCursor" until a page names none or
// names one it named before, until more than kMcpToolsMax tools were read (a run would leave the rest out
// anyway), or for kMcpToolPagesMax pages. A tool whose name an earlier page gave is read once. The first
// failing page fails the whole list.
Result<McpToolList> mcp_tools_list_pages(const std::function<Result<Json>(const Json& params)>& page);

// What mcp_tools_bound left out of one list.
struct McpToolsBounded {
  std::size_t over_count = 0;        // tools past the first kMcpToolsMax
  std::size_t schema_too_large = 0;  // tools whose input schema is longer than kMcpSchemaMaxBytes
  std::size_t descriptions_cut = 0;  // descriptions cut to kMcpDescriptionMaxChars
  std::size_t over_bytes = 0;        // tools past the first kMcpServerToolsMaxBytes of definitions
  bool pages_left = false;           // the server had pages of tools that were not read
  std::size_t over_request_bytes = 0;  // tools past kMcpRequestToolsMaxBytes of all servers' definitions
};

// The bytes a tool's definition adds to a model request: its name and its description as JSON strings
// (escapes counted) and its schema as compact JSON.
std::size_t mcp_tool_def_bytes(const McpToolSpec& tool);

// Keeps the first kMcpToolsMax tools whose schema fits, their descriptions cut to kMcpDescriptionMaxChars,
// as long as their definitions together stay within kMcpServerToolsMaxBytes (the first that would pass it
// and every later one are left out).
McpToolsBounded mcp_tools_bound(std::vector<McpToolSpec>& tools);
// "{source}: ..." telling what was left out, for a notice; empty when nothing was.
std::string mcp_tools_bound_notice(std::string_view source, const McpToolsBounded& bounded);

// A tool call's outcome as a model sees it.
struct McpToolText {
  std::string text;
  bool is_error = false;
};

// Text items as they are, resources as "[resource] {uri}" (an embedded text resource followed by its text
// on the next line), other items as "[{type} content]", one a line;
// the structured content as compact JSON when that gave nothing; trailing white space removed.
McpToolText mcp_tool_result_text(const Json& result);
