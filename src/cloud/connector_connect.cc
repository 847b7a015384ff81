// Connecting the connector in the system browser: dynamic client registration (once; the client id is
// kept inside the tokens), PKCE, the loopback callback and the code exchange.
#include "cloud/connector.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "cloud/remote.h"
#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/random.h"

namespace {
// Runs one browser sign-in from start to finish and stores the resulting tokens. The flow settles
// on a client id, binds a local listener, opens the authorization address and waits for the
// callback, then trades the code for tokens. The state, verifier and redirect made for one attempt
// link its steps, so they must stay the same from the address to the exchange. Nothing stored is
// changed until the exchange has succeeded, so a cancelled or failed attempt leaves an earlier
// connection in place.
constexpr long kRegisterTimeoutMs = 20000;
constexpr const char* kClientUri = "https://kestrova.com/agent";
// The adjacent literals join into one space-separated list, so each piece but the last must end
// with a space or two scopes would merge. offline_access is the usual way to ask for a refresh
// token.
constexpr const char* kScopes =
    "images:generate video:generate workflow:read workflow:execute sites:read sites:write forms:read forms:write "
    "documents:read documents:write slides:read slides:write quizzes:read quizzes:write links:read links:write "
    "blog:read blog:write launches:read launches:write skills:read skills:write calendar:read calendar:write "
    "storage:read offline_access";

// Returns the new client id without storing it; it is kept only once connector_connect_flow saves
// it with the tokens.
Result<std::string> client_register(ConnectorState& connector, const Metadata& metadata) {
  if (!metadata.registration_endpoint)
    return fail("CONNECTOR_UNAVAILABLE", "Client registration is not available", 503);
  // Registers a public client: with the auth method "none" there is no client secret, so token
  // requests carry just the client id. The redirect is registered without a port because the
  // listener's port differs between attempts; servers following the OAuth rules for native apps
  // accept any port on a loopback address.
  const Json body = {{"client_name", "Corvane"},
                     {"client_uri", kClientUri},
                     {"grant_types", {"authorization_code", "refresh_token"}},
                     {"redirect_uris", {"http://127.0.0.1/auth/callback"}},
                     {"response_types", {"code"}},
                     {"token_endpoint_auth_method", "none"}};
  HttpRequest request{.method = "POST",
                      .url = *metadata.registration_endpoint,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = json_dump(body),
                      .timeout_ms = kRegisterTimeoutMs};
  auto response = http_send(connector.http, request);
  if (!response) return fail("NETWORK_ERROR", response.error().message, 503);
  // Parsed before the status check because a refusal's body may hold the error_description shown
  // to the user.
  const Json answer = json_parse(response->body).value_or(Json());
  if (response->status < 200 || response->status > 299)
    return fail("CONNECTOR_REGISTER_FAILED",
                json_raw_str_arg(answer, "error_description").value_or("Client registration failed"),
                static_cast<std::uint16_t>(response->status));
  auto client_id = json_raw_str_arg(answer, "client_id");
  if (!client_id) return fail("CONNECTOR_REGISTER_FAILED", "No client_id", 502);
  return std::move(*client_id);
}
}  // namespace

Result<std::string> connector_authorize_url(const std::string& authorization_endpoint, const std::string& client_id,
                                            const std::string& redirect, const std::string& state,
                                            const std::string& challenge, const std::string& resource) {
  // parse_uri accepts only an absolute URI with a scheme, so a relative endpoint fails here.
  auto parsed = boost::urls::parse_uri(authorization_endpoint);
  if (!parsed) return fail_internal(parsed.error().message());
  // The address comes from the service's metadata and goes to the system opener: only web addresses may.
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return fail("CONNECTOR_UNAVAILABLE", "The sign-in address is not a web address", 502);
  boost::urls::url url(*parsed);
  // Copied into a string because encoded_query is a view into url's own buffer, which
  // set_encoded_query rewrites.
  std::string query(url.encoded_query());
  const std::string added = form_encode({{"response_type", "code"},
                                         {"client_id", client_id},
                                         {"redirect_uri", redirect},
                                         {"scope", kScopes},
                                         {"state", state},
                                         {"code_challenge", challenge},
                                         {"code_challenge_method", "S256"},
                                         {"resource", resource}});
  // An endpoint query of "x=1" becomes "x=1&response_type=code&..."; without one, no leading "&"
  // is added.
  url.set_encoded_query(query.empty() ? added : query + "&" + added);
  return std::string(url.buffer());
}

Result<OrderedJson> connector_connect_flow(RemoteClient& remote, ConnectorState& connector, const CallbackPage& page,
                                           const BrowserHost& browser, std::chrono::milliseconds limit) {
  if (!auth_user_get(remote)) return fail("SIGN_IN_REQUIRED", "Sign in to Kestrova first", 401);
  const Metadata metadata = TRY(oauth_metadata_discover(connector));
  std::string client_id;
  // Reuses the client id of an earlier connection. It lives in the token record, so after a
  // revocation or a refused refresh has deleted that record, the next connection registers again.
  if (std::optional<Tokens> stored = connector_tokens_load(connector); stored && !stored->client_id.empty())
    client_id = stored->client_id;
  else
    client_id = TRY(client_register(connector, metadata));
  const std::string state = TRY(random_token());
  // The verifier stays in this process until the exchange; the address carries only its S256
  // challenge, so an intercepted code is no use without it.
  const std::string verifier = TRY(random_token());
  // Bound before the address is built, since the redirect needs the port, and before the browser
  // opens, so the callback finds a listener.
  LoopbackListenerHandle listener = TRY(loopback_listener_bind());
  const std::string redirect = "http://127.0.0.1:" + std::to_string(listener.port) + "/auth/callback";
  const std::string resource = connector_mcp_endpoint(connector);
  const std::string address = TRY(connector_authorize_url(metadata.authorization_endpoint, client_id, redirect, state,
                                                          pkce_challenge_s256(verifier), resource));
  // Obtained before the browser opens, so a failure here ends the flow without showing a page.
  const Cancel cancel = TRY(pending_callback_replace(connector.pending_callback));
  TRY(browser.open(address));
  const CallbackOutcome outcome = TRY(oauth_callback_wait(std::move(listener), page, limit, state, cancel));
  // The window comes back for a denial as well as for a code. The check matters because calling an
  // empty std::function throws.
  if (browser.focus_main) browser.focus_main();
  if (outcome.kind == CallbackOutcome::Error)
    return fail(outcome.value == "access_denied" ? "SIGN_IN_CANCELLED" : "CONNECTOR_DENIED", outcome.value, 400);
  // OAuth requires the redirect here to match the one in the address exactly, so the same string
  // is sent again.
  const Json answer = TRY(oauth_token_request(connector, metadata.token_endpoint,
                                              {{"grant_type", "authorization_code"},
                                               {"code", outcome.value},
                                               {"redirect_uri", redirect},
                                               {"client_id", client_id},
                                               {"code_verifier", verifier},
                                               {"resource", resource}}));
  // No previous refresh token is passed: one from an older grant must not be mixed into the new
  // connection.
  const Tokens tokens = TRY(oauth_token_response_parse(answer, client_id, std::nullopt, now_ms()));
  {
    // A refresh under way finishes first, so that it cannot overwrite the new connection's tokens.
    std::lock_guard hold(connector.refresh_lock);
    // The lock covers only the save; connector_access_token takes the same lock, so it must be
    // free before later steps that may need a token.
    connector_tokens_save(connector, tokens);
  }
  if (auto cache = connector.tools.lock()) (*cache)->tools.reset();
  std::size_t count = 0;
  // The tokens are already saved, so a failed listing still reports connected, with a count of 0.
  if (auto tools = connector_tools_list(connector)) count = tools->size();
  OrderedJson out = OrderedJson::object();
  out["connected"] = true;
  out["toolCount"] = count;
  return out;
}
