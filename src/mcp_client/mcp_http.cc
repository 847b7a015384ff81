#include "mcp_client/mcp_http.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "platform/json_cursor.h"
#include "platform/sse.h"
#include "platform/text.h"

namespace {
constexpr const char* kUserAgent = "KestrovaAgentDesktop/0.1.2";
constexpr long kConnectTimeoutMs = 15'000;
constexpr long kListTimeoutMs = 20'000;
constexpr long kCallTimeoutMs = 300'000;
constexpr long kInitializeTimeoutMs = 20'000;
// initialize and its notification share 30 seconds.
constexpr long kNotifyTimeoutMs = 10'000;
// Answering a server's request, and ending a session: short, since nothing waits on their outcome.
constexpr long kSideTimeoutMs = 10'000;
constexpr long kEndTimeoutMs = 5'000;
// A standalone stream that ends is opened again after a pause that doubles, from one second up to this,
// while streams keep ending without bringing anything.
constexpr std::chrono::seconds kListenPauseMax{30};
// How long initialize waits for the server's first answer to the stream's GET, so that a request the
// server sends there right after the handshake finds the stream open.
constexpr std::chrono::seconds kListenHeadWait{2};

CommandError mcp_error(std::string message) {
  return CommandError{std::move(message), "MCP_SERVER_FAILED", std::nullopt, 502};
}

CommandError ended_without_answer() { return mcp_error("The MCP server ended the stream without an answer"); }

bool visible_ascii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool is_event_stream(std::string_view content_type) { return content_type.find("text/event-stream") != std::string_view::npos; }

// The session a request is sent in, as it stood when the request began.
struct SessionView {
  std::string id;
  std::string version;
};

SessionView session_view(const McpHttpConnection& connection) {
  std::lock_guard hold(connection.lock);
  return SessionView{connection.session_id, connection.protocol_version};
}

HttpRequest mcp_request(const McpHttpConnection& connection, const SessionView& session, std::string method,
                        std::string body, long timeout_ms) {
  HttpRequest request{.method = std::move(method), .url = connection.url, .body = std::move(body), .timeout_ms = timeout_ms};
  request.headers = {{"Authorization", "Bearer " + connection.bearer},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"},
                     {"MCP-Protocol-Version", session.version}};
  if (!session.id.empty()) request.headers.emplace_back("Mcp-Session-Id", session.id);
  return request;
}

// Reads an event stream as it arrives and hands over the JSON message of each event as soon as the event
// is whole, the same events and data that sse_joined_data finds in the whole stream.
class StreamReader {
 public:
  template <class OnMessage>
  void feed(std::string_view chunk, OnMessage&& on_message) {
    // The bytes held before hold no line end after line_start_: only the new ones are searched.
    std::size_t from = pending_.size();
    pending_.append(chunk);
    std::size_t newline;
    while ((newline = pending_.find('\n', from)) != std::string::npos) {
      std::string_view line(pending_.data() + line_start_, newline - line_start_);
      line_start_ = from = newline + 1;
      if (!trim(line).empty()) continue;
      // A blank line (or one of white space only) ends the event.
      event_end(std::string_view(pending_).substr(0, line_start_), on_message);
      pending_.erase(0, line_start_);
      line_start_ = from = 0;
    }
  }
  // The end of the stream ends the last event.
  template <class OnMessage>
  void finish(OnMessage&& on_message) {
    event_end(pending_, on_message);
    pending_.clear();
    line_start_ = 0;
  }

 private:
  template <class OnMessage>
  static void event_end(std::string_view event, OnMessage& on_message) {
    for (const std::string& data : sse_joined_data(event))
      if (auto message = mcp_message_parse(data)) on_message(std::move(*message));
  }
  std::string pending_;        // the bytes of the unfinished event
  std::size_t line_start_ = 0;  // where its unfinished line begins
};

bool is_response(const Json& message) {
  return message.is_object() && !message.contains("method") && (message.contains("result") || message.contains("error"));
}

// How a response's id stands to the request's: its own answer; one with no id (a server that failed before
// it could read the request answers so); or another request's, late.
enum class IdMatch { Ours, None, Other };

IdMatch id_match(const Json& response, std::uint64_t id) {
  auto found = response.find("id");
  if (found == response.end() || found->is_null()) return IdMatch::None;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id ? IdMatch::Ours : IdMatch::Other;
  // Some servers hand the id back as text.
  if (found->is_string()) return found->get_ref<const std::string&>() == std::to_string(id) ? IdMatch::Ours : IdMatch::Other;
  return IdMatch::Other;
}

// One answer as the exchange read it: a JSON body kept whole, or the answer an event stream carried.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string session;  // the "Mcp-Session-Id" header, when it is visible text
  bool stream = false;
  std::string body;
  std::optional<Json> reply;     // the response with the request's id
  std::optional<Json> unmarked;  // the last response without an id, for when none has the request's
  bool responded = false;        // any response came at all
};

// Takes one message the server sent about the request `id` (a stream's event, or an entry of a JSON
// body): true once it is the request's own answer, which ends the reading.
bool answer_take(Answer& answer, Json message, std::uint64_t id) {
  if (!is_response(message)) return false;
  answer.responded = true;
  switch (id_match(message, id)) {
    case IdMatch::Ours: answer.reply = std::move(message); return true;
    case IdMatch::None: answer.unmarked = std::move(message); return false;
    case IdMatch::Other: return false;
  }
  return false;
}

// A 401 and a redirect keep codes of their own, so that the user's servers can say what to do about them.
Result<Json> status_check(int status) {
  if (status == 402) return std::unexpected(mcp_error("Not enough Kestrova credits"));
  if (status == 401) return std::unexpected(CommandError{"UNAUTHORIZED", "UNAUTHORIZED", std::nullopt, 502});
  // A redirect is not followed: its target may be another origin, which must not see the bearer token.
  if (status >= 300 && status < 400)
    return std::unexpected(CommandError{fmt::format("MCP server returned HTTP {}", status), "REDIRECTED", Json{{"status", status}}, 502});
  return Json();
}

Result<Json> answer_result(Answer& answer, std::uint64_t id) {
  TRY(status_check(answer.status));
  if (!answer.stream) {
    std::optional<Json> message = mcp_message_parse(answer.body);
    if (!message) return std::unexpected(mcp_error(fmt::format("MCP server returned HTTP {}", answer.status)));
    // A JSON body may hold a batch: the answer is the entry with the request's id.
    if (!message->is_array()) return mcp_rpc_result(std::move(*message));
    for (Json& entry : *message)
      if (answer_take(answer, std::move(entry), id)) break;
    if (!answer.responded) return std::unexpected(mcp_error("MCP response without result"));
  }
  if (answer.reply) return mcp_rpc_result(std::move(*answer.reply));
  if (answer.unmarked) return mcp_rpc_result(std::move(*answer.unmarked));
  return std::unexpected(ended_without_answer());
}

// Sends the client's answer to a request the server made inside an event stream. The outcome is not
// waited on beyond the POST: a server that refuses it ends its own call.
void server_request_answer(const McpHttpConnection& connection, const SessionView& session, const Json& request,
                           const Cancel* cancel) {
  HttpRequest post = mcp_request(connection, session, "POST", json_dump(mcp_request_answer(request)), kSideTimeoutMs);
  (void)http_send(connection.http, post, cancel);
}

// Sends one POST and reads its answer: up to kMcpAnswerMaxBytes, an event stream event by event, with the
// server's own requests answered as they come. The stream is left as soon as the answer to `id` came: a
// server may keep it open after that (its keep-alive comments), and nothing more on it concerns the
// request. A notification (no `id`) reads its answer to the end.
Result<Answer> mcp_exchange(const McpHttpConnection& connection, const SessionView& session,
                            std::optional<std::uint64_t> id, std::string body, long timeout_ms, const Cancel* cancel) {
  Answer answer;
  std::size_t received = 0;
  bool too_large = false;
  bool head_seen = false;
  bool answered = false;
  StreamReader reader;
  auto on_message = [&](Json message) {
    if (mcp_is_request(message))
      server_request_answer(connection, session, message, cancel);
    else if (id && !answered)
      answered = answer_take(answer, std::move(message), *id);
  };
  auto on_data = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > kMcpAnswerMaxBytes) {
      too_large = true;
      return false;
    }
    if (!answer.stream) {
      answer.body.append(chunk);
      return true;
    }
    reader.feed(chunk, on_message);
    return !answered;
  };
  auto on_head = [&](const HttpResponse& head) {
    head_seen = true;
    answer.status = head.status;
    std::string type = head.header("content-type").value_or("");
    if (visible_ascii(type)) answer.content_type = std::move(type);
    answer.stream = is_event_stream(answer.content_type);
    std::string session_id = head.header("mcp-session-id").value_or("");
    if (visible_ascii(session_id)) answer.session = std::move(session_id);
    // A declared length beyond the cap is refused before any of the body is read.
    const std::string length = head.header("content-length").value_or("");
    std::size_t declared = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    too_large = ec == std::errc() && end == length.data() + length.size() && declared > kMcpAnswerMaxBytes;
    return !too_large;
  };
  auto sent = http_send_stream(connection.http, mcp_request(connection, session, "POST", std::move(body), timeout_ms),
                               cancel, on_data, on_head);
  if (too_large) return std::unexpected(mcp_error(fmt::format("MCP server's answer is larger than {} MiB", kMcpAnswerMaxBytes >> 20)));
  // A stream that breaks off is read as one that ended there: what it answered before counts.
  const bool broken_stream = !sent && head_seen && answer.stream && sent.error().code == "NETWORK_ERROR";
  if (!sent && !broken_stream) return std::unexpected(std::move(sent).error());
  if (sent) answer.status = sent->status;
  if (answer.stream && !answered) reader.finish(on_message);
  return answer;
}

// Ends a session the client leaves; a server may refuse (405) or be gone already.
void session_end(const McpHttpConnection& connection, const SessionView& session) {
  HttpRequest request = mcp_request(connection, session, "DELETE", "", kEndTimeoutMs);
  std::erase_if(request.headers, [](const auto& header) { return header.first == "Content-Type"; });
  (void)http_send(connection.http, request);
}

CommandError timeout_error(std::string_view method, long timeout_ms) {
  return CommandError{fmt::format("The MCP server did not answer {} within {} seconds", method, timeout_ms / 1000), "TIMEOUT",
                      std::nullopt, 504};
}

// One request and its result, read from `answer` (which keeps the status and session the server gave).
// A time-out names the step that had no answer.
Result<Json> rpc_exchange(McpHttpConnection& connection, const SessionView& session, std::string_view method,
                          const Json& params, long timeout_ms, const Cancel* cancel, Answer& answer) {
  const std::uint64_t id = connection.next_id.fetch_add(1);
  auto exchanged = mcp_exchange(connection, session, id, mcp_rpc_body(id, method, params), timeout_ms, cancel);
  if (!exchanged) {
    if (exchanged.error().code == "TIMEOUT") return std::unexpected(timeout_error(method, timeout_ms));
    return std::unexpected(std::move(exchanged).error());
  }
  answer = std::move(*exchanged);
  return answer_result(answer, id);
}

void head_seen(McpHttpConnection& connection) {
  std::lock_guard hold(connection.lock);
  connection.listen_head_seen = true;
  connection.listen_head.notify_all();
}

// Reads the standalone event stream while the connection lives, answering the server's requests on it. A
// server that offers none (405, or any answer that is no event stream) is not asked again until the next
// initialize; a stream that ends is opened again.
void listener_run(McpHttpConnection& connection) {
  auto pause = std::chrono::seconds(1);
  while (!connection.listen_stop.cancelled()) {
    const SessionView session = session_view(connection);
    HttpRequest request = mcp_request(connection, session, "GET", "", 0);
    std::erase_if(request.headers, [](const auto& header) { return header.first == "Content-Type" || header.first == "Accept"; });
    request.headers.emplace_back("Accept", "text/event-stream");
    bool offered = false;
    std::size_t received = 0;
    StreamReader reader;
    auto on_message = [&](Json message) {
      if (mcp_is_request(message)) server_request_answer(connection, session, message, &connection.listen_stop);
    };
    auto on_head = [&](const HttpResponse& head) {
      offered = head.status == 200 && is_event_stream(head.header("content-type").value_or(""));
      head_seen(connection);
      return offered;
    };
    auto on_data = [&](std::string_view chunk) {
      received += chunk.size();
      reader.feed(chunk, on_message);
      // Memory stays bounded on a stream without end; it is opened anew.
      return received <= kMcpAnswerMaxBytes;
    };
    (void)http_send_stream(connection.http, request, &connection.listen_stop, on_data, on_head);
    head_seen(connection);  // also when no head came at all
    if (!offered) break;
    pause = received > 0 ? std::chrono::seconds(1) : std::min<std::chrono::seconds>(pause * 2, kListenPauseMax);
    if (connection.listen_stop.wait_for(pause)) break;
  }
  connection.listening = false;
}

// Starts the listener unless it runs already; with `renewing` held.
void listener_start(McpHttpConnection& connection) {
  if (connection.listening) return;
  if (connection.listener.joinable()) connection.listener.join();
  connection.listening = true;
  {
    std::lock_guard hold(connection.lock);
    connection.listen_head_seen = false;
  }
  connection.listener = std::thread([&connection] { listener_run(connection); });
  std::unique_lock hold(connection.lock);
  connection.listen_head.wait_for(hold, kListenHeadWait, [&] { return connection.listen_head_seen; });
}

// initialize and its notification, with the connection's `renewing` lock held: a new session (the old
// one, if any, is not sent), kept only once the server's revision is known to be one the client speaks.
Result<void> initialize_locked(McpHttpConnection& connection, const Cancel* cancel) {
  {
    std::lock_guard hold(connection.lock);
    connection.session_id.clear();
    connection.protocol_version = std::string(kMcpProtocolVersion);
  }
  const SessionView fresh{"", std::string(kMcpProtocolVersion)};
  Answer answer;
  const Json result = TRY(rpc_exchange(connection, fresh, "initialize", mcp_initialize_params(), kInitializeTimeoutMs,
                                       cancel, answer));
  const SessionView session{answer.session, ""};
  auto version = mcp_protocol_version_read(result);
  if (!version) {
    if (!session.id.empty()) session_end(connection, SessionView{session.id, std::string(kMcpProtocolVersion)});
    return std::unexpected(std::move(version).error());
  }
  const SessionView kept{session.id, *version};
  {
    std::lock_guard hold(connection.lock);
    connection.session_id = kept.id;
    connection.protocol_version = kept.version;
  }
  // The answer to the notification carries nothing (202); only a failure to deliver it counts.
  auto notified = mcp_exchange(connection, kept, std::nullopt,
                               json_dump(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}), kNotifyTimeoutMs, cancel);
  if (!notified) {
    if (notified.error().code == "TIMEOUT")
      return std::unexpected(timeout_error("notifications/initialized", kNotifyTimeoutMs));
    return std::unexpected(std::move(notified).error());
  }
  listener_start(connection);
  return {};
}

// A new session in place of one the server no longer knows, unless another call already made one.
Result<void> session_renew(McpHttpConnection& connection, const std::string& lost, const Cancel* cancel) {
  std::lock_guard hold(connection.renewing);
  if (session_view(connection).id != lost) return {};
  return initialize_locked(connection, cancel);
}
}  // namespace

McpHttpConnection::~McpHttpConnection() {
  listen_stop.cancel();
  if (listener.joinable()) listener.join();
  SessionView session = session_view(*this);
  if (!session.id.empty()) session_end(*this, session);
}

McpHttpClient mcp_http_client_new(std::string url, std::string bearer, std::optional<HttpClient> http) {
  if (!http) {
    // A client that cannot be built leaves `http` unset; its requests then fail with their own error.
    if (auto made = http_client_new(HttpClientConfig{kUserAgent, kConnectTimeoutMs})) http = std::move(*made);
  }
  return McpHttpClient{std::make_shared<McpHttpConnection>(std::move(url), std::move(bearer), http.value_or(HttpClient{}))};
}

std::string mcp_rpc_body(std::uint64_t id, std::string_view method, const Json& params) {
  return json_dump(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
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

bool mcp_is_request(const Json& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  auto id = message.find("id");
  return method != message.end() && method->is_string() && id != message.end() && !id->is_null();
}

Json mcp_request_answer(const Json& request) {
  Json answer{{"jsonrpc", "2.0"}, {"id", request.at("id")}};
  if (request.at("method") == "ping")
    answer["result"] = Json::object();
  else
    answer["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
  return answer;
}

Result<Json> mcp_http_answer_read(int status, std::string_view content_type, std::string_view body, std::uint64_t id) {
  Answer answer{.status = status, .content_type = std::string(content_type), .stream = is_event_stream(content_type)};
  if (answer.stream) {
    StreamReader reader;
    bool answered = false;
    auto take = [&](Json message) {
      if (!answered && !mcp_is_request(message)) answered = answer_take(answer, std::move(message), id);
    };
    reader.feed(body, take);
    reader.finish(take);
  } else {
    answer.body = std::string(body);
  }
  return answer_result(answer, id);
}

Result<std::string> mcp_protocol_version_read(const Json& initialize_result) {
  auto version = initialize_result.is_object() ? initialize_result.find("protocolVersion") : initialize_result.end();
  if (!initialize_result.is_object() || version == initialize_result.end()) return std::string(kMcpProtocolVersion);
  if (version->is_string() && std::ranges::find(kMcpProtocolVersions, version->get_ref<const std::string&>()) != kMcpProtocolVersions.end())
    return version->get<std::string>();
  const std::string named = version->is_string() ? version->get<std::string>() : json_dump(*version);
  return std::unexpected(mcp_error(fmt::format("The MCP server speaks protocol version {}, which this client does not "
                                               "(it speaks {})", truncate_chars(named, 64), fmt::join(kMcpProtocolVersions, ", "))));
}

Result<Json> mcp_http_rpc(const McpHttpClient& client, std::string_view method, const Json& params, long timeout_ms,
                          const Cancel* cancel) {
  McpHttpConnection& connection = *client.connection;
  SessionView session = session_view(connection);
  Answer answer;
  auto result = rpc_exchange(connection, session, method, params, timeout_ms, cancel, answer);
  // The server no longer knows the session (it restarted, or ended it): a new one, and the request once
  // more. Servers answer that with 404, as the protocol asks, or with 400 ("no valid session").
  if (!result && (answer.status == 404 || answer.status == 400) && !session.id.empty()) {
    TRY(session_renew(connection, session.id, cancel));
    session = session_view(connection);
    result = rpc_exchange(connection, session, method, params, timeout_ms, cancel, answer);
  }
  return result;
}

Json mcp_initialize_params() {
  return Json{{"capabilities", Json::object()},
              {"clientInfo", {{"name", "kestrova-agent"}, {"version", "0.1.2"}}},
              {"protocolVersion", kMcpProtocolVersion}};
}

Result<void> mcp_http_initialize(const McpHttpClient& client, const Cancel* cancel) {
  std::lock_guard hold(client.connection->renewing);
  return initialize_locked(*client.connection, cancel);
}

Result<McpToolList> mcp_http_tools_list(const McpHttpClient& client, const Cancel* cancel) {
  return mcp_tools_list_pages([&](const Json& params) { return mcp_http_rpc(client, "tools/list", params, kListTimeoutMs, cancel); });
}

Result<McpToolText> mcp_http_tools_call(const McpHttpClient& client, std::string_view name, const Json& arguments,
                                        const Cancel* cancel) {
  Json params{{"arguments", arguments}, {"name", name}};
  Json result = TRY(mcp_http_rpc(client, "tools/call", params, kCallTimeoutMs, cancel));
  return mcp_tool_result_text(result);
}
