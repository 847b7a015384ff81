// The Discord REST calls of the gateway: the bot token check and sending to a channel.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "gateway/bot_adapter.h"

struct DiscordBotUser {
  std::string id;
  std::string username;
};

// GET "/users/@me" with "Bot {token}": the bot's id and name, or why the token is not usable.
[[nodiscard]] Result<DiscordBotUser> discord_get_me(std::string_view token);

// True for a text of ASCII digits only (the empty text included, as Discord then refuses it itself).
bool discord_channel_id_valid(std::string_view chat_id);
// Characters of a message the gateway sends, with room to spare under Discord's 2,000.
inline constexpr std::size_t kDiscordMessageChars = 1900;
// Sends one message to the channel, mentions notifying nobody. A 429 carries the wait Discord asks for.
[[nodiscard]] std::expected<void, SendFailure> discord_send(AppCore& core, std::string_view chat_id,
                                                            const std::string& message);
// One character as Discord must be sent it to show it as itself: a backslash before punctuation, which
// would otherwise be read as markdown.
std::string discord_char_escape(std::string_view ch);
