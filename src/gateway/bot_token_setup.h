// Storing a platform's bot token after the platform itself has accepted it (where one bot token is how the
// platform is set up).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

inline constexpr std::size_t kBotTokenMaxBytes = 512;

// A failed token check as the user is told it. The platform's verdict on the token is INVALID_BOT_TOKEN;
// a check that never got a verdict (no network, a time-out, the platform out of order: the checks give
// these NETWORK_ERROR or TIMEOUT) is NETWORK_ERROR with its reason, so that a good token is not thrown away.
[[nodiscard]] std::unexpected<CommandError> token_check_failure(const CommandError& error);

// Checks the platform name and the trimmed token, checks the token online with the platform, stores it
// as "{platform}-bot-token" and answers the bot's username. A running bot keeps its old token until it
// starts again.
[[nodiscard]] Result<std::string> bot_set_token_async(std::string_view platform, std::string_view token);
