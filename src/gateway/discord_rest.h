// The Discord REST calls of the gateway: the bot token check and sending to a channel.
#pragma once

#include <expected>
#include <string>
#include <string_view>

struct DiscordBotUser {
  std::string id;
  std::string username;
};

// GET "/users/@me" with "Bot {token}": the bot's id and name, or why the token is not usable.
[[nodiscard]] std::expected<DiscordBotUser, std::string> discord_get_me(std::string_view token);

// True for a text of ASCII digits only (the empty text included, as Discord then refuses it itself).
bool discord_channel_id_valid(std::string_view chat_id);
// Sends the text to the channel in chunks of 1900 characters, mentions notifying nobody.
[[nodiscard]] std::expected<void, std::string> discord_send(std::string_view chat_id, std::string_view text);
