// The inbox of received chat messages. A message of an allowed sender is kept here before its platform
// learns that it arrived (Slack's acknowledgement, Telegram's next offset, the mailbox cursor), and stays
// open until the reply that ends its handling is queued: after a crash the next start answers every open
// message once. Answered entries stay a week as the record of the platform message ids already taken, so
// that a message delivered twice (a resend, a replay after a reconnection) is answered once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "platform/cancel.h"
#include "gateway/chat_session.h"

// What became of a message at its arrival.
enum class InboxArrival {
  Kept,     // new, and kept: `inbox_id` is set
  Again,    // its id was taken already: it is not handled again
  Unkept,   // a sender who is not allowed: nothing of it is stored
  Held,     // another program holds the database longer than a platform waits: the message is held here
            // (`inbox_id` set) and gateway_inbox_keep_held keeps it before it is handled
  Refused,  // the inbox could not be written (a full disk, say). A platform that delivers the message again
            // must not hear that it arrived; any other platform's message is Held instead, and kept once
            // it can be. The user is told once, until a message is kept again.
};
// Keeps an arriving message, waiting only briefly for another program's lock on the database.
// `delivered_again`: the platform sends the message again when it does not hear that it arrived.
InboxArrival gateway_inbox_keep(AppCore& core, BotMessage& message, bool delivered_again);
// Keeps a message that arrived Held, waiting for the lock as long as it lasts and for room on the disk
// (the application ending ends the waits): Kept, or Again, Unkept or Refused as above; in the last three
// `inbox_id` is cleared and the message is no longer marked as in work.
InboxArrival gateway_inbox_keep_held(AppCore& core, BotMessage& message);
// For a platform that is told at once that a message arrived: a message of an allowed sender is written
// to the arrivals journal (arrival_journal.h) in one append, without waiting for the database. Journaled:
// marked as in work, `inbox_id` set, and gateway_inbox_keep_journaled comes next. Again: a copy of a
// message in work here. Stranger: a sender who is not allowed, whose text is stored nowhere. Unwritten: the
// journal could not be written (a full disk), or the database could not say who is allowed: the message
// goes through gateway_inbox_keep before the platform hears of it.
enum class JournalArrival { Journaled, Again, Stranger, Unwritten };
JournalArrival gateway_inbox_journal(AppCore& core, BotMessage& message);
// Keeps a journaled message in the inbox if the database takes it at once (Kept, or Again or Unkept as
// above); Held when it does not, and gateway_inbox_keep_held keeps it on its chat's turn. The journal's
// entry is settled once the inbox has the message or its handling ended.
InboxArrival gateway_inbox_keep_journaled(AppCore& core, BotMessage& message);

// The record of a message as the inbox keeps it, and back; none for a damaged record.
std::string bot_message_record(const BotMessage& message);
std::optional<BotMessage> bot_message_from_record(std::string_view record);

// A kept message still to answer, as a restart finds it: the message (with its inbox id) and the row of
// its text when an interrupted run had stored it.
struct InboxBacklog {
  BotMessage message;
  std::optional<std::int64_t> user_row;
};
// The platform's open messages that this process is not handling, oldest first, after the arrivals journal's
// entries that a previous program left were taken into the inbox. Forgets answered entries older than a week.
std::vector<InboxBacklog> gateway_inbox_backlog(AppCore& core, std::string_view platform);

// The message needs no more handling (its handling ended without a reply to queue).
void gateway_inbox_done(AppCore& core, const BotMessage& message);

// Closes the message's entry the moment its run is stopped, whoever stops it (a /stop in the chat, the
// window's Stop, the conversation deleted): a stopped request is never answered again after a restart, even
// one that comes before the run has wound down. The registration lasts as long as the value is kept.
[[nodiscard]] CancelRegistration gateway_inbox_close_on_stop(const AppCoreRef& core, const Cancel& run,
                                                             const BotMessage& message);

// Whether the message is being handled by this process (from its arrival to the end of its handling).
void gateway_inbox_handling(std::string_view inbox_id, bool handling);
