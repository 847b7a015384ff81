// The common handling of one chat message, the same for every platform: pairing, the allowed-user check,
// chat commands, the chat's session, the busy check, the credit charge, the run and the reply.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "platform/result.h"
#include "storage/app_config.h"
#include "storage/sessions_store.h"

// What every platform adapter hands to the common handler; all texts are the handler's own copies.
struct BotMessage {
  std::string platform;
  std::string chat_id;
  std::string chat_title;
  std::string user_id;
  std::string user_name;
  std::string text;
  std::string message_id;  // empty when the platform gives none
  bool is_direct = false;  // a one-to-one chat with the bot
  bool operator==(const BotMessage&) const = default;
};

inline constexpr std::string_view kPairedReply = "Paired. You can talk to Corvane here now. Send /help for commands.";
inline constexpr std::string_view kPairingRefusedReply =
    "That pairing code is not valid. Get a new one in Corvane > Bots.";
inline constexpr std::string_view kBusyReply = "Still working on the previous message. Send /stop to cancel it.";

// "agent:main:{platform}:{dm|group}:{chat id}": a bot session's origin key and the key of a chat's approvals.
std::string origin_key_format(std::string_view platform, bool is_direct, std::string_view chat_id);
// "{platform}:{chat}:{message}", or "{platform}:sha256:{hex}" of that text when it is over 200 bytes.
std::string bot_event_id(const BotMessage& message);

// What an adapter hears of one message's progress, so that it acknowledges to its platform only what is
// safe: both are optional.
struct BotMessageHooks {
  // A write that joins the transaction storing the user's message (a record that this message is in).
  std::function<void(DbGuard& conn)> with_message;
  // Called once, when the message is settled: its user message is on the disk, or its handling ended
  // without storing one (a command answered, a stranger ignored, a busy chat told to wait).
  std::function<void()> settled;
};

// Queues the message behind the earlier ones of its chat and returns at once. The messages of one chat are
// taken in the order they were handed over, each up to the start of its run, so that the oldest of a
// backlog is the one that runs and the later ones find the chat busy; the runs go on on tasks of their own.
void gateway_message_spawn(const AppCoreRef& core, BotMessage message);
// The same, with a step run in the chat's turn before the handling (a platform naming the sender, say).
void gateway_message_spawn(const AppCoreRef& core, BotMessage message, std::function<void(BotMessage&)> prepare,
                           BotMessageHooks hooks = {});
// The whole handling of one message, run included, on the caller's thread; everything it has to say goes
// to the chat.
void gateway_message_handle(const AppCoreRef& core, const BotMessage& message);
// Message handlers spawned and not yet finished (the harness waits for them before it exits).
int gateway_messages_pending();

// The chat's newest session, or a new one made from the platform's bot settings when `force_new` is set
// or the chat has none.
[[nodiscard]] Result<Session> bot_session_resolve(AppCore& core, const BotMessage& message, const AppConfig& config,
                                                  bool force_new);
// One reply to the message's chat; waits for the send and ignores its result.
void gateway_send_await(AppCore& core, const BotMessage& message, std::string_view text);
// Sends "gateway-paired" {platform, user}.
void emit_gateway_paired(AppCore& core, const BotMessage& message);
