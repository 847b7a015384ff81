// The maker's hosted tool server (the connector): its OAuth tokens in the secret store, the discovery of
// its authorization server, token requests, a usable access token on request (refreshed one at a time),
// revocation, and its MCP tools.
//
// Errors of the token side:
//   NETWORK_ERROR 503                 a discovery or token request that got no answer
//   CONNECTOR_UNAVAILABLE 503 / 502   metadata refused / unreadable
//   CONNECTOR_EXPIRED                 "invalid_grant", or a refused refresh (the tokens are then deleted)
//   CONNECTOR_TOKEN_FAILED            any other refused token request, or an answer without a token
//   CONNECTOR_NOT_CONNECTED 401       no stored tokens
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/remote_client.h"
#include "cloud/oauth_callback.h"
#include "mcp/mcp_tool.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/url.h"

// The connector's credentials, stored as compact JSON under "connector-tokens".
struct Tokens {
  std::string client_id;
  std::string access;
  std::optional<std::string> refresh;
  std::int64_t expires_at = 0;  // ms since the epoch from which the access token counts as expired; 0: never
};

// What is read of the authorization server's metadata document.
struct Metadata {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> revocation_endpoint;
};

OrderedJson tokens_serialize(const Tokens& tokens);
std::optional<Tokens> tokens_deserialize(const Json& value);
std::expected<Metadata, std::string> metadata_deserialize(const Json& value);

// The stored tokens are bound to the service address that issued them: for a connector at another address
// (a start with another KESTROVA_API_URL) none are loaded or present, and the user is asked to connect again.
std::optional<Tokens> connector_tokens_load(const ConnectorState& connector);
void connector_tokens_save(const ConnectorState& connector, const Tokens& tokens);
bool connector_tokens_present(const ConnectorState& connector);

[[nodiscard]] Result<Metadata> oauth_metadata_discover(ConnectorState& connector);
// One form-encoded POST to a token endpoint; the answer's JSON on 2xx.
[[nodiscard]] Result<Json> oauth_token_request(ConnectorState& connector, const std::string& endpoint,
                                               const FormPairs& pairs);
// A token answer as Tokens; `now` is the current time in ms.
[[nodiscard]] Result<Tokens> oauth_token_response_parse(const Json& response, const std::string& client_id,
                                                        const std::optional<std::string>& previous_refresh,
                                                        std::int64_t now);
// A usable access token, refreshed when it has expired; refreshes never overlap.
[[nodiscard]] Result<std::string> connector_access_token(ConnectorState& connector);
// Revokes and forgets the tokens and empties the tool cache. Never fails.
void connector_revoke(ConnectorState& connector);

// "{base}/mcp"
std::string connector_mcp_endpoint(const ConnectorState& connector);

// The connector's tools, from the cache while it is younger than 300 s.
[[nodiscard]] Result<std::vector<McpToolSpec>> connector_tools_list(ConnectorState& connector);
// One tool call with the server's own tool name: the result text with its isError flag, or a failure text.
using ConnectorCallResult = McpToolText;
std::expected<ConnectorCallResult, std::string> connector_tool_call(ConnectorState& connector, std::string_view name,
                                                                    const Json& arguments);
// {"connected", "toolCount"}; never fails.
OrderedJson connector_status(ConnectorState& connector);

// What a browser flow needs of the desktop: opening an address, and bringing the window back.
struct BrowserHost {
  std::function<Result<void>(const std::string& url)> open;
  std::function<void()> focus_main;
};
// The authorization address: the endpoint's own query kept, then the eight pairs of the flow.
[[nodiscard]] Result<std::string> connector_authorize_url(const std::string& authorization_endpoint,
                                                          const std::string& client_id, const std::string& redirect,
                                                          const std::string& state, const std::string& challenge,
                                                          const std::string& resource);
// Connects the connector in the browser for a signed-in user; answers the status.
[[nodiscard]] Result<OrderedJson> connector_connect_flow(RemoteClient& remote, ConnectorState& connector,
                                                         const CallbackPage& page, const BrowserHost& browser,
                                                         std::chrono::milliseconds limit);
