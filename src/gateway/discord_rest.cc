#include "gateway/discord_rest.h"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/bot_lifecycle.h"
#include "gateway/gateway_send.h"
#include "platform/endpoints.h"
#include "platform/json_fields.h"
#include "storage/secret_store.h"

namespace {
constexpr long kDiscordTimeoutMs = 20'000;
constexpr std::size_t kDiscordChunkChars = 1900;

HttpHeaders bot_auth(std::string_view token) { return {{"Authorization", fmt::format("Bot {}", token)}}; }
}  // namespace

std::expected<DiscordBotUser, std::string> discord_get_me(std::string_view token) {
  auto client = discord_http_client();
  if (!client) return std::unexpected(client.error().message);
  auto answer = http_send(*client, HttpRequest{.url = fmt::format("{}/users/@me", endpoint_url("discord")),
                                               .headers = bot_auth(token),
                                               .timeout_ms = kDiscordTimeoutMs});
  if (!answer) return std::unexpected(answer.error().message);
  if (answer->status < 200 || answer->status > 299) return std::unexpected("Discord rejected the bot token");
  auto body = json_parse(answer->body);
  if (!body) return std::unexpected("Discord answered with something that is not JSON");
  return DiscordBotUser{json_str_arg(*body, "id"), json_str_arg(*body, "username")};
}

bool discord_channel_id_valid(std::string_view chat_id) {
  return std::all_of(chat_id.begin(), chat_id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<void, std::string> discord_send(std::string_view chat_id, std::string_view text) {
  auto token = secret_store_get("discord-bot-token");
  if (!token) return std::unexpected("Discord bot token is not set");
  if (!discord_channel_id_valid(chat_id)) return std::unexpected("Invalid Discord channel id");
  auto client = discord_http_client();
  if (!client) return std::unexpected(client.error().message);
  const std::string url = fmt::format("{}/channels/{}/messages", endpoint_url("discord"), chat_id);
  for (const std::string& chunk : text_split_chunks(text, kDiscordChunkChars)) {
    HttpHeaders headers = bot_auth(*token);
    headers.emplace_back("Content-Type", "application/json");
    const Json body{{"allowed_mentions", Json{{"parse", Json::array()}}}, {"content", chunk}};
    auto answer = http_send(*client, HttpRequest{.method = "POST", .url = url, .headers = std::move(headers),
                                                 .body = json_dump(body), .timeout_ms = kDiscordTimeoutMs});
    if (!answer) return std::unexpected(answer.error().message);
    if (answer->status < 200 || answer->status > 299)
      return std::unexpected(fmt::format("Discord send failed ({})", answer->status));
  }
  return {};
}
