// The service client: the one road to the maker's web service. Authenticated requests go to a fixed list
// of paths with the session's access token, renewing it once when the service answers 401; the sign-in
// endpoints and the skills gallery are reached without it. Every failure becomes a CommandError:
//   PATH_NOT_ALLOWED 400 "This request is not allowed"   the path is not one of the allowed ones
//   NOT_SIGNED_IN 401 "Not signed in"                     the session holds no refresh token
//   INVALID_REFRESH_TOKEN 401 "Session expired"           the service refused the refresh token
//   TIMEOUT / NETWORK_ERROR, no status                    the HTTP client's text
//   the service's own message, code and details           any other answer outside 200 to 299
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/remote_client.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/result.h"

struct RemoteRequest {
  std::string method = "GET";
  std::string path;  // an allowed path, optionally followed by "?" and a query
  std::optional<Json> body;
  std::uint64_t timeout_ms = 20000;
  std::size_t max_body = 0;  // the most bytes of answer read (see HttpRequest::max_body); 0 = no limit
};

// A service answer: the HTTP status and the body as JSON (null when empty or not JSON).
struct RemoteAnswer {
  int status = 0;
  Json value;
};

// The authenticated call: allow-list, one renewal and one retry on 401. A 2xx answers the body's JSON
// (null for 204 or for a body that is not JSON: callers that need JSON check for it).
[[nodiscard]] Result<Json> remote_request(RemoteClient& client, const RemoteRequest& request,
                                          const Cancel* cancel = nullptr);
// An unauthenticated JSON POST to base_url + path, 30 s in all; the status is the caller's to read.
[[nodiscard]] Result<RemoteAnswer> remote_post_json(RemoteClient& client, std::string_view path, const Json& body);
// A plain GET of base_url + path + query with no sign-in header, 20 s in all: a 2xx answers the JSON
// (null when not JSON), another status the service's error.
[[nodiscard]] Result<Json> remote_get_public(RemoteClient& client, const std::string& path_and_query);

// Whether a path (query included) may go out on the authenticated road; the cloud-token mode allows
// only its three paths.
bool remote_path_allowed(std::string_view path, bool cloud_token_mode);
// The service's refusal as an error: message, code and details from its body, the status as is.
CommandError remote_error_from_response(int status, const Json& body);
// An HTTP status's standard reason phrase ("Forbidden" for 403); none for a code without one.
std::optional<std::string> http_status_reason(int status);
// A failure of the HTTP client: TIMEOUT or NETWORK_ERROR with the client's text and no status.
CommandError remote_transport_error(CommandError http_error);

// Renews the access token with the refresh token, holding the session lock throughout.
[[nodiscard]] Result<void> auth_refresh(RemoteClient& client);
// A copy of the signed-in user; none when signed out. The one test of "signed in".
std::optional<User> auth_user_get(RemoteClient& client);
// Local sign-out: deletes the stored refresh token and empties the session.
void refresh_token_delete(RemoteClient& client);

// The JSON form of a User: all four keys, null for an absent name or thumbnail.
OrderedJson user_serialize(const User& user);
// Reads an object with string "id" and "email" (name and thumbnail optional or null) or an array of the
// four fields; none for anything else.
std::optional<User> user_deserialize(const Json& value);
// The compact text the sign-in commands answer.
std::string user_to_json(const User& user);

// Applies a sign-in answer ({"accessToken", "refreshToken", "user"}): stores the refresh token and
// replaces the session. LOGIN_INCOMPLETE 502 when a token or a readable user is missing; nothing stored.
[[nodiscard]] Result<User> login_tokens_apply(RemoteClient& client, const Json& body);

// What a restore found.
enum class RestoreEnd { Kept, Refused };
// Restores the sign-in from the stored refresh token and the cached user, renews it and reads the
// account again. Never fails: answers the user, or none when there is no token or the service refused it
// (`refused` tells that case apart, in which the secret and the session are gone).
std::optional<User> session_restore(RemoteClient& client, const std::optional<User>& cached, bool* refused = nullptr);

// The settings row "cachedUser".
std::optional<User> cached_user_read(const Json* row);
