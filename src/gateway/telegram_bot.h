// The Telegram bot: the token check (getMe), the long-poll task that turns updates into chat messages,
// and the Bot API requests behind its adapter (typing, sending).
//
// The token is part of every request address, so any text that leaves this code (a status, a tool
// result, a schedule's note, a command error) passes through telegram_redact first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "gateway/bot_adapter.h"
#include "gateway/bot_message.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/result.h"

inline constexpr std::string_view kTelegramRejectedToken = "Telegram rejected the bot token";
inline constexpr std::string_view kTelegramConflict =
    "This bot is connected somewhere else (a webhook or another program). Stop it there first.";

// The text with every occurrence of the token replaced by "[bot token]".
std::string telegram_redact(std::string_view text, std::string_view token);
// "{base}/bot{token}/{method}".
std::string telegram_method_url(std::string_view token, std::string_view method);

// The bot's username (empty when Telegram gives none), or why the token is not usable, redacted: Telegram's
// refusal, or NETWORK_ERROR / TIMEOUT when Telegram was not reached or answered as out of order.
[[nodiscard]] Result<std::string> telegram_get_me(std::string_view token);

// The bot task started by gateway_start; runs until cancelled or a fatal answer.
void telegram_bot_run(const AppCoreRef& core, std::string token, Cancel cancel, std::uint64_t generation);

// One update as a chat message; none when it is skipped (no text, another bot, a group message that
// neither starts with "/" nor mentions the bot, missing ids).
std::optional<BotMessage> telegram_update_message(const Json& update, std::string_view bot_username);
// The wait after `failures` failed polls in a row: 2^failures seconds, at most 60.
std::int64_t telegram_backoff_seconds(std::uint32_t failures);

// Runs, sends (4000 characters a message) and shows typing for the gateway.
extern const BotAdapter kTelegramAdapter;
