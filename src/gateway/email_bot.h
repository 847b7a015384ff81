// The e-mail bot: the task that keeps one IMAP connection to the mailbox's INBOX, looks for new mail by
// UID every 20 seconds, fetches each new message without marking it read and screens it; the handling
// of one fetched message (hand it to the common handler, report it, or drop it); and the reply sent to an
// e-mail chat.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "gateway/bot_adapter.h"
#include "mail/email_reply.h"
#include "mail/mail_screening.h"
#include "platform/cancel.h"

inline constexpr std::string_view kEmailPasswordNotSet = "Email password is not set";

// The pauses of the bot: between polls, and the back-off after a failure (a test seam; 20 s, 2 s, 120 s).
struct EmailBotTimings {
  std::chrono::milliseconds poll_interval{20'000};
  std::int64_t first_backoff_s = 2;
  std::int64_t max_backoff_s = 120;
  std::chrono::milliseconds backoff_unit{1'000};
};
EmailBotTimings& email_bot_timings();

// The bot task started by gateway_start with the stored mailbox password.
void email_bot_run(const AppCoreRef& core, std::string password, Cancel cancel, std::uint64_t generation);
// The next back-off after a pause of `seconds`: twice as long, at most 120.
std::int64_t email_backoff_next(std::int64_t seconds);

// Publishes {platform "email", running, username the mailbox address, error}.
void email_status_publish(AppCore& core, bool running, std::optional<std::string> address,
                          std::optional<std::string> error);
// The sentence shown for an unverified mail from an allowed sender or a pairing request.
std::string email_unverified_text(std::string_view from);
// Screens one fetched message of the mailbox `server` (validated) and hands it on, reports it, or drops
// it; does not wait for the agent. False when it was to be handed on but could not be kept (a full disk):
// the mailbox's position must not pass it, so that it is read again.
bool email_message_handle(const AppCoreRef& core, std::string_view message, std::uint64_t uid,
                          const EmailServerConfig& server);

// The thread a reply to `address` goes under: that sender's latest accepted mail, kept on the disk so that
// what is answered after a restart is threaded as well. Remembering keeps the latest hundred senders.
void email_thread_remember(AppCore& core, const std::string& address, const EmailThreadRef& ref);
std::optional<EmailThreadRef> email_thread_of(AppCore& core, const std::string& address);

// The reply to an e-mail chat: checks, composes, threads and sends one mail; the error is a sentence.
[[nodiscard]] std::expected<void, std::string> email_reply_send(AppCore& core, std::string_view chat_id,
                                                                std::string_view text);

// Runs the bot on the mailbox and replies by mail, a whole text in one mail. A wrong pairing code gets no
// answer: anyone can write to the address.
extern const BotAdapter kEmailAdapter;
