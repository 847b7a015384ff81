// The MCP client over HTTP (protocol revision 2025-06-18): one JSON-RPC request per POST, answered as
// plain JSON or as an event stream, and the three operations the application uses on a remote tool
// server: initialize, tools/list and tools/call. The user's HTTP servers and the maker's hosted connector
// both go through it.
//
// A server may assign a session at initialize (the "Mcp-Session-Id" answer header): the client keeps it
// and sends it back on every later request, and announces itself with notifications/initialized. No
// redirect is followed, so the bearer token never reaches another address; an answer body is read up to
// kMcpAnswerMaxBytes. Every failure is a CommandError whose message is the text the user or the model
// sees; nothing is retried.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_tool.h"
#include "platform/cancel.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"

inline constexpr std::size_t kMcpAnswerMaxBytes = 64u << 20;  // 64 MiB

// The client of one connection. Built per connection and never shared between connections; calls on one
// client may run at once once initialize has returned (it alone writes session_id).
struct McpHttpClient {
  std::string url;         // the server's MCP endpoint, used unchanged
  std::string bearer;      // sent as "Bearer {}", also when empty
  HttpClient http;
  std::string session_id;  // assigned by the server at initialize; empty when it assigned none
};

McpHttpClient mcp_http_client_new(std::string url, std::string bearer);

// The request body {"id": 1, "jsonrpc": "2.0", "method", "params"} as compact JSON.
std::string mcp_rpc_body(std::string_view method, const Json& params);
// The "result" of a JSON-RPC answer (moved out of it), or its error: the error's message when it is text,
// else "MCP error"; "MCP response without result" when neither is there.
Result<Json> mcp_rpc_result(Json message);
// One message as a server wrote it: the value json_parse gives (none where it gives none), read in one pass
// that copies each run of plain text at once, so that a large tool result costs a small part of the
// general parser's time.
std::optional<Json> mcp_message_parse(std::string_view text);

// Reads one HTTP answer to a JSON-RPC request: 402 and 401 by their status, an event stream by its last
// JSON event, anything else as one JSON value, then mcp_rpc_result. A redirect is reported by its status.
Result<Json> mcp_http_answer_read(int status, std::string_view content_type, std::string_view body);

// One JSON-RPC call; the time-out covers the whole exchange.
Result<Json> mcp_http_rpc(const McpHttpClient& client, std::string_view method, const Json& params, long timeout_ms,
                          const Cancel* cancel = nullptr);
// initialize (20 s), keeping the session the server assigns, then notifications/initialized.
Result<void> mcp_http_initialize(McpHttpClient& client, const Cancel* cancel = nullptr);
// tools/list (20 s): one page of tools.
Result<std::vector<McpToolSpec>> mcp_http_tools_list(const McpHttpClient& client, const Cancel* cancel = nullptr);
// tools/call (300 s) with {"arguments", "name"}, rendered as text.
Result<McpToolText> mcp_http_tools_call(const McpHttpClient& client, std::string_view name, const Json& arguments,
                                        const Cancel* cancel = nullptr);

// The params of initialize, shared by the stdio client.
Json mcp_initialize_params();
