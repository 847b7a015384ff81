// The account services as the rest of the program reaches them through the application state: the
// signed-in test, the authenticated road to the maker's service, the end of a sign-in, the start-up
// restore, and the connector's tools for runs.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "cloud/connector.h"
#include "cloud/remote.h"
#include "mcp/mcp_tool.h"
#include "platform/json.h"

// A copy of the signed-in user; none when nobody is signed in.
std::optional<User> auth_user_get(AppCore& core);
// The connector's tools (cached 300 s).
[[nodiscard]] Result<std::vector<McpToolSpec>> connector_tools_list(AppCore& core);
// One connector tool by its own name (without "kestrova__"): the text with its error flag, or a failure text.
std::expected<ConnectorCallResult, std::string> connector_tool_call(AppCore& core, std::string_view name,
                                                                    const Json& arguments);

// Ends the sign-in locally: the refresh token and the session go, and so does the connector (revoked,
// its tokens deleted, its tool cache emptied), as its tokens belong to the account that connected it.
void sign_in_end(AppCore& core);
// After a failed service call: "INVALID_REFRESH_TOKEN" ends the sign-in and tells the interface
// "auth-expired"; any other error does nothing. Never fails.
void auth_expired_check(AppCore& core, const CommandError& error);

// The start-up sign-in step: restores the session from the stored refresh token and the row "cachedUser"
// without writing the row. A refused token ends the sign-in. Never fails.
std::optional<User> session_restore(AppCore& core);

// remote_request through the application's service client.
[[nodiscard]] Result<Json> remote_request(AppCore& core, const RemoteRequest& request, const Cancel* cancel);

// Whether a platform's bot may run on this computer; "BOT_RUNS_IN_CLOUD" 409 once the cloud instance runs
// it (cloud_placement.cc).
[[nodiscard]] Result<void> cloud_bot_check(AppCore& core, std::string_view platform);

// Charges one chat message to the signed-in account under its event id: POST
// "/api/agent/gateway/charge" {"eventId", "platform"}, 20 seconds. Signed out, nothing is charged.
[[nodiscard]] Result<void> gateway_message_charge(AppCore& core, std::string_view platform,
                                                  std::string_view event_id);
