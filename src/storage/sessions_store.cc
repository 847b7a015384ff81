/*
 * Reads and writes sessions and their messages in SQLite, searches the messages by full text, and
 * turns the records into JSON. A call given a Db usually locks the connection, prepares its
 * statements, binds values and reads the rows by column position, so a column list and its row
 * reader must change together. The DbGuard overloads let a caller join several writes in its own
 * transaction. Beside this, a process-wide table keyed by connection notes deleted message rows: a
 * temporary trigger fills it once the connection is watched, and a reader takes its session's
 * entry to learn whether the rows it keeps still hold.
 */
#include "storage/sessions_store.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/text.h"

// One list serves the SELECTs and the INSERT, so its order fixes both the column numbers in
// session_from_row and the placeholders ?1 to ?12 in db_session_insert. A new column goes at the
// end and needs a change in both.
const char* const kSessionColumns =
    "id, title, engine, model, workdir, origin, origin_key, external_id, permission_mode, created_at, "
    "updated_at, agent_id";

namespace {
// message_from_row reads these by position, 0 to 6.
constexpr std::string_view kMessageColumns = "id, session_id, role, content, payload, created_at, agent_id";

// The index's rowid is the message id, which leads from a hit to its message and on to the
// session's title. snippet takes column 0, puts brackets round the matches and keeps at most 16
// tokens, with an ellipsis where text is cut. A better match has a lower rank, so ascending order
// puts the best first.
constexpr std::string_view kSearchSql =
    "SELECT m.session_id, s.title, m.role, snippet(messages_fts, 0, '[', ']', ' … ', 16), m.created_at\n"
    "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid JOIN sessions s ON s.id = m.session_id\n"
    "WHERE messages_fts MATCH ?1 ORDER BY rank LIMIT ?2";

// Needs a row selected with kSessionColumns. The first column that cannot be read as asked ends
// the conversion with an error, so no half-filled session comes back.
Result<Session> session_from_row(Stmt& row) {
  Session s;
  s.id = TRY(row.text(0));
  s.title = TRY(row.text(1));
  s.engine = TRY(row.text(2));
  s.model = TRY(row.opt_text(3));
  s.workdir = TRY(row.opt_text(4));
  s.origin = TRY(row.text(5));
  s.origin_key = TRY(row.opt_text(6));
  s.external_id = TRY(row.opt_text(7));
  s.permission_mode = TRY(row.text(8));
  s.created_at = TRY(row.integer(9));
  s.updated_at = TRY(row.integer(10));
  s.agent_id = TRY(row.opt_text(11));
  return s;
}

// A stored payload that is missing or not JSON reads as no payload.
std::optional<Json> payload_from_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return json_parse(*text);
}

Result<StoredMessage> message_from_row(Stmt& row) {
  StoredMessage m;
  m.id = TRY(row.integer(0));
  m.session_id = TRY(row.text(1));
  m.role = TRY(row.text(2));
  m.content = TRY(row.text(3));
  // A column of the wrong storage class still fails the row here; payload_from_text is lenient
  // about the text alone.
  m.payload = payload_from_text(TRY(row.opt_text(4)));
  m.created_at = TRY(row.integer(5));
  m.agent_id = TRY(row.opt_text(6));
  return m;
}

// The column numbers follow the select list of kSearchSql.
Result<MessageSearchHit> message_search_hit_from_row(Stmt& row) {
  MessageSearchHit hit;
  hit.session_id = TRY(row.text(0));
  hit.session_title = TRY(row.text(1));
  hit.role = TRY(row.text(2));
  hit.snippet = TRY(row.text(3));
  hit.created_at = TRY(row.integer(4));
  return hit;
}

// Shared by the lookups with one text key, which must be ?1 in the statement. No matching row
// gives an absent value, so an unknown key is a success and not an error.
Result<std::optional<Session>> session_query_one(Db& db, std::string_view sql, std::string_view key) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, sql));
  stmt.bind(1, key);
  return row_first(stmt, &session_from_row);
}
}  // namespace

Result<std::optional<Session>> db_session_get(Db& db, std::string_view id) {
  // The formatted text is a temporary that lives until the call returns, long enough for the
  // string_view that receives it.
  return session_query_one(db, fmt::format("SELECT {} FROM sessions WHERE id = ?1", kSessionColumns), id);
}

// Several sessions may carry the same key, and the one updated last wins: with updates at 30 and
// 20, the session at 30 is returned.
Result<std::optional<Session>> db_session_by_origin_key(Db& db, std::string_view origin_key) {
  return session_query_one(
      db,
      fmt::format("SELECT {} FROM sessions WHERE origin_key = ?1 ORDER BY updated_at DESC LIMIT 1",
                  kSessionColumns),
      origin_key);
}

// Sessions with equal updated_at come in no fixed order. SQLite reads a negative limit as no
// limit.
Result<std::vector<Session>> db_sessions_list(Db& db, std::int64_t limit) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, fmt::format("SELECT {} FROM sessions ORDER BY updated_at DESC LIMIT ?1", kSessionColumns)));
  stmt.bind(1, limit);
  return rows_collect(stmt, &session_from_row);
}

Result<void> db_session_insert(Db& db, const Session& s) {
  auto conn = TRY(db_lock(db));
  return db_session_insert(conn, s);
}

// Fails when the id is already stored and leaves the earlier row as it was. Both times are written
// as given; nothing is stamped here.
Result<void> db_session_insert(DbGuard& conn, const Session& s) {
  auto stmt = TRY(Stmt::prepare(
      conn, fmt::format("INSERT INTO sessions({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                        kSessionColumns)));
  stmt.bind(1, s.id).bind(2, s.title).bind(3, s.engine).bind(4, s.model).bind(5, s.workdir);
  stmt.bind(6, s.origin).bind(7, s.origin_key).bind(8, s.external_id).bind(9, s.permission_mode);
  stmt.bind(10, s.created_at).bind(11, s.updated_at).bind(12, s.agent_id);
  return stmt.run();
}

Result<void> db_session_update(Db& db, const Session& s) {
  auto conn = TRY(db_lock(db));
  return db_session_update(conn, s);
}

// Leaves created_at, origin and origin_key as they were inserted, whatever s holds for them. An id
// that matches no row changes nothing and still counts as success, so a caller that must know has
// to look the session up.
Result<void> db_session_update(DbGuard& conn, const Session& s) {
  auto stmt = TRY(Stmt::prepare(conn,
                                "UPDATE sessions SET title = ?2, engine = ?3, model = ?4, workdir = ?5, "
                                "external_id = ?6, permission_mode = ?7, updated_at = ?8, agent_id = ?9 "
                                "WHERE id = ?1"));
  // The numbers differ from the insert's because fewer columns are written: external_id is ?6 here
  // and ?8 there.
  stmt.bind(1, s.id).bind(2, s.title).bind(3, s.engine).bind(4, s.model).bind(5, s.workdir);
  stmt.bind(6, s.external_id).bind(7, s.permission_mode).bind(8, s.updated_at).bind(9, s.agent_id);
  return stmt.run();
}

Result<std::int64_t> sessions_count(Db& db) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "SELECT COUNT(*) FROM sessions"));
  return row_integer(stmt);
}

namespace {
// The statement that yields a session's messages in order, one row of kMessageColumns each.
Result<Stmt> messages_of_session(DbGuard& conn, std::string_view session_id) {
  // The caller must keep holding conn for as long as it steps the returned statement.
  auto stmt = TRY(Stmt::prepare(
      conn, fmt::format("SELECT {} FROM messages WHERE session_id = ?1 ORDER BY id", kMessageColumns)));
  stmt.bind(1, session_id);
  return stmt;
}
}  // namespace

Result<std::vector<StoredMessage>> db_messages_list(Db& db, std::string_view session_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(messages_of_session(conn, session_id));
  return rows_collect(stmt, &message_from_row);
}

// Writes the same keys as stored_message_json, in the same order, and must change together with
// it. An error in any row is returned and the text built so far is dropped.
Result<std::string> db_messages_list_json(Db& db, std::string_view session_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(messages_of_session(conn, session_id));
  std::string out = "[";
  while (TRY(stmt.step())) {
    // Longer than the opening bracket means a record is already there, so the comma falls between
    // records and not before the first.
    if (out.size() > 1) out += ',';
    // Doubled braces are fmt's escape for a single one: id 7 gives {"id":7,"sessionId":.
    fmt::format_to(std::back_inserter(out), R"({{"id":{},"sessionId":)", TRY(stmt.integer(0)));
    json_string_append(out, TRY(stmt.text_view(1)));
    out += R"(,"role":)";
    json_string_append(out, TRY(stmt.text_view(2)));
    out += R"(,"content":)";
    json_string_append(out, TRY(stmt.text_view(3)));
    out += R"(,"payload":)";
    // The view points into the current row, so it has to be copied into out before the next step.
    const std::optional<std::string_view> payload = TRY(stmt.opt_text_view(4));
    // Text that is not valid JSON would break the whole array if copied, so null takes its place.
    // The && binds before the ?:, which makes both tests the condition.
    out += payload && json_valid(*payload) ? *payload : std::string_view("null");
    fmt::format_to(std::back_inserter(out), R"(,"createdAt":{},"agentId":)", TRY(stmt.integer(5)));
    const std::optional<std::string_view> agent_id = TRY(stmt.opt_text_view(6));
    if (agent_id) json_string_append(out, *agent_id);
    else out += "null";
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::vector<std::int64_t>> db_message_ids(Db& db, std::string_view session_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "SELECT id FROM messages WHERE session_id = ?1 ORDER BY id"));
  stmt.bind(1, session_id);
  std::vector<std::int64_t> ids;
  while (TRY(stmt.step())) ids.push_back(TRY(stmt.integer(0)));
  return ids;
}

// With ids 3, 5 and 9 and last_id 5 the answer is 2. A count below the number of rows a reader
// keeps up to that id tells it that some were deleted.
Result<std::int64_t> db_message_count_through(Db& db, std::string_view session_id, std::int64_t last_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND id <= ?2"));
  stmt.bind(1, session_id).bind(2, last_id);
  return row_integer(stmt);
}

// The given id itself is left out: with ids 3, 5 and 9, after 5 comes just 9. The row with that id
// need not exist any more.
Result<std::vector<StoredMessage>> db_messages_after(Db& db, std::string_view session_id, std::int64_t after_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, fmt::format("SELECT {} FROM messages WHERE session_id = ?1 AND id > ?2 ORDER BY id", kMessageColumns)));
  stmt.bind(1, session_id).bind(2, after_id);
  return rows_collect(stmt, &message_from_row);
}

// Payload text is not checked here, so a reader can meet text that db_messages_after would turn
// into no payload.
Result<std::vector<StoredMessageText>> db_messages_after_text(Db& db, std::string_view session_id,
                                                              std::int64_t after_id) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, "SELECT id, role, content, payload FROM messages WHERE session_id = ?1 AND id > ?2 ORDER BY id"));
  stmt.bind(1, session_id).bind(2, after_id);
  std::vector<StoredMessageText> rows;
  while (TRY(stmt.step())) {
    // The reference is good until the next emplace_back, which may move the elements. If a read
    // below fails, the half-filled row goes away with the vector.
    StoredMessageText& row = rows.emplace_back();
    row.id = TRY(stmt.integer(0));
    // Assigning to the string copies the viewed bytes, which must happen before the next step.
    row.role = TRY(stmt.text_view(1));
    row.content = TRY(stmt.text_view(2));
    if (const std::optional<std::string_view> payload = TRY(stmt.opt_text_view(3))) row.payload.emplace(*payload);
  }
  return rows;
}

Result<StoredMessage> db_message_insert(Db& db, std::string_view session_id, std::string_view role,
                                        std::string_view content, const std::optional<Json>& payload) {
  // One hold of the lock and one transaction for both statements, so no other statement sees the message
  // without the session's new updated_at in between, and the two reach the disk in one write.
  auto conn = TRY(db_lock(db));
  // An early return below skips the commit, and the transaction is then undone as it goes out of
  // scope, while conn is still held.
  DbTransaction transaction = TRY(DbTransaction::begin(conn));
  StoredMessage stored = TRY(db_message_insert(conn, session_id, role, content, payload));
  TRY(transaction.commit());
  return stored;
}

// Opens no transaction of its own. Without the caller's, a failure of the second statement would
// leave the message stored and the session's time unmoved.
Result<StoredMessage> db_message_insert(DbGuard& conn, std::string_view session_id, std::string_view role,
                                        std::string_view content, const std::optional<Json>& payload) {
  // Read once, so that created_at, updated_at and the returned record carry the same number.
  const std::int64_t now = now_ms();
  std::optional<std::string> payload_text;
  if (payload) payload_text = json_dump(*payload);

  auto insert = TRY(Stmt::prepare(
      conn,
      "INSERT INTO messages(session_id, role, content, payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
  insert.bind(1, session_id).bind(2, role).bind(3, content).bind(4, payload_text).bind(5, now);
  TRY(insert.run());
  // Read at once, since a later insert on the same connection would replace it.
  const std::int64_t id = db_last_insert_rowid(conn);

  auto touch = TRY(Stmt::prepare(conn, "UPDATE sessions SET updated_at = ?2 WHERE id = ?1"));
  touch.bind(1, session_id).bind(2, now);
  TRY(touch.run());
  // Filled by position, in the order of StoredMessage's fields. The last one, agent_id, stays
  // absent because the insert does not set that column.
  return StoredMessage{id, std::string(session_id), std::string(role), std::string(content), payload, now,
                       {}};
}

// user_row goes into the payload as given; whether such a row exists is not checked here.
Result<StoredMessage> db_message_stopped_mark(DbGuard& conn, std::string_view session_id, std::int64_t user_row) {
  return db_message_insert(conn, session_id, kStoppedRole, "", Json{{"userRowId", user_row}});
}

Result<StoredMessage> db_message_stopped_mark(Db& db, std::string_view session_id, std::int64_t user_row) {
  return db_message_insert(db, session_id, kStoppedRole, "", Json{{"userRowId", user_row}});
}

// take runs with the lock held, so it must not call functions here that are given a Db and lock
// for themselves. When a read fails, the error is returned, but the rows already handed over stay
// handed over.
Result<void> db_messages_each(Db& db, const std::function<void(RawMessage&)>& take) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn, "SELECT session_id, role, content, payload, created_at FROM messages ORDER BY session_id, id"));
  // One record serves all rows. Its fields are all assigned again before each call, so take may
  // move the strings out.
  RawMessage row;
  while (TRY(stmt.step())) {
    row.session_id = TRY(stmt.text(0));
    row.role = TRY(stmt.text(1));
    row.content = TRY(stmt.text(2));
    row.payload = TRY(stmt.opt_text(3));
    row.created_at = TRY(stmt.integer(4));
    take(row);
  }
  return {};
}

Result<std::int64_t> db_message_max_id(Db& db, std::string_view session_id) {
  auto conn = TRY(db_lock(db));
  // MAX over no rows is null; COALESCE makes it 0, so an empty session still yields an integer.
  auto stmt = TRY(Stmt::prepare(conn, "SELECT COALESCE(MAX(id), 0) FROM messages WHERE session_id = ?1"));
  stmt.bind(1, session_id);
  return row_integer(stmt);
}

namespace {
// Sessions with deletions not yet taken; past this many, tracking starts over and every reader checks.
constexpr std::size_t kDeletionsTracked = 256;

// One connection's deletions: each connection reports its own, so that a program with several (tests do)
// never lets one connection's reader take another's report.
struct DeletionTracker {
  // Session id to the lowest message id deleted since the last take. One number is enough: the
  // tracked deletions touched no row below it.
  std::unordered_map<std::string, std::int64_t> lowest;
  // Goes up each time lowest is cleared, which is how readers learn that reports were lost.
  std::uint64_t restarts = 0;
};

struct DeletionTrackers {
  std::mutex mu;
  std::unordered_map<sqlite3*, DeletionTracker> of;  // guarded by mu; an entry lives as long as its connection
};

// Never destroyed: a connection may report or close while the program exits.
DeletionTrackers& deletion_trackers() {
  static auto* instance = new DeletionTrackers();
  return *instance;
}

// message_deleted(session_id, id), called by the temporary trigger for each deleted row.
void message_deleted(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) return;
  const unsigned char* session = sqlite3_value_text(argv[0]);
  // A null session id has no key to be filed under and is passed over.
  if (!session) return;
  const std::int64_t id = sqlite3_value_int64(argv[1]);
  DeletionTrackers& trackers = deletion_trackers();
  std::lock_guard hold(trackers.mu);
  // The connection that ran the delete picks the tracker.
  DeletionTracker& tracker = trackers.of[sqlite3_context_db_handle(context)];
  // Deleting 7, then 5, then 9 leaves 5. The key is copied into a string, as SQLite's text is good
  // just for this call.
  auto [it, added] = tracker.lowest.try_emplace(reinterpret_cast<const char*>(session), id);
  if (!added) it->second = std::min(it->second, id);
  // The 257th session clears all entries, its own included. The higher restarts makes each
  // reader's mark differ from its last one, so none relies on a report that is gone.
  if (tracker.lowest.size() > kDeletionsTracked) {
    tracker.lowest.clear();
    ++tracker.restarts;
  }
}

// Called by the connection as it closes: a later connection may get the same handle.
void deletions_forget(void* conn) {
  DeletionTrackers& trackers = deletion_trackers();
  std::lock_guard hold(trackers.mu);
  // An entry left here would make a new connection with the same handle look watched.
  trackers.of.erase(static_cast<sqlite3*>(conn));
}
}  // namespace

Result<void> db_message_deletions_watch(sqlite3* conn) {
  {
    // The block lets go of mu before the registration below, because SQLite may run
    // deletions_forget from inside that call, and it locks mu itself.
    DeletionTrackers& trackers = deletion_trackers();
    std::lock_guard hold(trackers.mu);
    // Having an entry is what marks the connection as reporting in db_message_deletions_take.
    trackers.of[conn] = DeletionTracker{};
  }
  // SQLite calls deletions_forget when the connection closes, and also when this registration
  // fails, so a failure leaves no entry behind.
  if (sqlite3_create_function_v2(conn, "corvane_message_deleted", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, conn,
                                 &message_deleted, nullptr, nullptr, &deletions_forget) != SQLITE_OK)
    return std::unexpected(command_error_from_sqlite(conn));
  // A temporary trigger belongs to this connection and is not written to the database file, so
  // connections without the function do not meet it. The SELECT is there for the call; its result
  // is dropped.
  return db_exec(conn,
                 "CREATE TEMP TRIGGER IF NOT EXISTS messages_deleted_watch AFTER DELETE ON main.messages BEGIN\n"
                 "  SELECT corvane_message_deleted(old.session_id, old.id);\n"
                 "END;");
}

// An unwatched connection gets an absent outside. A watched one gets the mark, with lowest_deleted
// absent when no deletion is noted for the session. Taking removes the report, so a second take
// does not see it again.
Result<MessageDeletions> db_message_deletions_take(Db& db, std::string_view session_id) {
  auto conn = TRY(db_lock(db));
  // Changes when another connection has committed since this connection's last look.
  auto stmt = TRY(Stmt::prepare(conn, "PRAGMA data_version"));
  const std::int64_t version = TRY(row_integer(stmt));
  DeletionTrackers& trackers = deletion_trackers();
  // Locked after the connection, an order to keep wherever both are needed.
  std::lock_guard hold(trackers.mu);
  auto tracker = trackers.of.find(conn->raw);
  // A connection that does not report (none watched it) can never be trusted without checking.
  if (tracker == trackers.of.end()) return MessageDeletions{};
  // Both numbers count: (4, 0) turns into (4, 1) when the map is cleared, even though no other
  // connection has committed.
  MessageDeletions taken{.lowest_deleted = std::nullopt, .outside = std::pair(version, tracker->second.restarts)};
  if (auto it = tracker->second.lowest.find(std::string(session_id)); it != tracker->second.lowest.end()) {
    taken.lowest_deleted = it->second;
    tracker->second.lowest.erase(it);
  }
  return taken;
}

// Quoting makes operators such as OR plain words, and quoted words side by side must all match.
// The text p"i"e " yields "pie": the inner quotes are dropped, and the lone quote leaves an empty
// word that is skipped.
std::string fts_query_from_text(std::string_view query) {
  std::string out;
  for (std::string_view word : split_whitespace(query)) {
    std::string bare;
    for (char c : word)
      if (c != '"') bare += c;
    if (bare.empty()) continue;
    if (!out.empty()) out += ' ';
    out += '"';
    out += bare;
    out += '"';
  }
  return out;
}

Result<std::vector<MessageSearchHit>> db_messages_search(Db& db, std::string_view query, std::int64_t limit) {
  const std::string match = fts_query_from_text(query);
  // Answered before the lock is taken, so a blank query succeeds even when the lock cannot be had.
  if (match.empty()) return std::vector<MessageSearchHit>();
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, kSearchSql));
  stmt.bind(1, match).bind(2, limit);
  return rows_collect(stmt, &message_search_hit_from_row);
}

// OrderedJson keeps keys as they are added, so the order of these lines is the order in the
// output.
OrderedJson session_json(const Session& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["engine"] = s.engine;
  j["model"] = nullable_json(s.model);
  j["workdir"] = nullable_json(s.workdir);
  j["origin"] = s.origin;
  j["originKey"] = nullable_json(s.origin_key);
  j["externalId"] = nullable_json(s.external_id);
  j["permissionMode"] = s.permission_mode;
  j["createdAt"] = s.created_at;
  j["updatedAt"] = s.updated_at;
  j["agentId"] = nullable_json(s.agent_id);
  return j;
}

// db_messages_list_json writes the same object by hand; a key added or moved here has to change
// there too.
OrderedJson stored_message_json(const StoredMessage& m) {
  OrderedJson j = OrderedJson::object();
  j["id"] = m.id;
  j["sessionId"] = m.session_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["payload"] = nullable_json(m.payload);
  j["createdAt"] = m.created_at;
  j["agentId"] = nullable_json(m.agent_id);
  return j;
}

OrderedJson message_search_hit_json(const MessageSearchHit& hit) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = hit.session_id;
  j["sessionTitle"] = hit.session_title;
  j["role"] = hit.role;
  j["snippet"] = hit.snippet;
  j["createdAt"] = hit.created_at;
  return j;
}
