#include "mcp_client/mcp_http.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/json_cursor.h"
#include "platform/sse.h"

namespace {
constexpr const char* kUserAgent = "KestrovaAgentDesktop/0.1.2";
constexpr long kConnectTimeoutMs = 15'000;
constexpr long kListTimeoutMs = 20'000;
constexpr long kCallTimeoutMs = 300'000;
constexpr long kInitializeTimeoutMs = 20'000;
// initialize and its notification share 30 seconds.
constexpr long kNotifyTimeoutMs = 10'000;
constexpr std::string_view kProtocolVersion = "2025-06-18";

CommandError mcp_error(std::string message) {
  return CommandError{std::move(message), "MCP_SERVER_FAILED", std::nullopt, 502};
}

bool visible_ascii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The last event of the stream whose data is one JSON value; an unfinished last event counts.
std::optional<Json> last_json_event(std::string_view body) {
  std::optional<Json> last;
  for (const std::string& data : sse_joined_data(body))
    if (auto parsed = mcp_message_parse(data)) last = std::move(*parsed);
  return last;
}

HttpRequest mcp_post(const McpHttpClient& client, std::string body, long timeout_ms) {
  HttpRequest request{.method = "POST", .url = client.url, .body = std::move(body), .timeout_ms = timeout_ms};
  request.headers = {{"Authorization", "Bearer " + client.bearer},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"},
                     {"MCP-Protocol-Version", std::string(kProtocolVersion)}};
  if (!client.session_id.empty()) request.headers.emplace_back("Mcp-Session-Id", client.session_id);
  return request;
}

// Sends one POST and keeps at most kMcpAnswerMaxBytes of the answer.
Result<HttpResponse> mcp_exchange(const McpHttpClient& client, std::string body, long timeout_ms, const Cancel* cancel) {
  std::string kept;
  bool too_large = false;
  auto on_data = [&](std::string_view chunk) {
    if (kept.size() + chunk.size() > kMcpAnswerMaxBytes) {
      too_large = true;
      return false;
    }
    kept.append(chunk);
    return true;
  };
  // A declared length beyond the cap is refused before any of the body is read.
  auto on_head = [&](const HttpResponse& head) {
    const std::string length = head.header("content-length").value_or("");
    std::size_t declared = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    too_large = ec == std::errc() && end == length.data() + length.size() && declared > kMcpAnswerMaxBytes;
    return !too_large;
  };
  HttpResponse response =
      TRY(http_send_stream(client.http, mcp_post(client, std::move(body), timeout_ms), cancel, on_data, on_head));
  if (too_large) return std::unexpected(mcp_error(fmt::format("MCP server's answer is larger than {} MiB", kMcpAnswerMaxBytes >> 20)));
  response.body = std::move(kept);
  return response;
}

std::string content_type_of(const HttpResponse& response) {
  std::string type = response.header("content-type").value_or("");
  return visible_ascii(type) ? type : std::string();
}
}  // namespace

McpHttpClient mcp_http_client_new(std::string url, std::string bearer) {
  McpHttpClient client{std::move(url), std::move(bearer), {}, {}};
  // A client that cannot be built leaves `http` unset; its requests then fail with their own error.
  if (auto http = http_client_new(HttpClientConfig{kUserAgent, kConnectTimeoutMs})) client.http = std::move(*http);
  return client;
}

std::string mcp_rpc_body(std::string_view method, const Json& params) {
  return json_dump(Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

Result<Json> mcp_rpc_result(Json message) {
  if (!message.is_object()) return std::unexpected(mcp_error("MCP response without result"));
  if (auto error = message.find("error"); error != message.end()) {
    auto text = error->is_object() ? error->find("message") : error->end();
    if (error->is_object() && text != error->end() && text->is_string()) return std::unexpected(mcp_error(text->get<std::string>()));
    return std::unexpected(mcp_error("MCP error"));
  }
  auto result = message.find("result");
  if (result == message.end()) return std::unexpected(mcp_error("MCP response without result"));
  return std::move(*result);
}

std::optional<Json> mcp_message_parse(std::string_view text) {
  // A byte-order mark may open the text, as the general parser allows.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  JsonCursor cursor(text);
  auto value = cursor.read_value();
  // Nothing but white space may follow; the general parser also ends its input at a NUL byte.
  if (!value || cursor.peek() != '\0') return std::nullopt;
  return std::move(*value);
}

Result<Json> mcp_http_answer_read(int status, std::string_view content_type, std::string_view body) {
  if (status == 402) return std::unexpected(mcp_error("Not enough Kestrova credits"));
  if (status == 401) return std::unexpected(mcp_error("UNAUTHORIZED"));
  // A redirect is not followed: its target may be another origin, which must not see the bearer token.
  if (status >= 300 && status < 400) return std::unexpected(mcp_error(fmt::format("MCP server returned HTTP {}", status)));
  std::optional<Json> message = content_type.find("text/event-stream") != std::string_view::npos
                                    ? last_json_event(body)
                                    : mcp_message_parse(body);
  if (!message) return std::unexpected(mcp_error(fmt::format("MCP server returned HTTP {}", status)));
  return mcp_rpc_result(std::move(*message));
}

Result<Json> mcp_http_rpc(const McpHttpClient& client, std::string_view method, const Json& params, long timeout_ms,
                          const Cancel* cancel) {
  HttpResponse response = TRY(mcp_exchange(client, mcp_rpc_body(method, params), timeout_ms, cancel));
  return mcp_http_answer_read(response.status, content_type_of(response), response.body);
}

Json mcp_initialize_params() {
  return Json{{"capabilities", Json::object()},
              {"clientInfo", {{"name", "kestrova-agent"}, {"version", "0.1.2"}}},
              {"protocolVersion", kProtocolVersion}};
}

Result<void> mcp_http_initialize(McpHttpClient& client, const Cancel* cancel) {
  client.session_id.clear();
  HttpResponse response =
      TRY(mcp_exchange(client, mcp_rpc_body("initialize", mcp_initialize_params()), kInitializeTimeoutMs, cancel));
  TRY(mcp_http_answer_read(response.status, content_type_of(response), response.body));
  std::string session = response.header("mcp-session-id").value_or("");
  if (visible_ascii(session)) client.session_id = std::move(session);
  // The answer to the notification carries nothing (202); only a failure to deliver it counts.
  auto notified = mcp_exchange(client, json_dump(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}),
                               kNotifyTimeoutMs, cancel);
  if (!notified) {
    if (notified.error().code == "TIMEOUT") return std::unexpected(mcp_error("Connection timed out"));
    return std::unexpected(std::move(notified).error());
  }
  return {};
}

Result<std::vector<McpToolSpec>> mcp_http_tools_list(const McpHttpClient& client, const Cancel* cancel) {
  Json result = TRY(mcp_http_rpc(client, "tools/list", Json::object(), kListTimeoutMs, cancel));
  return mcp_tools_read(result);
}

Result<McpToolText> mcp_http_tools_call(const McpHttpClient& client, std::string_view name, const Json& arguments,
                                        const Cancel* cancel) {
  Json params{{"arguments", arguments}, {"name", name}};
  Json result = TRY(mcp_http_rpc(client, "tools/call", params, kCallTimeoutMs, cancel));
  return mcp_tool_result_text(result);
}
