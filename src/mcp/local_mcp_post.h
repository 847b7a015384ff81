// The request guards and the JSON-RPC transport of the local MCP server, apart from the HTTP listener so
// they can be tested without a socket: one POST's headers and body in, one HTTP answer out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_core.h"

// The largest request body the server reads, in bytes.
inline constexpr std::size_t kLocalMcpBodyLimit = 2 * 1024 * 1024;

// Header names as received; looked up without regard to letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  HeaderList headers = {};   // further headers of the answer
};

// What every request of the server shares: the application and its token.
struct LocalMcpState {
  AppCoreRef core;
  std::shared_ptr<const std::string> token;
};

// The first header of that name.
std::optional<std::string_view> header_find(const HeaderList& headers, std::string_view name);
// Whether the "host" header names the loopback by 127.0.0.1 or localhost, with any port.
bool mcp_local_host_ok(const HeaderList& headers);
// The token of an "authorization: Bearer ..." header (the scheme in any case), trimmed; none when the header
// is missing or malformed.
std::optional<std::string> bearer_token_from_headers(const HeaderList& headers);

// The answer to a body that could not be read: 413 when it was too large, 400 otherwise.
HttpAnswer mcp_local_body_error(std::string_view reason, bool too_large);
// The answer to a POST whose body was read whole: origin, host and bearer guards, then the JSON-RPC message
// or batch. Runs the tool calls it carries, so it may take long.
HttpAnswer mcp_local_post(const LocalMcpState& state, const HeaderList& headers, std::string_view body);
// 405 with an empty body (GET and DELETE: no event stream and no session to end).
HttpAnswer mcp_local_method_not_allowed();
