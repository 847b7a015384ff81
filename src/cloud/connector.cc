// The connector's tokens, discovery, token requests, refresh and revocation.
#include "cloud/connector.h"

#include <limits>

#include "platform/clock.h"
#include "platform/json_fields.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"

namespace {
// Keeps one set of OAuth tokens in the secret store and hands out an access token, renewing it
// over HTTP once its time is up. A renewal loads the stored record, discovers the server's
// endpoints, posts the refresh token, turns the answer into a new record and saves it.
// connector_access_token and connector_revoke hold refresh_lock from the load to the final save or
// delete, so neither works on a record the other is replacing. The load, save, discovery and
// request functions they call do not take that lock themselves.
constexpr const char* kTokensSecret = "connector-tokens";
constexpr long kRequestTimeoutMs = 20000;
constexpr long kRevokeTimeoutMs = 10000;
// Used when the answer gives no expires_in; equal to lifetime_ms(3600), an hour less the 60 s
// margin.
constexpr std::int64_t kDefaultLifetimeMs = 3540000;

// Keeps the transport's message but replaces its code and status, so callers see one code for a
// request that got no answer.
std::unexpected<CommandError> network_error(const CommandError& http_error) {
  return fail("NETWORK_ERROR", http_error.message, 503);
}

std::unexpected<CommandError> expired() {
  return fail("CONNECTOR_EXPIRED", "Kestrova connection expired; connect again", 401);
}

// Absent and null both read as "no value" and leave ok alone; another non-string type clears it.
// ok is never set back to true, so one flag can cover several calls and be checked once after the
// last.
std::optional<std::string> optional_text(const Json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) ok = false;
  return ok ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

// Saturating (s - 60) * 1000.
std::int64_t lifetime_ms(std::int64_t seconds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The bound is tested before subtracting, since signed overflow is undefined; the two checks
  // below protect the multiplication in the same way.
  const std::int64_t s = seconds < kMin + 60 ? kMin : seconds - 60;
  if (s > kMax / 1000) return kMax;
  if (s < kMin / 1000) return kMin;
  return s * 1000;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}
}  // namespace

OrderedJson tokens_serialize(const Tokens& tokens) {
  OrderedJson out = OrderedJson::object();
  out["clientId"] = tokens.client_id;
  out["access"] = tokens.access;
  out["refresh"] = nullable_json(tokens.refresh);
  out["expiresAt"] = tokens.expires_at;
  return out;
}

// All or nothing: a missing client id, access token or expiry, or a refresh token of the wrong
// type, discards the whole record, and callers then treat the connector as not connected.
std::optional<Tokens> tokens_deserialize(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto client_id = json_raw_str_arg(value, "clientId");
  auto access = json_raw_str_arg(value, "access");
  auto expires_at = json_int_arg(value, "expiresAt");
  bool ok = true;
  auto refresh = optional_text(value, "refresh", ok);
  if (!client_id || !access || !expires_at || !ok) return std::nullopt;
  return Tokens{std::move(*client_id), std::move(*access), std::move(refresh), *expires_at};
}

// The error text becomes the message of the CONNECTOR_UNAVAILABLE failure in
// oauth_metadata_discover. An optional endpoint may be absent or null, but one of the wrong type
// rejects the document.
std::expected<Metadata, std::string> metadata_deserialize(const Json& value) {
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, "struct Metadata"));
  auto authorization = json_raw_str_arg(value, "authorization_endpoint");
  if (!authorization) return std::unexpected("missing or invalid field `authorization_endpoint`");
  auto token = json_raw_str_arg(value, "token_endpoint");
  if (!token) return std::unexpected("missing or invalid field `token_endpoint`");
  bool ok = true;
  auto registration = optional_text(value, "registration_endpoint", ok);
  auto revocation = optional_text(value, "revocation_endpoint", ok);
  if (!ok) return std::unexpected("invalid type of an optional endpoint, expected a string");
  return Metadata{std::move(*authorization), std::move(*token), std::move(registration), std::move(revocation)};
}

std::optional<Tokens> connector_tokens_load(const ConnectorState& connector) {
  std::optional<std::string> text = service_secret_for(kTokensSecret, connector.base_url);
  if (!text) return std::nullopt;
  std::optional<Json> parsed = json_parse(*text);
  return parsed ? tokens_deserialize(*parsed) : std::nullopt;
}

// Takes no lock, so callers hold refresh_lock around it; otherwise a refresh and a new connection
// could overwrite each other's tokens.
void connector_tokens_save(const ConnectorState& connector, const Tokens& tokens) {
  (void)secret_store_set(kTokensSecret, json_dump(tokens_serialize(tokens)));
  (void)secret_origin_bind(kTokensSecret, connector.base_url);
}

bool connector_tokens_present(const ConnectorState& connector) { return connector_tokens_load(connector).has_value(); }

std::string connector_mcp_endpoint(const ConnectorState& connector) { return connector.base_url + "/mcp"; }

Result<Metadata> oauth_metadata_discover(ConnectorState& connector) {
  HttpRequest request{.method = "GET",
                      .url = connector.base_url + "/.well-known/oauth-authorization-server",
                      .timeout_ms = kRequestTimeoutMs};
  auto response = http_send(connector.http, request);
  if (!response) return network_error(response.error());
  if (response->status < 200 || response->status > 299)
    return fail("CONNECTOR_UNAVAILABLE", "Kestrova sign-in service is unavailable", 503);
  std::optional<Json> body = json_parse(response->body);
  if (!body) return fail("CONNECTOR_UNAVAILABLE", "The metadata is not JSON", 502);
  auto metadata = metadata_deserialize(*body);
  if (!metadata) return fail("CONNECTOR_UNAVAILABLE", metadata.error(), 502);
  return std::move(*metadata);
}

Result<Json> oauth_token_request(ConnectorState& connector, const std::string& endpoint, const FormPairs& pairs) {
  HttpRequest request{.method = "POST",
                      .url = endpoint,
                      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                      .body = form_encode(pairs),
                      .timeout_ms = kRequestTimeoutMs};
  auto response = http_send(connector.http, request);
  if (!response) return network_error(response.error());
  // A body that is not JSON becomes null instead of an error here, so a refused request still
  // reports its HTTP status below.
  Json body = json_parse(response->body).value_or(Json());
  if (response->status >= 200 && response->status <= 299) return body;
  const std::optional<std::string> error = json_raw_str_arg(body, "error");
  // The message falls back from error_description to error to a fixed text. A 400 with only
  // "invalid_grant" gives CONNECTOR_EXPIRED, message "invalid_grant", status 400.
  std::string message = json_raw_str_arg(body, "error_description").value_or(error.value_or("token_error"));
  return fail(error == "invalid_grant" ? "CONNECTOR_EXPIRED" : "CONNECTOR_TOKEN_FAILED", message,
              static_cast<std::uint16_t>(response->status));
}

Result<Tokens> oauth_token_response_parse(const Json& response, const std::string& client_id,
                                          const std::optional<std::string>& previous_refresh, std::int64_t now) {
  auto access = json_raw_str_arg(response, "access_token");
  if (!access) return fail("CONNECTOR_TOKEN_FAILED", "No access token", 502);
  const std::optional<std::int64_t> seconds = json_int_arg(response, "expires_in");
  const std::int64_t lifetime = seconds ? lifetime_ms(*seconds) : kDefaultLifetimeMs;
  std::optional<std::string> refresh = json_raw_str_arg(response, "refresh_token");
  // A server may omit the refresh token when the old one stays valid; without this fallback the
  // next expiry would end the connection.
  if (!refresh) refresh = previous_refresh;
  return Tokens{client_id, std::move(*access), std::move(refresh), saturating_add(now, lifetime)};
}

Result<std::string> connector_access_token(ConnectorState& connector) {
  // Held across the network calls as well: a second caller waits, then loads the tokens the first
  // one saved and returns without another refresh.
  std::lock_guard hold(connector.refresh_lock);
  std::optional<Tokens> tokens = connector_tokens_load(connector);
  if (!tokens) return fail("CONNECTOR_NOT_CONNECTED", "Kestrova services are not connected", 401);
  if (tokens->expires_at == 0 || now_ms() < tokens->expires_at) return tokens->access;
  if (!tokens->refresh) {
    // Nothing can renew this record, so it is dropped; this call reports expiry and later ones
    // report CONNECTOR_NOT_CONNECTED.
    secret_store_delete(kTokensSecret);
    return expired();
  }
  const Metadata metadata = TRY(oauth_metadata_discover(connector));
  auto answer = oauth_token_request(connector, metadata.token_endpoint,
                                    {{"grant_type", "refresh_token"},
                                     {"refresh_token", *tokens->refresh},
                                     {"client_id", tokens->client_id}});
  if (!answer) {
    const CommandError& error = answer.error();
    // Only a refusal of the refresh token itself forgets the connection. A network failure or a
    // 500 keeps the stored tokens, so a later call can try again.
    if (error.code == "CONNECTOR_EXPIRED" || error.status == 400 || error.status == 401) {
      secret_store_delete(kTokensSecret);
      return expired();
    }
    return std::unexpected(std::move(answer).error());
  }
  // Passing the old refresh token lets it carry over. If the answer has no access token, this
  // returns before the save and the stored record stays as it was.
  Tokens fresh = TRY(oauth_token_response_parse(*answer, tokens->client_id, tokens->refresh, now_ms()));
  connector_tokens_save(connector, fresh);
  return fresh.access;
}

void connector_revoke(ConnectorState& connector) {
  // Waits for a refresh under way, so that it cannot store its tokens again after they were forgotten.
  std::lock_guard hold(connector.refresh_lock);
  if (std::optional<Tokens> tokens = connector_tokens_load(connector)) {
    auto metadata = oauth_metadata_discover(connector);
    // Telling the server is best effort: failed discovery, a missing revocation endpoint or a
    // failed POST does not stop the local delete below.
    if (metadata && metadata->revocation_endpoint) {
      std::vector<std::string> revoke = {tokens->access};
      if (tokens->refresh) revoke.push_back(*tokens->refresh);
      for (const std::string& token : revoke) {
        HttpRequest request{.method = "POST",
                            .url = *metadata->revocation_endpoint,
                            .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                            .body = form_encode({{"token", token}, {"client_id", tokens->client_id}}),
                            .timeout_ms = kRevokeTimeoutMs};
        (void)http_send(connector.http, request);
      }
    }
  }
  // Outside the branch above, so a stored record that could not be loaded is deleted too.
  secret_store_delete(kTokensSecret);
  if (auto cache = connector.tools.lock()) (*cache)->tools.reset();
}
