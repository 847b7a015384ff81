// The common handling of one chat message, the same for every platform: pairing, the allowed-user check,
// chat commands, the chat's session, the busy check, the credit charge, the run and the reply.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "gateway/chat_session.h"
#include "storage/db.h"

inline constexpr std::string_view kPairedReply = "Paired. You can talk to Corvane here now. Send /help for commands.";
inline constexpr std::string_view kPairingRefusedReply =
    "That pairing code is not valid. Get a new one in Corvane > Bots.";
inline constexpr std::string_view kBusyReply = "Still working on the previous message. Send /stop to cancel it.";

// What an adapter hears of one message's progress, so that it acknowledges to its platform only what is
// safe: both are optional.
struct BotMessageHooks {
  // A write that joins the transaction storing the user's message (a record that this message is in).
  std::function<void(DbGuard& conn)> with_message;
  // Called once, when the message is settled: its user message is on the disk, or its handling ended
  // without storing one (a command answered, a stranger ignored, a busy chat told to wait).
  std::function<void()> settled;
  // Called once by gateway_message_spawn on the caller's thread, before the message is queued: it is in the
  // inbox now (or is a copy, or a stranger's, which is not kept), so the platform may hear that it arrived.
  std::function<void()> arrived;
  // Called once by gateway_message_spawn on the caller's thread, instead of `arrived`, when the message
  // could not be kept (a full disk, say): the platform must not hear that it arrived, so that it delivers
  // it again. The message is not handled then. A platform that never delivers a message again gives
  // none, and its message is handled from memory.
  std::function<void()> unkept;
};

// Keeps the message in the inbox (a message whose id was taken already is dropped, and a kept one is
// settled at once), then queues it behind the earlier ones of its chat and returns. The messages of one chat are
// taken in the order they were handed over, each up to the start of its run; the messages waiting behind
// one whose run is about to begin are taken up in its turn (one user turn, one reply), and only a message
// that comes while the chat's run goes on finds the chat busy. The runs go on on tasks of their own.
void gateway_message_spawn(const AppCoreRef& core, BotMessage message);
// The same, with a step run in the chat's turn before the handling (a platform naming the sender, say).
void gateway_message_spawn(const AppCoreRef& core, BotMessage message, std::function<void(BotMessage&)> prepare,
                           BotMessageHooks hooks = {});
// For a platform that must hear at once that a message arrived (Slack waits three seconds): the message of
// an allowed sender is written to the arrivals journal (one append) and `arrived` runs at once; then it is
// kept in the inbox, or on its chat's turn while the database cannot take it, and handled as above. A
// stranger's message, or one the journal cannot take (a full disk), goes the way of gateway_message_spawn.
void gateway_message_spawn_journaled(const AppCoreRef& core, BotMessage message,
                                     std::function<void(BotMessage&)> prepare, BotMessageHooks hooks);
// Holds the taking up of a platform's chat messages while its adapter hands over messages that came
// together (one answer of the platform, one pass over the mailbox, the backlog a restart left): each chat's
// messages among them are all queued before the first is taken up, so that they are answered in one turn
// rather than the later ones finding the chat busy. Other platforms' chats go on meanwhile.
class GatewayBatch {
 public:
  GatewayBatch(AppCoreRef core, std::string platform);
  ~GatewayBatch();
  GatewayBatch(const GatewayBatch&) = delete;
  GatewayBatch& operator=(const GatewayBatch&) = delete;

 private:
  AppCoreRef core_;
  std::string platform_;
};

// The whole handling of one message, run included, on the caller's thread; everything it has to say goes
// to the chat.
void gateway_message_handle(const AppCoreRef& core, const BotMessage& message);
// Message handlers spawned and not yet finished (the harness waits for them before it exits).
int gateway_messages_pending();

// Takes up, after a restart or a reconnection, what the platform's earlier runs left: the replies still to
// send, and the kept messages still to answer (each once, before any new message of its chat).
void gateway_backlog_resume(const AppCoreRef& core, std::string_view platform);
// Sends "gateway-paired" {platform, user}.
void emit_gateway_paired(AppCore& core, const BotMessage& message);
