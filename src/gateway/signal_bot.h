// The Signal bot: the user's own Signal account, linked as a device through signal-cli. The bot task keeps
// a daemon running for the linked account, turns the direct messages others send to it and the user's own
// "Note to Self" messages into chat messages, and restarts the daemon when it dies. Also the sending to
// Signal chats, the bot's own sent timestamps (so that its replies in Note to Self are never answered),
// and the link, finish and unlink commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "gateway/bot_adapter.h"
#include "gateway/bot_message.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/result.h"

inline constexpr std::size_t kSignalSentTimestampsKept = 200;

// The bot task started by gateway_start with the linked account.
void signal_bot_run(const AppCoreRef& core, std::string account, Cancel cancel, std::uint64_t generation);

// A "receive" notification as a chat message; none when it is skipped (another method, no envelope or
// sender, a group, no text, one of `own_sent` (the bot's own replies), a sync message to someone else).
std::optional<BotMessage> signal_notification_message(const Json& notification,
                                                      const std::vector<std::int64_t>& own_sent);

// Runs the bot for the linked account and sends through its daemon, 2000 characters a message. A wrong
// pairing code gets no answer: anyone who knows the number can write to it.
extern const BotAdapter kSignalAdapter;
// The send parameters for a chat id ("self", "+" and four or more digits, or a 36-character account id);
// none for any other id.
std::optional<Json> signal_send_params(std::string_view chat_id, std::string_view message);
// The newest 200 timestamps that "send" answered, oldest first.
std::vector<std::int64_t> signal_sent_timestamps();
void signal_sent_timestamp_add(std::int64_t timestamp);

// Bodies of the link commands.
[[nodiscard]] Result<std::string> signal_link_start_async(const AppCoreRef& core);
[[nodiscard]] Result<std::string> signal_link_finish_async(const AppCoreRef& core, std::string_view uri);
[[nodiscard]] Result<void> signal_unlink_async(const AppCoreRef& core);
// The body of signal_install: refused while the Signal bot runs or another installation runs; sends
// "signal-setup" events and answers the installed version.
[[nodiscard]] Result<std::string> signal_install_async(const AppCoreRef& core);
