// The chat bots' own tables: the allowed users, the known chats, and what keeps every message answered
// once through crashes and refusals: the inbox of received messages, which also remembers the platforms'
// recent message ids, and the outbox of replies not yet sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "storage/db.h"

struct AllowedUser {
  std::string platform;
  std::string user_id;
  std::string display;
  std::int64_t added_at = 0;
};

struct BotChat {
  std::string platform;
  std::string chat_id;
  std::string title;
  std::int64_t last_seen = 0;
};

// A received message that is kept until its answer is queued. `message` is the gateway's own record of
// it (JSON); `user_row` is the row of the conversation that holds its text, once one does.
struct InboxEntry {
  std::string event_id;
  std::string platform;
  std::string message;
  std::optional<std::int64_t> user_row;
  std::int64_t received_at = 0;
  bool operator==(const InboxEntry&) const = default;
};

// A reply kept until all of its parts are sent, or until it finally failed.
struct OutboxEntry {
  std::int64_t id = 0;
  std::string platform;
  std::string chat_id;
  std::vector<std::string> parts;
  std::int64_t next_part = 0;  // the first part not yet sent
  std::optional<std::string> session_id;  // the conversation it answers, when there is one
  std::optional<std::string> event_id;    // the received message it answers, when there is one
  std::int64_t created_at = 0;
  std::optional<std::string> task_id;  // the monitor's task of the run it answers, when there is one
  // How long the program has tried to send it so far, by its own steady clock: the outbox's bound counts
  // this, so that neither a change of the wall clock nor the time the program was closed uses it up.
  std::int64_t waited_ms = 0;
  bool operator==(const OutboxEntry&) const = default;
};

// added_at and last_seen default to the current time.
[[nodiscard]] Result<void> db_gateway_allow_upsert(Db& db, std::string_view platform, std::string_view user_id,
                                                   std::string_view display,
                                                   std::optional<std::int64_t> added_at = std::nullopt);
[[nodiscard]] Result<void> db_gateway_allow_upsert(DbGuard& conn, std::string_view platform, std::string_view user_id,
                                                   std::string_view display,
                                                   std::optional<std::int64_t> added_at = std::nullopt);
[[nodiscard]] Result<bool> db_gateway_allow_count(Db& db, std::string_view platform, std::string_view user_id);
// The number of the last change of the allowed users, in any database of the process: a list read while
// it stood at this number is still the list.
std::uint64_t db_gateway_allow_generation();
[[nodiscard]] Result<void> db_gateway_allow_delete(Db& db, std::string_view platform, std::string_view user_id);
[[nodiscard]] Result<std::vector<AllowedUser>> db_gateway_allow_list(Db& db,
                                                                     std::optional<std::string_view> platform);
[[nodiscard]] Result<void> db_gateway_chat_upsert(Db& db, std::string_view platform, std::string_view chat_id,
                                                  std::string_view title,
                                                  std::optional<std::int64_t> last_seen = std::nullopt);
// The same through a guard the caller holds, inside the caller's transaction.
[[nodiscard]] Result<void> db_gateway_chat_upsert(DbGuard& conn, std::string_view platform, std::string_view chat_id,
                                                  std::string_view title,
                                                  std::optional<std::int64_t> last_seen = std::nullopt);
[[nodiscard]] Result<bool> db_gateway_chat_count(Db& db, std::string_view platform, std::string_view chat_id);
[[nodiscard]] Result<std::vector<BotChat>> db_gateway_chats_list(Db& db);

// Keeps a received message. False when its id was kept already (the platform delivered it again); such
// a message is left alone, open or done. With `allowed_sender`, only a message of a user on the platform's
// allow list is kept (false for any other): the check and the write are one statement, the one write a
// platform waits for before it hears that the message arrived.
[[nodiscard]] Result<bool> db_gateway_inbox_add(Db& db, std::string_view event_id, std::string_view platform,
                                                std::string_view message, std::int64_t at,
                                                std::optional<std::string_view> allowed_sender = std::nullopt);
[[nodiscard]] Result<bool> db_gateway_inbox_add(DbGuard& conn, std::string_view event_id, std::string_view platform,
                                                std::string_view message, std::int64_t at,
                                                std::optional<std::string_view> allowed_sender = std::nullopt);
// Inside the transaction that stores the message's text in the session (as its newest user row): notes
// that row. A message answered again after a restart stored its text once before (`previous_row`); that
// row is taken away when nothing followed it, so that the conversation holds the text once.
[[nodiscard]] Result<void> db_gateway_inbox_stored(DbGuard& conn, std::string_view event_id,
                                                   std::string_view session_id,
                                                   std::optional<std::int64_t> previous_row);
// The message needs no more handling: its answer is queued, or it needed none.
[[nodiscard]] Result<void> db_gateway_inbox_done(DbGuard& conn, std::string_view event_id);
[[nodiscard]] Result<void> db_gateway_inbox_done(Db& db, std::string_view event_id);
// The platform's messages still to be answered, oldest first.
[[nodiscard]] Result<std::vector<InboxEntry>> db_gateway_inbox_open(Db& db, std::string_view platform);
// Forgets answered messages received before `before` (their ids no longer guard against a replay), and
// replies that finally failed before it.
[[nodiscard]] Result<void> db_gateway_prune(Db& db, std::int64_t before);

// Keeps a reply; its id. With an event id, the message it answers is done in the same write.
[[nodiscard]] Result<std::int64_t> db_gateway_outbox_add(Db& db, const OutboxEntry& entry);
// Notes that the parts before `next_part` are sent.
[[nodiscard]] Result<void> db_gateway_outbox_progress(Db& db, std::int64_t id, std::int64_t next_part);
// Notes how long the program has tried to send the reply so far.
[[nodiscard]] Result<void> db_gateway_outbox_waited(Db& db, std::int64_t id, std::int64_t waited_ms);
// The reply is over: a sent one is forgotten, a failed one is kept with its error.
[[nodiscard]] Result<void> db_gateway_outbox_sent(Db& db, std::int64_t id);
[[nodiscard]] Result<void> db_gateway_outbox_failed(Db& db, std::int64_t id, std::string_view error);
// The platform's replies still to send, oldest first.
[[nodiscard]] Result<std::vector<OutboxEntry>> db_gateway_outbox_pending(Db& db, std::string_view platform);
// The reply with that id while it is still to send; none once it was sent or failed.
[[nodiscard]] Result<std::optional<OutboxEntry>> db_gateway_outbox_get(Db& db, std::int64_t id);

OrderedJson allowed_user_json(const AllowedUser& user);
OrderedJson bot_chat_json(const BotChat& chat);
