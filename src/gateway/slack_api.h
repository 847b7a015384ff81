// The Slack Web API: the one call every Slack request goes through, the two token checks, storing a
// checked pair of tokens, sending to a channel, and the names of Slack users.
//
// A Slack bot needs two tokens: the bot token for the Web API and the app-level token that opens Socket
// Mode connections. Both travel only in the Authorization header, never in an address.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "gateway/bot_adapter.h"
#include "platform/cancel.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"

inline constexpr std::string_view kSlackBotTokenPrefix = "xoxb-";
inline constexpr std::string_view kSlackAppTokenPrefix = "xapp-";
inline constexpr std::size_t kSlackTokenMaxBytes = 512;

// The Web API client with a 15-second connect time-out: one pool kept for the program's life, so that a call
// reuses a connection instead of a TLS handshake.
[[nodiscard]] Result<HttpClient> slack_http_client();

// The sentence for one of Slack's error codes ("invalid_auth", "missing_scope", ...).
std::string slack_error_text(std::string_view code);

// POST "{base}/{method}" with the JSON body and the bearer token: the whole answer when its `ok` is true
// (whatever the HTTP status), else a sentence for the answer's error code, the transport's error text,
// or the JSON reader's reason.
[[nodiscard]] std::expected<Json, std::string> slack_api_call(std::string_view token, std::string_view method,
                                                              const Json& body, const Cancel* cancel = nullptr);
// The same, failing with the transport's code (NETWORK_ERROR, TIMEOUT, CANCELLED) when Slack was not
// reached, NETWORK_ERROR when its answer is not JSON, and SLACK_ERROR when Slack answered `ok` false.
[[nodiscard]] Result<Json> slack_api_answer(std::string_view token, std::string_view method, const Json& body,
                                            const Cancel* cancel = nullptr);

struct SlackBotIdentity {
  std::string user_id;
  std::string user;
  std::string team;
};

// The bot token's prefix, then auth.test: the bot's user id, user name and team name.
// Both checks fail as slack_api_answer does; a token of the wrong kind is SLACK_ERROR.
[[nodiscard]] Result<SlackBotIdentity> slack_bot_token_check(std::string_view token, const Cancel* cancel = nullptr);
// The app-level token's prefix, then apps.connections.open: the Socket Mode address to connect to.
[[nodiscard]] Result<std::string> slack_app_token_check(std::string_view token, const Cancel* cancel = nullptr);

// The body of slack_set_tokens: checks both trimmed tokens with Slack, stores them, and answers
// "{user} · {team}" (the user alone when the team has no name).
[[nodiscard]] Result<std::string> slack_set_tokens_async(std::string_view bot_token, std::string_view app_token);

// True for a non-empty text of ASCII letters and digits.
bool slack_channel_id_valid(std::string_view chat_id);
// Characters of a message the gateway sends.
inline constexpr std::size_t kSlackMessageChars = 3900;
// Sends one message to the channel with chat.postMessage. A rate limit (HTTP 429, or "ratelimited")
// carries the wait of Slack's Retry-After header.
[[nodiscard]] std::expected<void, SendFailure> slack_send(AppCore& core, std::string_view chat_id,
                                                          const std::string& message);
// One character as it must be written inside a code block to be shown as itself: Slack applies no markup
// there, but "&", "<" and ">" are written as entities, and a zero-width space after each backtick keeps the
// text from closing the block.
std::string slack_code_char(std::string_view ch);

// The name shown for a Slack user: asked of users.info once per process and remembered; the user id
// itself when Slack gives no name (remembered too).
std::string slack_user_name(std::string_view bot_token, std::string_view user_id);
// Forgets every remembered name, as a new process would (tests start from it).
void slack_user_names_clear();
