/*
 * Forwards account and connector calls from the application state to the functions of the same
 * name that take the remote client or the connector. Around them it adds the steps that need both:
 * a refused refresh token, found at start-up or after a failed call, leads to sign_in_end.
 */
#include "cloud/account_seam.h"

#include "storage/settings_store.h"

std::optional<User> auth_user_get(AppCore& core) {
  return core.remote ? auth_user_get(*core.remote) : std::nullopt;
}

Result<std::vector<McpToolSpec>> connector_tools_list(AppCore& core) { return connector_tools_list(*core.connector); }

std::expected<ConnectorCallResult, std::string> connector_tool_call(AppCore& core, std::string_view name,
                                                                    const Json& arguments) {
  return connector_tool_call(*core.connector, name, arguments);
}

// Each half is guarded by itself, so a missing connector does not keep the refresh token from
// being deleted.
void sign_in_end(AppCore& core) {
  if (core.connector) connector_revoke(*core.connector);
  if (core.remote) refresh_token_delete(*core.remote);
}

void auth_expired_check(AppCore& core, const CommandError& error) {
  if (error.code != "INVALID_REFRESH_TOKEN") return;
  sign_in_end(core);
  core.emit("auth-expired", Json(nullptr));
}

std::optional<User> session_restore(AppCore& core) {
  auto row = settings_get(*core.db, "cachedUser");
  if (!row) return std::nullopt;  // the row cannot be read: no restore
  bool refused = false;
  // The row has two levels: a read failure returned above, while a row that does not exist is
  // passed on as a null pointer. The inner call only reports a refusal through the flag; ending
  // the sign-in is left to this function.
  std::optional<User> user = session_restore(*core.remote, cached_user_read(row->has_value() ? &**row : nullptr), &refused);
  if (refused) sign_in_end(core);
  return user;
}

Result<Json> remote_request(AppCore& core, const RemoteRequest& request, const Cancel* cancel) {
  return remote_request(*core.remote, request, cancel);
}

Result<void> gateway_message_charge(AppCore& core, std::string_view platform, std::string_view event_id) {
  if (!auth_user_get(core)) return {};
  RemoteRequest request{.method = "POST",
                        .path = "/api/agent/gateway/charge",
                        .body = Json{{"eventId", event_id}, {"platform", platform}},
                        .timeout_ms = 20000};
  TRY(remote_request(core, request, nullptr));
  return {};
}
