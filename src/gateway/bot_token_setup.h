// Storing a platform's bot token after the platform itself has accepted it (where one bot token is how the
// platform is set up).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

inline constexpr std::size_t kBotTokenMaxBytes = 512;

// Checks the platform name and the trimmed token, checks the token online with the platform, stores it
// as "{platform}-bot-token" and answers the bot's username. A running bot keeps its old token until it
// starts again.
[[nodiscard]] Result<std::string> bot_set_token_async(std::string_view platform, std::string_view token);
