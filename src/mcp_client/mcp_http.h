// The MCP client over HTTP (protocol revision 2025-06-18): one JSON-RPC request per POST, answered as
// plain JSON or as an event stream, and the three operations the application uses on a remote tool
// server: initialize, tools/list and tools/call. The user's HTTP servers and the maker's hosted connector
// both go through it.
//
// A server may assign a session at initialize (the "Mcp-Session-Id" answer header): the client keeps it
// and sends it back on every later request, with the protocol revision the server chose, and announces
// itself with notifications/initialized. A server that has forgotten the session (it restarted) answers
// 404; the client then starts a new session and sends the request once more. The session is ended with a
// DELETE when the last copy of the client goes. Requests are numbered per client, so that no two of one
// session share an id.
//
// While a request's answer streams, the server may ask something of the client (ping, sampling,
// elicitation, roots): ping is answered at once, every other request with "method not found", since the
// client declares no capabilities; a server that waits for an answer would otherwise hang the call. The
// answer to the request is taken the moment its event comes, and the stream left then, whether the server
// closes it or keeps it open. A server may also ask outside any call, on the standalone event stream it
// offers to a GET: the connection keeps that stream open from its first initialize on (unless the server
// answers that it offers none, as 405 says) and answers there the same way.
//
// No redirect is followed, so the bearer token never reaches another address; an answer body is read up
// to kMcpAnswerMaxBytes. Every failure is a CommandError whose message is the text the user or the model
// sees.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/mcp_tool.h"
#include "platform/cancel.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"

inline constexpr std::size_t kMcpAnswerMaxBytes = 64u << 20;  // 64 MiB

// The protocol revision the client asks for, then the older ones it also speaks (it uses nothing that
// differs between them over the operations above).
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
inline constexpr std::array<std::string_view, 3> kMcpProtocolVersions{"2025-06-18", "2025-03-26", "2024-11-05"};

// One connection to a server: where it is, and the session the server assigned. Shared by the copies of
// an McpHttpClient; its end sends the DELETE that ends the session.
struct McpHttpConnection {
  std::string url;     // the server's MCP endpoint, used unchanged
  std::string bearer;  // sent as "Bearer {}", also when empty
  HttpClient http;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex renewing;  // held while a session is being started, so that only one is
  mutable std::mutex lock;
  std::string session_id;                                  // guarded by lock; empty when none was assigned
  std::string protocol_version{kMcpProtocolVersion};  // guarded by lock; what the server chose
  // The reader of the standalone event stream: started by initialize, ended with the connection.
  Cancel listen_stop;
  std::thread listener;                // started and joined under `renewing`, and by the destructor
  std::atomic<bool> listening{false};  // the listener still runs
  std::condition_variable listen_head;  // told (under `lock`) when the stream's first answer head came
  bool listen_head_seen = false;        // guarded by lock

  McpHttpConnection(std::string url, std::string bearer, HttpClient http)
      : url(std::move(url)), bearer(std::move(bearer)), http(std::move(http)) {}
  McpHttpConnection(const McpHttpConnection&) = delete;
  McpHttpConnection& operator=(const McpHttpConnection&) = delete;
  ~McpHttpConnection();
};

// The client of one connection. Copies share the connection; calls on it may run at once.
struct McpHttpClient {
  std::shared_ptr<McpHttpConnection> connection;
};

// A client on a connection pool of its own, or on `http` when given.
McpHttpClient mcp_http_client_new(std::string url, std::string bearer, std::optional<HttpClient> http = std::nullopt);

// The request body {"id", "jsonrpc": "2.0", "method", "params"} as compact JSON.
std::string mcp_rpc_body(std::uint64_t id, std::string_view method, const Json& params);
// The "result" of a JSON-RPC answer (moved out of it), or its error: the error's message when it is text,
// else "MCP error"; "MCP response without result" when neither is there.
Result<Json> mcp_rpc_result(Json message);
// One message as a server wrote it: the value json_parse gives (none where it gives none), read in one pass
// that copies each run of plain text at once, so that a large tool result costs a small part of the
// general parser's time.
std::optional<Json> mcp_message_parse(std::string_view text);

// Whether the message is a request of the server's own (it has a method and an id).
bool mcp_is_request(const Json& message);
// The answer the client gives such a request: an empty result to "ping", error -32601 to anything else.
Json mcp_request_answer(const Json& request);

// Reads one HTTP answer to the JSON-RPC request `id`: 402 and 401 by their status; an event stream by the
// event that answers `id`, else by the last answer without an id ("The MCP server ended the stream without
// an answer" when neither came); a JSON body as one value, or as a batch whose entry with `id` answers;
// then mcp_rpc_result. A redirect is reported by its status.
Result<Json> mcp_http_answer_read(int status, std::string_view content_type, std::string_view body, std::uint64_t id);

// The protocol revision of an initialize result: the one the server chose when the client speaks it (the
// client's own when the result names none); an error that names it otherwise.
Result<std::string> mcp_protocol_version_read(const Json& initialize_result);

// One JSON-RPC call; the time-out covers each exchange.
Result<Json> mcp_http_rpc(const McpHttpClient& client, std::string_view method, const Json& params, long timeout_ms,
                          const Cancel* cancel = nullptr);
// initialize (20 s), keeping the session the server assigns and the revision it chose, then
// notifications/initialized.
Result<void> mcp_http_initialize(const McpHttpClient& client, const Cancel* cancel = nullptr);
// tools/list (20 s a page), every page up to the bounds of mcp_tools_list_pages.
Result<McpToolList> mcp_http_tools_list(const McpHttpClient& client, const Cancel* cancel = nullptr);
// tools/call (300 s) with {"arguments", "name"}, rendered as text.
Result<McpToolText> mcp_http_tools_call(const McpHttpClient& client, std::string_view name, const Json& arguments,
                                        const Cancel* cancel = nullptr);

// The params of initialize, shared by the stdio client.
Json mcp_initialize_params();
