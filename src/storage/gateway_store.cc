/*
 * Keeps the state of the chat bots in SQLite: who may write to them, which chats they have seen,
 * the messages that came in and the replies still to go out. An inbox entry starts as open, is
 * tied to the user message stored for it, and turns done, at the latest when a reply naming its
 * event is queued. An outbox entry starts as pending and is then either deleted once sent or kept
 * as failed until pruned. Overloads taking a Db lock it for their own call; those taking a DbGuard
 * run inside the caller's hold, so several steps can share one hold or transaction.
 */
#include "storage/gateway_store.h"

#include <atomic>

#include <fmt/format.h>

#include "platform/clock.h"

namespace {
// Both bot tables have rows of three texts and a time.
struct GatewayRow {
  // For an allowed user the id is user_id and the text is display; for a chat they are chat_id and
  // title.
  std::string platform, id, text;
  std::int64_t time = 0;
};

// Reads by position, so a SELECT used with it must list platform, id, text and time in that order.
// A NULL in one of the four fails the read.
Result<GatewayRow> gateway_row_read(Stmt& row) {
  GatewayRow r;
  r.platform = TRY(row.text(0));
  r.id = TRY(row.text(1));
  r.text = TRY(row.text(2));
  r.time = TRY(row.integer(3));
  return r;
}

// Upserts of the bot tables: the time is taken here, at the call.
Result<void> gateway_upsert(DbGuard& conn, std::string_view sql, std::string_view platform, std::string_view id,
                            std::string_view text, std::optional<std::int64_t> at) {
  // Only a missing time is replaced by the clock: an explicit 0 is stored as 0. The SQL passed in
  // has to number its parameters platform, id, text, time.
  auto stmt = TRY(Stmt::prepare(conn, sql));
  stmt.bind(1, platform).bind(2, id).bind(3, text).bind(4, at.value_or(now_ms()));
  return stmt.run();
}

// For callers that hold no guard yet; the lock is held until the upsert has run.
Result<void> gateway_upsert(Db& db, std::string_view sql, std::string_view platform, std::string_view id,
                            std::string_view text, std::optional<std::int64_t> at) {
  auto conn = TRY(db_lock(db));
  return gateway_upsert(conn, sql, platform, id, text, at);
}

// On a repeat both title and last_seen are overwritten, so the latest call wins even if its time
// is earlier: last_seen 100 followed by an upsert with 90 leaves 90.
constexpr std::string_view kChatUpsert =
    "INSERT INTO gateway_chats(platform, chat_id, title, last_seen) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(platform, chat_id) DO UPDATE SET title = excluded.title, last_seen = excluded.last_seen";

// COUNT yields one row even when nothing matches, so an absent pair reads as 0 and answers false
// rather than an error. The guard is declared before the statement, so the statement is destroyed
// first and returns to the connection's cache while the lock is still held.
Result<bool> gateway_count(Db& db, std::string_view sql, std::string_view platform, std::string_view id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, sql));
  stmt.bind(1, platform).bind(2, id);
  return TRY(row_integer(stmt)) > 0;
}

// Positions follow the SELECT in db_gateway_inbox_open. The user_row is optional because an entry
// is added without one and gets it in db_gateway_inbox_stored.
Result<InboxEntry> inbox_row_read(Stmt& row) {
  InboxEntry e;
  e.event_id = TRY(row.text(0));
  e.platform = TRY(row.text(1));
  e.message = TRY(row.text(2));
  e.user_row = TRY(row.opt_integer(3));
  e.received_at = TRY(row.integer(4));
  return e;
}

// The columns outbox_row_read takes, in its order.
constexpr std::string_view kOutboxColumns =
    "id, platform, chat_id, parts, next_part, session_id, event_id, created_at, task_id, waited_ms";

// A wrong storage class in a column fails the read, and with it the whole listing that called it.
// Only the content of parts is treated leniently.
Result<OutboxEntry> outbox_row_read(Stmt& row) {
  OutboxEntry e;
  e.id = TRY(row.integer(0));
  e.platform = TRY(row.text(1));
  e.chat_id = TRY(row.text(2));
  // Parts that are not a list of texts (a damaged row) leave nothing to send.
  const Json parts = json_parse(TRY(row.text(3))).value_or(Json());
  // Elements that are not strings are skipped: ["a", 5, "b"] gives the two parts "a" and "b".
  if (parts.is_array())
    for (const Json& part : parts)
      if (part.is_string()) e.parts.push_back(part.get<std::string>());
  e.next_part = TRY(row.integer(4));
  e.session_id = TRY(row.opt_text(5));
  e.event_id = TRY(row.opt_text(6));
  e.created_at = TRY(row.integer(7));
  e.task_id = TRY(row.opt_text(8));
  e.waited_ms = TRY(row.integer(9));
  return e;
}
}  // namespace

// On a repeat only the display changes and added_at keeps its first value, so a renamed user holds
// their place in the list: added at 100 as "A", then upserted at 200 as "B", the row reads "B"
// with 100.
constexpr std::string_view kAllowUpsert =
    "INSERT INTO gateway_allow(platform, user_id, display, added_at) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(platform, user_id) DO UPDATE SET display = excluded.display";

namespace {
// Counts attempts to change the allow list made through this process; it lives in memory and
// starts again at 1 with the next run.
std::atomic<std::uint64_t> g_allow_generation{1};
}  // namespace

// Needs no database lock. A caller that keeps a copy of the list should take the number before
// reading the list: taken afterwards, a change from 5 to 6 in between would label the old list as
// 6 and go unnoticed.
std::uint64_t db_gateway_allow_generation() { return g_allow_generation.load(); }

Result<void> db_gateway_allow_upsert(Db& db, std::string_view platform, std::string_view user_id,
                                     std::string_view display, std::optional<std::int64_t> added_at) {
  auto conn = TRY(db_lock(db));
  return db_gateway_allow_upsert(conn, platform, user_id, display, added_at);
}

Result<void> db_gateway_allow_upsert(DbGuard& conn, std::string_view platform, std::string_view user_id,
                                     std::string_view display, std::optional<std::int64_t> added_at) {
  // The result is kept rather than passed through TRY, so the generation also moves when the write
  // fails. That costs a reader at most one needless reload.
  auto done = gateway_upsert(conn, kAllowUpsert, platform, user_id, display, added_at);
  ++g_allow_generation;  // while the lock is held: whoever reads the list again reads it after this change
  return done;
}

Result<bool> db_gateway_allow_count(Db& db, std::string_view platform, std::string_view user_id) {
  return gateway_count(db, "SELECT COUNT(*) FROM gateway_allow WHERE platform = ?1 AND user_id = ?2",
                       platform, user_id);
}

// Removing a user who is not on the list succeeds and still moves the generation, which is raised
// before the guard is released.
Result<void> db_gateway_allow_delete(Db& db, std::string_view platform, std::string_view user_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "DELETE FROM gateway_allow WHERE platform = ?1 AND user_id = ?2"));
  stmt.bind(1, platform).bind(2, user_id);
  auto done = stmt.run();
  ++g_allow_generation;
  return done;
}

Result<std::vector<AllowedUser>> db_gateway_allow_list(Db& db, std::optional<std::string_view> platform) {
  auto conn = TRY(db_lock(db));
  // A missing platform is bound as NULL, which makes the first half of the condition true and
  // lists the users of all platforms with one statement text.
  auto stmt = TRY(Stmt::prepare(conn,
                                "SELECT platform, user_id, display, added_at FROM gateway_allow "
                                "WHERE (?1 IS NULL OR platform = ?1) ORDER BY added_at"));
  stmt.bind(1, platform);
  std::vector<AllowedUser> out;
  for (GatewayRow& r : TRY(rows_collect(stmt, &gateway_row_read)))
    out.push_back({std::move(r.platform), std::move(r.id), std::move(r.text), r.time});
  return out;
}

Result<void> db_gateway_chat_upsert(Db& db, std::string_view platform, std::string_view chat_id,
                                    std::string_view title, std::optional<std::int64_t> last_seen) {
  return gateway_upsert(db, kChatUpsert, platform, chat_id, title, last_seen);
}

Result<void> db_gateway_chat_upsert(DbGuard& conn, std::string_view platform, std::string_view chat_id,
                                    std::string_view title, std::optional<std::int64_t> last_seen) {
  return gateway_upsert(conn, kChatUpsert, platform, chat_id, title, last_seen);
}

Result<bool> db_gateway_chat_count(Db& db, std::string_view platform, std::string_view chat_id) {
  return gateway_count(db, "SELECT COUNT(*) FROM gateway_chats WHERE platform = ?1 AND chat_id = ?2",
                       platform, chat_id);
}

// The most recently seen chat comes first.
Result<std::vector<BotChat>> db_gateway_chats_list(Db& db) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, "SELECT platform, chat_id, title, last_seen FROM gateway_chats ORDER BY last_seen DESC"));
  std::vector<BotChat> out;
  for (GatewayRow& r : TRY(rows_collect(stmt, &gateway_row_read)))
    out.push_back({std::move(r.platform), std::move(r.id), std::move(r.text), r.time});
  return out;
}

Result<bool> db_gateway_inbox_add(Db& db, std::string_view event_id, std::string_view platform,
                                  std::string_view message, std::int64_t at,
                                  std::optional<std::string_view> allowed_sender) {
  auto conn = TRY(db_lock(db));
  return db_gateway_inbox_add(conn, event_id, platform, message, at, allowed_sender);
}

// Answers true only when a new row went in. False covers two cases the caller can't tell apart:
// the entry clashes with one already stored, or allowed_sender is given and is not on the
// platform's allow list. Without a sender the list is not consulted. Check and insert are one
// statement, so the list can't change between them.
Result<bool> db_gateway_inbox_add(DbGuard& conn, std::string_view event_id, std::string_view platform,
                                  std::string_view message, std::int64_t at,
                                  std::optional<std::string_view> allowed_sender) {
  auto stmt = TRY(Stmt::prepare(conn,
                                "INSERT OR IGNORE INTO gateway_inbox(event_id, platform, message, state, received_at, "
                                "updated_at) SELECT ?1, ?2, ?3, 'open', ?4, ?4 WHERE ?5 IS NULL OR EXISTS "
                                "(SELECT 1 FROM gateway_allow WHERE platform = ?2 AND user_id = ?5)"));
  stmt.bind(1, event_id).bind(2, platform).bind(3, message).bind(4, at).bind(5, allowed_sender);
  TRY(stmt.run());
  // Read under the same guard right after the insert, before another statement can replace the
  // count.
  return db_changes(conn) > 0;
}

// The caller must have stored the user message already and still hold the same guard: the row is
// found as the session's newest user message, so another one slipping in between would be taken
// instead. Nothing here opens a transaction; a caller that needs the message and these updates to
// stand or fall together has to begin one.
Result<void> db_gateway_inbox_stored(DbGuard& conn, std::string_view event_id, std::string_view session_id,
                                    std::optional<std::int64_t> previous_row) {
  auto newest = TRY(Stmt::prepare(conn, "SELECT COALESCE(MAX(id), 0) FROM messages WHERE session_id = ?1 AND role = 'user'"));
  newest.bind(1, session_id);
  const std::int64_t row = TRY(row_integer(newest));
  // The entry names its new row before the old one goes: a user row's deletion takes the entries that name it.
  auto note = TRY(Stmt::prepare(conn, "UPDATE gateway_inbox SET user_row = ?2, updated_at = ?3 WHERE event_id = ?1"));
  note.bind(1, event_id).bind(2, row).bind(3, now_ms());
  TRY(note.run());
  // When the ids are equal no newer user message exists, and deleting the previous row would
  // remove the very one the entry names.
  if (previous_row && *previous_row < row) {
    // The old message goes only if nothing followed it in the session before the new one. With
    // previous row 10 and new row 14, it is deleted when the session has no message 11 to 13; an
    // assistant answer at 12 keeps it.
    auto drop = TRY(Stmt::prepare(conn,
                                  "DELETE FROM messages WHERE id = ?1 AND session_id = ?2 AND role = 'user' AND NOT EXISTS "
                                  "(SELECT 1 FROM messages WHERE session_id = ?2 AND id > ?1 AND id < ?3)"));
    drop.bind(1, *previous_row).bind(2, session_id).bind(3, row);
    TRY(drop.run());
  }
  return {};
}

// The state condition makes a second call a no-op that leaves updated_at at the first completion.
// An unknown event also succeeds without a change.
Result<void> db_gateway_inbox_done(DbGuard& conn, std::string_view event_id) {
  auto stmt = TRY(Stmt::prepare(
      conn, "UPDATE gateway_inbox SET state = 'done', updated_at = ?2 WHERE event_id = ?1 AND state != 'done'"));
  stmt.bind(1, event_id).bind(2, now_ms());
  return stmt.run();
}

Result<void> db_gateway_inbox_done(Db& db, std::string_view event_id) {
  auto conn = TRY(db_lock(db));
  return db_gateway_inbox_done(conn, event_id);
}

// Entries received in the same millisecond fall back to rowid, which keeps the order of the result
// fixed.
Result<std::vector<InboxEntry>> db_gateway_inbox_open(Db& db, std::string_view platform) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn,
                                "SELECT event_id, platform, message, user_row, received_at FROM gateway_inbox "
                                "WHERE platform = ?1 AND state = 'open' ORDER BY received_at, rowid"));
  stmt.bind(1, platform);
  return rows_collect(stmt, &inbox_row_read);
}

// Open inbox entries and pending replies stay whatever their age. Inbox rows are judged by arrival
// and outbox rows by their last update: with before = 1000, a done entry received at 999 goes even
// if it was finished at 1500, while one received at 1000 stays. The deletes are separate commits,
// so the first holds if the second fails. Once its row is gone, an event id no longer counts as a
// duplicate in db_gateway_inbox_add.
Result<void> db_gateway_prune(Db& db, std::int64_t before) {
  auto conn = TRY(db_lock(db));
  auto inbox = TRY(Stmt::prepare(conn, "DELETE FROM gateway_inbox WHERE state = 'done' AND received_at < ?1"));
  inbox.bind(1, before);
  TRY(inbox.run());
  auto outbox = TRY(Stmt::prepare(conn, "DELETE FROM gateway_outbox WHERE state = 'failed' AND updated_at < ?1"));
  outbox.bind(1, before);
  return outbox.run();
}

// The id in the passed entry is ignored; the one SQLite assigned is returned.
Result<std::int64_t> db_gateway_outbox_add(Db& db, const OutboxEntry& e) {
  Json parts = Json::array();
  for (const std::string& part : e.parts) parts.push_back(part);
  auto conn = TRY(db_lock(db));
  // Queuing the reply and closing its inbox entry commit together. Otherwise a crash between them
  // could leave the message open with its answer already queued, to be answered twice. An early
  // error return rolls both back.
  DbTransaction transaction = TRY(DbTransaction::begin(conn));
  auto stmt = TRY(Stmt::prepare(conn,
                                "INSERT INTO gateway_outbox(platform, chat_id, parts, next_part, state, session_id, "
                                "event_id, created_at, updated_at, task_id, waited_ms) "
                                "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6, ?7, ?7, ?8, ?9)"));
  stmt.bind(1, e.platform).bind(2, e.chat_id).bind(3, json_dump(parts)).bind(4, e.next_part);
  stmt.bind(5, e.session_id).bind(6, e.event_id).bind(7, e.created_at).bind(8, e.task_id).bind(9, e.waited_ms);
  TRY(stmt.run());
  const std::int64_t id = db_last_insert_rowid(conn);
  // Uses the overload taking the guard, because the lock is already held here and the update must
  // belong to this transaction.
  if (e.event_id) TRY(db_gateway_inbox_done(conn, *e.event_id));
  TRY(transaction.commit());
  return id;
}

// Stores the position itself, not an increment, so repeating a call with the same value does no
// harm.
Result<void> db_gateway_outbox_progress(Db& db, std::int64_t id, std::int64_t next_part) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "UPDATE gateway_outbox SET next_part = ?2, updated_at = ?3 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, next_part).bind(3, now_ms());
  return stmt.run();
}

// Takes the new total, not an amount to add, and leaves updated_at alone.
Result<void> db_gateway_outbox_waited(Db& db, std::int64_t id, std::int64_t waited_ms) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "UPDATE gateway_outbox SET waited_ms = ?2 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, waited_ms);
  return stmt.run();
}

// A sent reply leaves no row behind, so there is no sent state for other queries to exclude.
Result<void> db_gateway_outbox_sent(Db& db, std::int64_t id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "DELETE FROM gateway_outbox WHERE id = ?1"));
  stmt.bind(1, id);
  return stmt.run();
}

// The row drops out of db_gateway_outbox_pending and db_gateway_outbox_get at once but stays with
// its error. The updated_at set here is the time db_gateway_prune compares.
Result<void> db_gateway_outbox_failed(Db& db, std::int64_t id, std::string_view error) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, "UPDATE gateway_outbox SET state = 'failed', error = ?2, updated_at = ?3 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, error).bind(3, now_ms());
  return stmt.run();
}

Result<std::vector<OutboxEntry>> db_gateway_outbox_pending(Db& db, std::string_view platform) {
  auto conn = TRY(db_lock(db));
  // Only the constant column list is formatted into the SQL; values are bound. The text is
  // therefore the same on each call and the kept statement can be reused.
  auto stmt = TRY(Stmt::prepare(conn, fmt::format("SELECT {} FROM gateway_outbox WHERE platform = ?1 AND state = "
                                                  "'pending' ORDER BY id",
                                                  kOutboxColumns)));
  stmt.bind(1, platform);
  return rows_collect(stmt, &outbox_row_read);
}

// Gives none for an id that is unknown, already sent or marked failed.
Result<std::optional<OutboxEntry>> db_gateway_outbox_get(Db& db, std::int64_t id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, fmt::format("SELECT {} FROM gateway_outbox WHERE id = ?1 AND state = 'pending'", kOutboxColumns)));
  stmt.bind(1, id);
  return row_first(stmt, &outbox_row_read);
}

// The keys are camelCase, unlike the columns, and are what readers of the JSON depend on.
OrderedJson allowed_user_json(const AllowedUser& u) {
  OrderedJson j = OrderedJson::object();
  j["platform"] = u.platform;
  j["userId"] = u.user_id;
  j["display"] = u.display;
  j["addedAt"] = u.added_at;
  return j;
}

OrderedJson bot_chat_json(const BotChat& c) {
  OrderedJson j = OrderedJson::object();
  j["platform"] = c.platform;
  j["chatId"] = c.chat_id;
  j["title"] = c.title;
  j["lastSeen"] = c.last_seen;
  return j;
}
