// One POST of the local MCP server, guard by guard.
#include "mcp/local_mcp_post.h"

#include <fmt/format.h>

#include "mcp/local_mcp_methods.h"
#include "mcp/run_tokens.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {
// Visible ASCII, blank or tab: what a header value may hold to be read as text.
bool header_text_ok(std::string_view value) {
  // Bytes above 0x7E fail whether `char` is signed or not: they are either negative, and so below
  // 0x20, or too large.
  for (char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// A refusal names the scheme the server takes, as HTTP asks of every 401.
HttpAnswer refused() { return HttpAnswer{401, "", "", {{"WWW-Authenticate", "Bearer"}}}; }

HttpAnswer json_answer(const Json& value) { return HttpAnswer{200, "application/json", json_dump(value)}; }
}  // namespace

// The view points into `headers`, which must outlive it. A header with an empty value is still
// found, which differs from none.
std::optional<std::string_view> header_find(const HeaderList& headers, std::string_view name) {
  const std::string wanted = to_lower_ascii(name);
  for (const auto& [key, value] : headers)
    if (to_lower_ascii(key) == wanted) return std::string_view(value);
  return std::nullopt;
}

bool mcp_local_host_ok(const HeaderList& headers) {
  auto host = header_find(headers, "host");
  if (!host || !header_text_ok(*host)) return false;
  std::string_view name = host->substr(0, host->find(':'));
  return name == "127.0.0.1" || name == "localhost";
}

std::optional<std::string> bearer_token_from_headers(const HeaderList& headers) {
  auto value = header_find(headers, "authorization");
  // The scheme's name is matched without regard to case, as HTTP defines it.
  if (!value || !header_text_ok(*value) || value->size() < 7 || to_lower_ascii(value->substr(0, 7)) != "bearer ")
    return std::nullopt;
  // The scheme and its blank take 7 characters; further blanks around the token are trimmed.
  return std::string(trim(value->substr(7)));
}

HttpAnswer mcp_local_body_error(std::string_view reason, bool too_large) {
  return HttpAnswer{too_large ? 413u : 400u, "text/plain; charset=utf-8",
                    fmt::format("Failed to buffer the request body: {}", reason)};
}

HttpAnswer mcp_local_method_not_allowed() { return HttpAnswer{405, "", ""}; }

HttpAnswer mcp_local_post(const LocalMcpState& state, const HeaderList& headers, std::string_view body) {
  // The mere presence of an Origin header refuses the request, even when it is empty. Browsers
  // send one with cross-origin POSTs.
  if (header_find(headers, "origin")) return refused();
  if (!mcp_local_host_ok(headers)) return refused();
  auto token = bearer_token_from_headers(headers);
  if (!token) return refused();
  std::optional<RunContext> run;
  // The application token leaves `run` empty, which later limits the call to the agent tools. Any
  // other token must belong to a registered run. The comparison takes constant time so that its
  // duration does not tell how much of a guess was right.
  if (!constant_time_eq(*token, *state.token)) {
    run = run_token_lookup(*token);
    if (!run) return refused();
  }

  // Parsed only after the guards, so a refused caller gets 401 whatever the body holds.
  auto message = json_parse(body);
  if (!message) {
    Json error{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", Json{{"code", -32700}, {"message", "Parse error"}}}};
    return HttpAnswer{400, "application/json", json_dump(error)};
  }
  AppCore& core = *state.core;
  if (message->is_array()) {
    Json responses = Json::array();
    // Elements run one after another, and the answers keep their order; a notification adds none.
    for (const Json& element : *message)
      if (auto response = mcp_local_dispatch(core, run, element)) responses.push_back(std::move(*response));
    // Reached by an empty batch as well as by one made only of notifications.
    if (responses.empty()) return HttpAnswer{202, "", ""};
    return json_answer(responses);
  }
  auto response = mcp_local_dispatch(core, run, *message);
  if (!response) return HttpAnswer{202, "", ""};
  return json_answer(*response);
}
