/*
 * Checks a Discord bot token and posts messages to channels through one kept HTTP client. Both
 * calls follow the same path: get the client, add the bot authorization header, send, then sort
 * the HTTP status into a result. No answer, a 429 and a 5xx count as passing trouble, while other
 * statuses outside 2xx count as a final refusal. The text is posted as given, so escaping and
 * keeping to the length limit belong before the send.
 */
#include "gateway/discord_rest.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "gateway/bot_lifecycle.h"
#include "platform/endpoints.h"
#include "platform/json_fields.h"
#include "storage/secret_store.h"

namespace {
constexpr long kDiscordTimeoutMs = 20'000;
constexpr long kDiscordConnectTimeoutMs = 15'000;

// One pool kept for the program's life, so that a message's send reuses a connection instead of a TLS
// handshake; each request sets its own time-out.
Result<HttpClient> discord_http_client() {
  return http_client_kept("discord", HttpClientConfig{.connect_timeout_ms = kDiscordConnectTimeoutMs});
}

HttpHeaders bot_auth(std::string_view token) { return {{"Authorization", fmt::format("Bot {}", token)}}; }

// The wait a 429 asks for, in seconds: the body's "retry_after" (a number with a fraction), else the
// Retry-After header.
std::optional<double> discord_retry_after(const HttpResponse& answer) {
  // A body that is not JSON becomes a null value, which fails the object test below and leaves the
  // header to decide.
  const Json body = json_parse(answer.body).value_or(Json());
  if (body.is_object()) {
    auto it = body.find("retry_after");
    // A whole number is accepted as well: 2 gives 2.0, 1.5 stays 1.5.
    if (it != body.end() && it->is_number()) return it->get<double>();
  }
  if (auto header = answer.header("retry-after")) {
    double seconds = 0;
    // The header may also hold an HTTP date. That begins with a letter, so the parse fails and no
    // wait is reported, while "2.5" gives 2.5.
    const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), seconds);
    if (error == std::errc()) return seconds;
  }
  return std::nullopt;
}
}  // namespace

Result<DiscordBotUser> discord_get_me(std::string_view token) {
  auto client = discord_http_client();
  if (!client) return std::unexpected(client.error());
  auto answer = http_send(*client, HttpRequest{.url = fmt::format("{}/users/@me", endpoint_url("discord")),
                                               .headers = bot_auth(token),
                                               .timeout_ms = kDiscordTimeoutMs});
  if (!answer) return std::unexpected(answer.error());
  // A server error or a rate limit says nothing of the token.
  if (answer->status >= 500 || answer->status == 429)
    return fail("NETWORK_ERROR", fmt::format("Discord is not answering now (HTTP {})", answer->status), 503);
  // With 429 and 5xx already handled, what remains outside 2xx, such as a 401, is put down to the
  // token.
  if (answer->status < 200 || answer->status > 299) return fail("INVALID_BOT_TOKEN", "Discord rejected the bot token", 400);
  auto body = json_parse(answer->body);
  if (!body) return fail("NETWORK_ERROR", "Discord answered with something that is not JSON", 502);
  return DiscordBotUser{json_str_arg(*body, "id"), json_str_arg(*body, "username")};
}

bool discord_channel_id_valid(std::string_view chat_id) {
  // The id becomes part of the request path, so "12/34" must fail here. Comparing with '0' and '9'
  // keeps the test independent of the locale.
  return std::all_of(chat_id.begin(), chat_id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<void, SendFailure> discord_send(AppCore&, std::string_view chat_id, const std::string& message) {
  // Read anew for each message, so a replaced token is used from the next send on.
  auto token = secret_store_get("discord-bot-token");
  if (!token) return std::unexpected(send_no_credential("Discord bot token is not set"));
  if (!discord_channel_id_valid(chat_id)) return std::unexpected(send_refused("Invalid Discord channel id"));
  auto client = discord_http_client();
  if (!client) return std::unexpected(send_transient(client.error().message));
  HttpHeaders headers = bot_auth(*token);
  headers.emplace_back("Content-Type", "application/json");
  // An empty "parse" list makes Discord show "@everyone" in the content as plain text without
  // pinging.
  const Json body{{"allowed_mentions", Json{{"parse", Json::array()}}}, {"content", message}};
  auto answer = http_send(*client, HttpRequest{.method = "POST",
                                               .url = fmt::format("{}/channels/{}/messages", endpoint_url("discord"), chat_id),
                                               .headers = std::move(headers),
                                               .body = json_dump(body),
                                               .timeout_ms = kDiscordTimeoutMs});
  if (!answer) return std::unexpected(send_transient(answer.error().message));
  if (answer->status >= 200 && answer->status <= 299) return {};
  std::string text = fmt::format("Discord send failed ({})", answer->status);
  // Must come before the final refusal, since 429 is itself a 4xx status and would otherwise never
  // be retried.
  if (answer->status == 429) return std::unexpected(send_transient(std::move(text), discord_retry_after(*answer)));
  if (answer->status >= 500) return std::unexpected(send_transient(std::move(text)));
  // Mostly 4xx answers such as 403 or 404, where sending the same request again would not help.
  return std::unexpected(send_refused(std::move(text)));
}

std::string discord_char_escape(std::string_view ch) {
  // Only single bytes are considered: a multi-byte UTF-8 character, or a longer text such as "**",
  // comes back unchanged.
  if (ch.size() == 1) {
    const char c = ch[0];
    // The four ranges together are the ASCII punctuation, so "*" becomes "\*" while letters,
    // digits, spaces and newlines pass through.
    if ((c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~'))
      return std::string("\\") + c;
  }
  return std::string(ch);
}
