// What the engine needs of the account services before they are built: the signed-in user, the hosted
// connector's state and tools, and requests to the maker's service. The sign-in flow does not exist yet,
// so nobody is ever signed in unless a caller fills RemoteClient::auth itself; the connector then offers
// nothing, as it does for a signed-out user.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "app/remote_client.h"
#include "mcp/mcp_tool_spec.h"
#include "platform/json.h"

struct RemoteRequest {
  std::string method = "POST";
  std::string path;  // starts with "/"
  std::optional<Json> body;
  std::chrono::milliseconds timeout{0};
};

// A copy of the signed-in user; none when nobody is signed in (or the lock is poisoned).
std::optional<User> auth_user_get(AppCore& core);
// Whether the connector's tokens are stored.
bool connector_tokens_present();
// The hosted connector's tools; "CONNECTOR_NOT_CONNECTED" 401 until the connector is built.
[[nodiscard]] Result<std::vector<McpToolSpec>> connector_tools_list(AppCore& core);

// One tool of the hosted connector, its MCP result rendered as text with its error flag; a failure text
// (not connected, sign-in, HTTP or MCP errors) otherwise. Until the connector is built nobody is connected.
struct ConnectorToolResult {
  std::string text;
  bool is_error = false;
};
std::expected<ConnectorToolResult, std::string> connector_tool_call(ConnectorState& connector, std::string_view tool,
                                                                    const Json& arguments);

// After a failed agent: an "INVALID_REFRESH_TOKEN" error signs the user out (the stored refresh token is
// deleted and the sign-in state cleared) and tells the interface "auth-expired"; any other error does
// nothing. Never fails.
void auth_expired_check(AppCore& core, const CommandError& error);

// One request to the maker's service with the signed-in user's bearer token: "PATH_NOT_ALLOWED" 400 for a
// path outside the allowed ones, "NOT_SIGNED_IN" 401 without a signed-in user; 204 gives null, another
// 2xx its JSON body; another status the service's error with that status.
[[nodiscard]] Result<Json> remote_request(AppCore& core, const RemoteRequest& request, const Cancel* cancel);
