/*
 * Builds Slack Web API requests and turns the replies into results, token checks, send outcomes
 * and display names. Two request paths exist: slack_api_answer sorts replies into error codes for
 * the token checks and slack_api_call, while slack_send builds its own request because it needs
 * the HTTP status and headers to tell a transient failure from a refused one. User names take a
 * third, best-effort path that falls back on the user id. All of them take their client from
 * slack_http_client, and the only state kept here is the name cache behind its mutex.
 */
#include "gateway/slack_api.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "gateway/bot_token_setup.h"
#include "platform/endpoints.h"
#include "platform/json_fields.h"
#include "platform/text.h"
#include "platform/url.h"
#include "storage/secret_store.h"

namespace {
constexpr long kSlackConnectTimeoutMs = 15'000;
constexpr long kSlackCallTimeoutMs = 20'000;
// Half the time of the other calls; when it runs out, slack_user_name shows the user id instead.
constexpr long kSlackUsersInfoTimeoutMs = 10'000;

HttpHeaders bearer(std::string_view token) { return {{"Authorization", fmt::format("Bearer {}", token)}}; }

bool has_prefix(std::string_view token, std::string_view prefix) {
  return token.size() >= prefix.size() && token.substr(0, prefix.size()) == prefix;
}

// The user names of this process, asked of Slack once each.
struct SlackUserNames {
  // Held only around uses of the map, not during the request to Slack, so a slow lookup does not
  // block callers whose name is already known.
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> names;  // guarded by mu
};
SlackUserNames& slack_user_names() {
  static SlackUserNames names;
  return names;
}

// The first non-empty name of a users.info answer: the display name, the real name, then the handle.
std::optional<std::string> users_info_name(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto user = answer.find("user");
  if (user == answer.end() || !user->is_object()) return std::nullopt;
  // An empty name is passed over, not returned: display_name "" with real_name "Ann" gives "Ann".
  for (const char* pointer : {"/profile/display_name", "/profile/real_name", "/name"}) {
    const Json::json_pointer at(pointer);
    // The lookup below is on const JSON and cannot create a missing member, so presence has to be
    // established first.
    if (user->contains(at)) {
      const Json& value = (*user)[at];
      if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
    }
  }
  return std::nullopt;
}
}  // namespace

Result<HttpClient> slack_http_client() {
  return http_client_kept("slack", HttpClientConfig{.connect_timeout_ms = kSlackConnectTimeoutMs});
}

std::string slack_error_text(std::string_view code) {
  // The connection loop in slack_bot.cc searches these sentences for "rejected" and "right kind"
  // to decide that reconnecting is pointless. Rewording either one means changing that search too.
  if (code == "not_authed" || code == "invalid_auth" || code == "token_revoked" || code == "account_inactive")
    return "Slack rejected the token";
  if (code == "missing_scope") return "The app is missing a permission. Create it again from the button in step 1";
  if (code == "not_allowed_token_type")
    return fmt::format("That is not the right kind of token (bot tokens start with {}, app-level tokens with {})",
                       kSlackBotTokenPrefix, kSlackAppTokenPrefix);
  if (code == "channel_not_found" || code == "not_in_channel")
    return "The app is not in that channel. Invite it with /invite @Corvane";
  return fmt::format("Slack error: {}", code);
}

std::expected<Json, std::string> slack_api_call(std::string_view token, std::string_view method, const Json& body,
                                                const Cancel* cancel) {
  auto answer = slack_api_answer(token, method, body, cancel);
  // Only the sentence survives here; callers that must tell an unreachable Slack from a refusal
  // need slack_api_answer.
  if (!answer) return std::unexpected(std::move(answer.error().message));
  return std::move(*answer);
}

Result<Json> slack_api_answer(std::string_view token, std::string_view method, const Json& body,
                              const Cancel* cancel) {
  auto client = slack_http_client();
  if (!client) return std::unexpected(client.error());
  HttpHeaders headers = bearer(token);
  headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  auto answer = http_send(*client,
                          HttpRequest{.method = "POST",
                                      .url = fmt::format("{}/{}", endpoint_url("slack"), method),
                                      .headers = std::move(headers),
                                      .body = json_dump(body),
                                      .timeout_ms = kSlackCallTimeoutMs},
                          cancel);
  if (!answer) return std::unexpected(answer.error());
  auto value = json_parse_or_reason(answer->body);
  if (!value) return fail("NETWORK_ERROR", std::move(value).error(), 502);
  // The object test comes first because value() throws on any other JSON type. The null default
  // makes a missing "ok" compare unequal to true, and so does a string "true" or a number 1.
  if (value->is_object() && value->value("ok", Json()) == Json(true)) return std::move(*value);
  const std::string code = json_raw_str_arg(*value, "error").value_or("unknown_error");
  // Slack out of order or asking to wait says nothing of the token or the request.
  const bool unavailable = code == "ratelimited" || code == "internal_error" || code == "fatal_error" ||
                           code == "service_unavailable" || code == "request_timeout";
  // For example, "ratelimited" becomes NETWORK_ERROR with 503, while "invalid_auth" becomes
  // SLACK_ERROR with 400.
  return fail(unavailable ? "NETWORK_ERROR" : "SLACK_ERROR", slack_error_text(code), unavailable ? 503 : 400);
}

Result<SlackBotIdentity> slack_bot_token_check(std::string_view token, const Cancel* cancel) {
  // Tested before any request, so a token pasted into the wrong field is answered without
  // contacting Slack.
  if (!has_prefix(token, kSlackBotTokenPrefix))
    return fail("SLACK_ERROR",
                fmt::format("The bot token starts with {} (OAuth & Permissions > Bot User OAuth Token)",
                            kSlackBotTokenPrefix),
                400);
  auto answer = TRY(slack_api_answer(token, "auth.test", Json::object(), cancel));
  // Absent fields become empty strings, not a failure. The user id matters later:
  // slack_event_message uses it to drop the bot's own messages and to cut its mentions out of the
  // text.
  return SlackBotIdentity{json_raw_str_arg(answer, "user_id").value_or(""),
                          json_raw_str_arg(answer, "user").value_or(""),
                          json_raw_str_arg(answer, "team").value_or("")};
}

Result<std::string> slack_app_token_check(std::string_view token, const Cancel* cancel) {
  if (!has_prefix(token, kSlackAppTokenPrefix))
    return fail("SLACK_ERROR",
                fmt::format("The app-level token starts with {} (Basic Information > App-Level Tokens)",
                            kSlackAppTokenPrefix),
                400);
  // Opening a connection address doubles as the check. The bot calls this again for each
  // connection it makes, whereas slack_set_tokens_async drops the address.
  auto answer = TRY(slack_api_answer(token, "apps.connections.open", Json::object(), cancel));
  auto url = json_raw_str_arg(answer, "url");
  if (!url) return fail("NETWORK_ERROR", "Slack did not return a socket address", 502);
  return std::move(*url);
}

Result<std::string> slack_set_tokens_async(std::string_view bot_token, std::string_view app_token) {
  const std::string_view bot = trim(bot_token);
  const std::string_view app = trim(app_token);
  // Lengths are measured after trimming: 512 bytes pass, 513 do not.
  if (bot.empty() || app.empty() || bot.size() > kSlackTokenMaxBytes || app.size() > kSlackTokenMaxBytes)
    return fail("VALIDATION_ERROR", "Paste both tokens", 400);
  // Both tokens are checked before either is stored, so a refused pair leaves the stored ones as
  // they were.
  auto identity = slack_bot_token_check(bot);
  if (!identity) return token_check_failure(identity.error());
  if (auto socket = slack_app_token_check(app); !socket) return token_check_failure(socket.error());
  if (!secret_store_set("slack-bot-token", bot) || !secret_store_set("slack-app-token", app))
    return fail("KEYCHAIN_UNAVAILABLE", "Could not save to the system credential store", 500);
  if (identity->team.empty()) return identity->user;
  return fmt::format("{} · {}", identity->user, identity->team);
}

bool slack_channel_id_valid(std::string_view chat_id) {
  // all_of is true for an empty range, hence the separate test for empty text.
  return !chat_id.empty() && std::all_of(chat_id.begin(), chat_id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::expected<void, SendFailure> slack_send(AppCore&, std::string_view chat_id, const std::string& message) {
  auto token = secret_store_get("slack-bot-token");
  if (!token) return std::unexpected(send_no_credential("Slack bot token is not set"));
  if (!slack_channel_id_valid(chat_id)) return std::unexpected(send_refused("Invalid Slack channel id"));
  auto client = slack_http_client();
  if (!client) return std::unexpected(send_transient(client.error().message));
  HttpHeaders headers = bearer(*token);
  headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  const Json body{{"channel", chat_id}, {"text", message}, {"unfurl_links", false}, {"unfurl_media", false}};
  auto answer = http_send(*client, HttpRequest{.method = "POST",
                                               .url = fmt::format("{}/chat.postMessage", endpoint_url("slack")),
                                               .headers = std::move(headers),
                                               .body = json_dump(body),
                                               .timeout_ms = kSlackCallTimeoutMs});
  if (!answer) return std::unexpected(send_transient(answer.error().message));
  // A body that is not JSON becomes null, which leaves the HTTP status to decide the outcome
  // below.
  const Json value = json_parse(answer->body).value_or(Json());
  if (answer->status >= 200 && answer->status <= 299 && value.is_object() && value.value("ok", Json()) == Json(true))
    return {};
  const std::string code = json_raw_str_arg(value, "error").value_or("");
  // Tested ahead of the general failures so that a 429 stays transient and keeps its wait instead
  // of ending as refused.
  if (answer->status == 429 || code == "ratelimited") {
    std::optional<double> wait;
    if (auto header = answer->header("retry-after")) {
      double seconds = 0;
      // Reads a leading number without needing a terminator: "30" gives a wait of 30 seconds,
      // while a header starting with a letter, such as an HTTP date, leaves the wait unset.
      const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), seconds);
      if (error == std::errc()) wait = seconds;
    }
    return std::unexpected(send_transient(slack_error_text("ratelimited"), wait));
  }
  if (answer->status >= 500) return std::unexpected(send_transient(fmt::format("Slack send failed ({})", answer->status)));
  // No error code to explain it, for example a 404 with an HTML page: the text is "Slack send
  // failed (404)".
  if (code.empty()) return std::unexpected(send_refused(fmt::format("Slack send failed ({})", answer->status)));
  return std::unexpected(send_refused(slack_error_text(code)));
}

std::string slack_code_char(std::string_view ch) {
  if (ch == "&") return "&amp;";
  if (ch == "<") return "&lt;";
  if (ch == ">") return "&gt;";
  // Three backticks in a row come out separated, so they cannot match the closing fence.
  if (ch == "`") return "`\u200b";
  return std::string(ch);
}

std::string slack_user_name(std::string_view bot_token, std::string_view user_id) {
  SlackUserNames& cache = slack_user_names();
  {
    std::lock_guard hold(cache.mu);
    if (auto it = cache.names.find(user_id); it != cache.names.end()) return it->second;
  }
  std::optional<std::string> name;
  if (auto client = slack_http_client()) {
    auto answer = http_send(*client, HttpRequest{.url = fmt::format("{}/users.info?user={}", endpoint_url("slack"),
                                                                    url_encode(user_id)),
                                                 .headers = bearer(bot_token),
                                                 .timeout_ms = kSlackUsersInfoTimeoutMs});
    // Neither the status nor "ok" is examined: an answer without a user object simply yields no
    // name.
    if (answer) name = users_info_name(json_parse(answer->body).value_or(Json()));
  }
  std::string shown = name.value_or(std::string(user_id));
  std::lock_guard hold(cache.mu);
  // The lock was released during the request, so two threads may have asked for the same user.
  // emplace keeps the entry stored first.
  cache.names.emplace(std::string(user_id), shown);
  return shown;
}

void slack_user_names_clear() {
  SlackUserNames& cache = slack_user_names();
  // A lookup already under way can still add its name after this clear.
  std::lock_guard hold(cache.mu);
  cache.names.clear();
}
