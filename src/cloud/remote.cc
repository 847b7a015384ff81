/*
 * Sends the app's requests to the service and keeps the session in step with the answers. The
 * request functions build an HttpRequest and pass it to one common send, which turns bodies into
 * JSON and transport failures into errors but leaves the status to its caller. An authenticated
 * request goes out with the access token, and a 401 leads through auth_refresh to one more try.
 * The session is shared behind a lock that the helpers take themselves, so a caller must let go of
 * it before calling them. The refresh token lives in the session and in the secret store, and
 * sign-in, renewal and sign-out update both.
 */
#include "cloud/remote.h"

#include <algorithm>

#include <boost/beast/http/status.hpp>

#include "platform/json_fields.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"

namespace {
// Compared whole, without the query: a path below one of these is not allowed unless it is listed
// itself.
constexpr std::string_view kAllowedPaths[] = {
    "/users/me",
    "/api/agent/account",
    "/api/agent/messages",
    "/api/agent/gateway/charge",
    "/api/agent/cloud",
    "/api/agent/cloud/logs",
    "/api/agent/cloud/power",
    "/api/agent/cloud/portal",
    "/api/agent/cloud/checkout",
    "/api/agent/cloud/bots",
    "/api/agent/cloud/bots/check",
    "/api/agent/cloud/bundle/init",
    "/api/agent/cloud/bundle/complete",
    "/api/agent/cloud/bundle/export",
    "/api/agent/cloud/bundle/export/latest",
};
constexpr std::string_view kCloudTokenPaths[] = {"/api/agent/gateway/charge", "/api/agent/messages",
                                                 "/api/agent/account"};
constexpr long kSignInTimeoutMs = 30000;
constexpr long kPublicTimeoutMs = 20000;
constexpr const char* kRefreshSecret = "refresh-token";

// The account's refresh token is stored bound to the service address that issued it (see service_secret_for).
void refresh_token_store(const RemoteClient& client, const std::string& token) {
  (void)secret_store_set(kRefreshSecret, token);
  (void)secret_origin_bind(kRefreshSecret, client.base_url);
}

std::unexpected<CommandError> path_refused() { return fail("PATH_NOT_ALLOWED", "This request is not allowed", 400); }

// The body as JSON; null when it is empty or not JSON.
Json body_json(const HttpResponse& response) { return json_parse(response.body).value_or(Json()); }

// An error here means that the exchange itself failed. An answer with a status such as 401 or 500
// still counts as a result, so that callers can react to it.
Result<RemoteAnswer> send(const HttpClient& http, HttpRequest request, const std::optional<Json>& body,
                          const Cancel* cancel) {
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json_dump(*body);
  }
  auto response = http_send(http, request, cancel);
  if (!response) return std::unexpected(remote_transport_error(std::move(response).error()));
  // A 204 has no content by definition, so nothing is parsed.
  if (response->status == 204) return RemoteAnswer{204, Json()};
  return RemoteAnswer{response->status, body_json(*response)};
}

Result<Json> answer_value(RemoteAnswer answer) {
  if (answer.status >= 200 && answer.status <= 299) return std::move(answer.value);
  return std::unexpected(remote_error_from_response(answer.status, answer.value));
}

// One send with the session's access token; without one, a 401 that sends nothing.
Result<RemoteAnswer> remote_send_authed(RemoteClient& client, const RemoteRequest& request, const Cancel* cancel) {
  // The token is copied out and the lock dropped before the request, so a slow answer does not
  // block other users of the session.
  std::optional<std::string> token;
  {
    auto session = TRY(client.session.lock());
    token = session->access_token;
  }
  // Looks like the service's own refusal, so remote_request goes on to renew. This happens after
  // an offline start, when the session holds a refresh token but no access token yet.
  if (!token) return RemoteAnswer{401, Json()};
  HttpRequest http{.method = request.method,
                   .url = client.base_url + request.path,
                   .headers = {{"Authorization", "Bearer " + *token}},
                   .timeout_ms = static_cast<long>(request.timeout_ms),
                   .max_body = request.max_body};
  return send(client.http, std::move(http), request.body, cancel);
}

// Needs client.cloud_token to be set, which remote_request checks first. There is no renewal on
// this road: a 401 goes back to the caller as an error.
Result<Json> cloud_token_request(RemoteClient& client, const RemoteRequest& request, const Cancel* cancel) {
  if (!remote_path_allowed(request.path, true)) return path_refused();
  HttpRequest http{.method = request.method,
                   .url = client.base_url + request.path,
                   .headers = {{"X-Corvane-Cloud-Token", *client.cloud_token}},
                   .timeout_ms = static_cast<long>(request.timeout_ms),
                   .max_body = request.max_body};
  return answer_value(TRY(send(client.http, std::move(http), request.body, cancel)));
}

// A value that is present and not null must be a string; user_deserialize checks that before it
// calls this.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return std::nullopt;
  return object[key].get<std::string>();
}
}  // namespace

bool remote_path_allowed(std::string_view path, bool cloud_token_mode) {
  // Looked for in the whole text, so a literal ".." or "#" refuses the request even inside the
  // query.
  if (path.find("..") != std::string_view::npos || path.find('#') != std::string_view::npos) return false;
  // "/users/me?x=1" is compared as "/users/me". Without a "?" find gives npos and substr keeps the
  // whole path.
  const std::string_view bare = path.substr(0, path.find('?'));
  if (cloud_token_mode) return std::ranges::find(kCloudTokenPaths, bare) != std::end(kCloudTokenPaths);
  return std::ranges::find(kAllowedPaths, bare) != std::end(kAllowedPaths);
}

std::optional<std::string> http_status_reason(int status) {
  const auto reason = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  // A number missing from the library's table, such as 470, maps to unknown.
  if (reason == boost::beast::http::status::unknown) return std::nullopt;
  return std::string(boost::beast::http::obsolete_reason(reason));
}

// Message and code are looked up in the "error" object first and then at the top level; details
// come only from the "error" object. A key found in "error" hides the outer one even when its type
// is wrong: 409 with {"message":"top","error":{"message":5}} gives "Conflict", not "top".
CommandError remote_error_from_response(int status, const Json& body) {
  const bool has_error = body.is_object() && body.contains("error") && body["error"].is_object();
  // Gives the reference below something to bind to when there is no error object. Both choices are
  // existing const objects, so nothing is copied and member's pointers stay valid for the whole
  // function.
  const Json none;
  const Json& error = has_error ? body["error"] : none;
  auto member = [&](const char* key) -> const Json* {
    if (has_error && error.contains(key)) return &error[key];
    if (body.is_object() && body.contains(key)) return &body[key];
    return nullptr;
  };
  CommandError out;
  out.status = static_cast<std::uint16_t>(status);
  if (const Json* message = member("message"); message && message->is_string()) {
    out.message = message->get<std::string>();
  } else {
    out.message = http_status_reason(status).value_or("Request failed");
  }
  if (const Json* code = member("code"); code && code->is_string()) out.code = code->get<std::string>();
  if (has_error && error.contains("details") && !error["details"].is_null()) out.details = error["details"];
  return out;
}

// A cancel passes through untouched, status included. A timeout keeps its code, any other code
// becomes NETWORK_ERROR, and both lose their status, since no answer from the service stands
// behind it.
CommandError remote_transport_error(CommandError http_error) {
  if (http_error.code != "CANCELLED") {
    if (http_error.code != "TIMEOUT") http_error.code = "NETWORK_ERROR";
    http_error.status.reset();
  }
  return http_error;
}

// Does not judge the status: auth_refresh relies on that to tell a refused token from other
// failures.
Result<RemoteAnswer> remote_post_json(RemoteClient& client, std::string_view path, const Json& body) {
  HttpRequest http{.method = "POST", .url = client.base_url + std::string(path), .timeout_ms = kSignInTimeoutMs};
  return send(client.http, std::move(http), body, nullptr);
}

Result<Json> remote_get_public(RemoteClient& client, const std::string& path_and_query) {
  HttpRequest http{.method = "GET", .url = client.base_url + path_and_query, .timeout_ms = kPublicTimeoutMs};
  return answer_value(TRY(send(client.http, std::move(http), std::nullopt, nullptr)));
}

// A cloud token takes precedence and leaves the session out of it. Otherwise the path is checked
// before the sign-in, so a forbidden path is reported as such even when signed out.
Result<Json> remote_request(RemoteClient& client, const RemoteRequest& request, const Cancel* cancel) {
  if (client.cloud_token) return cloud_token_request(client, request, cancel);
  if (!remote_path_allowed(request.path, false)) return path_refused();
  {
    // Locked only for this check, because the calls below lock the session again.
    auto session = TRY(client.session.lock());
    if (!session->refresh_token) return fail("NOT_SIGNED_IN", "Not signed in", 401);
  }
  RemoteAnswer answer = TRY(remote_send_authed(client, request, cancel));
  // Tried once more only: a second 401 becomes the caller's error instead of another renewal.
  if (answer.status == 401) {
    TRY(auth_refresh(client));
    answer = TRY(remote_send_authed(client, request, cancel));
  }
  return answer_value(std::move(answer));
}

Result<void> auth_refresh(RemoteClient& client) {
  auto session = TRY(client.session.lock());  // held across the renewal: renewals never overlap
  // Checked again under this lock, since a sign-out may have emptied the session after
  // remote_request looked.
  if (!session->refresh_token) return fail("NOT_SIGNED_IN", "Not signed in", 401);
  const RemoteAnswer answer = TRY(remote_post_json(client, "/auth/refresh", Json{{"refreshToken", *session->refresh_token}}));
  // Both statuses become 401, the one session_restore takes as a reason to forget the token.
  // Another failure, such as a 500, keeps its own status. The session is left unchanged here.
  if (answer.status == 401 || answer.status == 403) return fail("INVALID_REFRESH_TOKEN", "Session expired", 401);
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(remote_error_from_response(answer.status, answer.value));
  auto access = json_raw_str_arg(answer.value, "accessToken");
  if (!access) return fail_internal("No access token");
  session->access_token = std::move(*access);
  // The service may or may not send a new refresh token. Without one, the old token stays in the
  // session and in the store.
  if (auto refresh = json_raw_str_arg(answer.value, "refreshToken")) {
    refresh_token_store(client, *refresh);
    session->refresh_token = std::move(*refresh);
  }
  return {};
}

// Returns a copy, as the lock ends with the function. A failed lock reads as signed out.
std::optional<User> auth_user_get(RemoteClient& client) {
  auto session = client.session.lock();
  if (!session) return std::nullopt;
  return (*session)->user;
}

// The stored secret goes first and does not depend on the lock: if locking fails, the secret is
// still deleted and only the session keeps its content.
void refresh_token_delete(RemoteClient& client) {
  secret_store_delete(kRefreshSecret);
  if (auto session = client.session.lock()) **session = AuthSession{};
}

OrderedJson user_serialize(const User& user) {
  OrderedJson out = OrderedJson::object();
  out["id"] = user.id;
  out["email"] = user.email;
  out["name"] = nullable_json(user.name);
  out["profileImageThumbnail"] = nullable_json(user.profile_image_thumbnail);
  return out;
}

std::optional<User> user_deserialize(const Json& value) {
  Json object = value;
  // The array form is rewritten as an object in field order, so the checks below serve both forms.
  // A length other than four is refused.
  if (value.is_array()) {
    if (value.size() != 4) return std::nullopt;
    object = Json{{"id", value[0]}, {"email", value[1]}, {"name", value[2]}, {"profileImageThumbnail", value[3]}};
  }
  if (!object.is_object()) return std::nullopt;
  // A name or thumbnail of another type, such as {"name":3}, refuses the whole user instead of
  // being dropped.
  auto text_or_null = [&](const char* key) { return !object.contains(key) || object[key].is_null() || object[key].is_string(); };
  if (!object.contains("id") || !object["id"].is_string() || !object.contains("email") || !object["email"].is_string() ||
      !text_or_null("name") || !text_or_null("profileImageThumbnail"))
    return std::nullopt;
  return User{object["id"].get<std::string>(), object["email"].get<std::string>(), optional_text(object, "name"),
              optional_text(object, "profileImageThumbnail")};
}

std::string user_to_json(const User& user) { return json_dump(user_serialize(user)); }

Result<User> login_tokens_apply(RemoteClient& client, const Json& body) {
  auto access = json_raw_str_arg(body, "accessToken");
  auto refresh = json_raw_str_arg(body, "refreshToken");
  std::optional<User> user = body.is_object() && body.contains("user") ? user_deserialize(body["user"]) : std::nullopt;
  // All three parts are checked before anything is written, so an incomplete answer leaves the
  // store and the session as they were.
  if (!access || !refresh || !user) return fail("LOGIN_INCOMPLETE", "The server did not finish signing you in", 502);
  refresh_token_store(client, *refresh);
  auto session = TRY(client.session.lock());
  *session = AuthSession{std::move(access), std::move(refresh), user};
  // The session received a copy of the user, so it is still here to return.
  return *user;
}

// The cached user enters the session before the renewal, so an unreachable service still leaves
// someone signed in. Only a 401 from the renewal clears the sign-in.
std::optional<User> session_restore(RemoteClient& client, const std::optional<User>& cached, bool* refused) {
  if (refused) *refused = false;
  // A token issued by another service address is not sent here: this start asks for a new sign-in.
  std::optional<std::string> stored = service_secret_for(kRefreshSecret, client.base_url);
  if (!stored) return std::nullopt;
  {
    auto session = client.session.lock();
    if (!session) return cached;
    (*session)->refresh_token = std::move(stored);
    (*session)->user = cached;
  }
  if (auto renewed = auth_refresh(client); !renewed) {
    // A transport error has no status and so never equals 401: it falls through to the cached user
    // with the token kept.
    if (renewed.error().status == 401) {
      refresh_token_delete(client);
      if (refused) *refused = true;
      return std::nullopt;
    }
    return cached;
  }
  // Refreshes the user's details only. If the request fails or its answer is unreadable, the
  // restored sign-in stands with the cached user.
  if (auto me = remote_request(client, RemoteRequest{.method = "GET", .path = "/users/me"})) {
    // The account may come wrapped in "user" or as the bare object.
    const Json& found = me->is_object() && me->contains("user") ? (*me)["user"] : *me;
    if (auto user = user_deserialize(found)) {
      if (auto session = client.session.lock()) (*session)->user = std::move(user);
    }
  }
  // Reads back whichever user the session now holds, the fresh one or the cached one.
  return auth_user_get(client);
}

// No row and a row that does not read as a user both give none.
std::optional<User> cached_user_read(const Json* row) { return row ? user_deserialize(*row) : std::nullopt; }
