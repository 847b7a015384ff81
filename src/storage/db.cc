/*
 * Wraps SQLite connections, transactions and statements, and turns failures into Result errors.
 * Statements prepared through a DbGuard or SqliteConn are kept by their SQL text: prepare takes an
 * idle one out of the connection's map and the Stmt destructor puts it back, so a Stmt must end
 * before its connection. The first step of a hold may wait for another program's lock with the
 * connection let go; later steps wait inside SQLite's busy timeout. The connection's hold_fresh
 * and wait_override_ms carry that choice between the functions.
 */
#include "storage/db.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/text.h"
#include "storage/db_busy.h"

// Idle statements are finalized first, because sqlite3_close_v2 puts off the real close while one
// is left.
SqliteConn::~SqliteConn() {
  for (auto& [sql, statements] : idle_statements)
    for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
  if (raw) sqlite3_close_v2(raw);
}

// Reads the text of the connection's latest failure, so it has to run before another call on that
// connection replaces it.
CommandError command_error_from_sqlite(sqlite3* conn) {
  return command_error_internal(conn ? sqlite3_errmsg(conn) : "database connection is missing");
}

CommandError command_error_from_sqlite_code(int rc) { return command_error_internal(sqlite3_errstr(rc)); }

Result<SqliteConn> sqlite_open(const std::string& path) {
  sqlite3* raw = nullptr;
  // With NOMUTEX SQLite does not serialise calls on the connection; callers must keep two threads
  // from using it at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before rc is looked at: SQLite usually hands out a handle even when opening fails, and
  // that handle must be closed too.
  SqliteConn conn(raw);
  if (rc != SQLITE_OK) {
    if (!raw) return std::unexpected(command_error_from_sqlite_code(rc));
    return std::unexpected(command_error_from_sqlite(raw));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, kDbBusyTimeoutMs) != SQLITE_OK) return std::unexpected(command_error_from_sqlite(raw));
  return conn;
}

bool db_error_locked(const CommandError& error) {
  // The connection's errors carry SQLite's own text, which is fixed for each primary result code.
  return error.message == sqlite3_errstr(SQLITE_BUSY) || error.message == sqlite3_errstr(SQLITE_LOCKED);
}

DbBusyWait::DbBusyWait(DbGuard& conn, int wait_ms) : conn_(&*conn) {
  conn_->wait_override_ms = wait_ms;
  // SQLite's own wait is capped, while the full wait_ms stays in the override for a wait made with
  // the connection let go.
  sqlite3_busy_timeout(conn_->raw, std::min(wait_ms, kDbBusyTimeoutMs));
}

// Goes back to the defaults, not to values saved earlier, so two of these must not overlap on one
// connection.
DbBusyWait::~DbBusyWait() {
  conn_->wait_override_ms.reset();
  sqlite3_busy_timeout(conn_->raw, kDbBusyTimeoutMs);
}

int db_busy_wait_ms(const SqliteConn& conn) {
  if (conn.wait_override_ms) return *conn.wait_override_ms;
  return std::this_thread::get_id() == conn.window_thread ? kDbBusyTimeoutMs : kDbPatientWaitMs;
}

Result<void> db_exec(sqlite3* conn, std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(conn, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(conn);
    sqlite3_free(err);
    return fail_internal(message);
  }
  return {};
}

Result<void> db_exec(DbGuard& conn, std::string_view sql) {
  // This SQL counts as work done in the hold, so a later step will not let the connection go.
  conn->hold_fresh = false;
  return db_exec(conn->raw, sql);
}

namespace {
// Every write begins and ends with one of these statements: they go through the connection's kept
// statements like any other, instead of being prepared anew each time.
Result<void> exec_kept(SqliteConn& conn, std::string_view sql) {
  Stmt stmt = TRY(Stmt::prepare(conn, sql));
  return stmt.run();
}
}  // namespace

Result<DbTransaction> DbTransaction::begin(DbGuard& conn) {
  // The write lock is taken at the start: a wait for another program's lock is then the first statement's,
  // which lets the program's lock go while it waits, and no statement inside fails for want of it.
  TRY(exec_kept(*conn, "BEGIN IMMEDIATE"));
  return DbTransaction(&*conn);
}

Result<void> DbTransaction::commit() {
  // Clearing conn_ first leaves the destructor nothing to do. A failed COMMIT can leave the
  // transaction open, hence the rollback here; its error was already captured, so the rollback
  // cannot replace it.
  SqliteConn* conn = std::exchange(conn_, nullptr);
  if (auto done = exec_kept(*conn, "COMMIT"); !done) {
    (void)exec_kept(*conn, "ROLLBACK");
    return done;
  }
  return {};
}

// Undoes a transaction that was never committed, for example after an early return through TRY.
DbTransaction::~DbTransaction() {
  if (conn_) (void)exec_kept(*conn_, "ROLLBACK");
}

std::int64_t db_changes(DbGuard& conn) { return sqlite3_changes64(conn->raw); }
std::int64_t db_last_insert_rowid(DbGuard& conn) { return sqlite3_last_insert_rowid(conn->raw); }

Result<Stmt> Stmt::prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(command_error_from_sqlite(conn));
  // SQLite reports success with no statement for blank or comment-only text.
  if (!stmt) return fail_internal("empty statement");
  return Stmt(conn, stmt);
}

Result<Stmt> Stmt::prepare(SqliteConn& conn, std::string_view sql) {
  std::string key(sql);
  auto it = conn.idle_statements.find(key);
  if (it != conn.idle_statements.end() && !it->second.empty()) {
    sqlite3_stmt* stmt = it->second.back();
    // A statement in use is out of the map, so preparing the same text again meanwhile yields a
    // separate one. The key is the exact text: bind values instead of writing them into the SQL,
    // or each value adds an entry.
    it->second.pop_back();
    return Stmt(conn.raw, stmt, &conn, std::move(key));
  }
  Stmt fresh = TRY(prepare(conn.raw, sql));
  fresh.cache_owner_ = &conn;
  fresh.sql_ = std::move(key);
  return fresh;
}

Result<Stmt> Stmt::prepare(DbGuard& conn, std::string_view sql) { return prepare(*conn, sql); }

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_owner_(std::exchange(other.cache_owner_, nullptr)),
      sql_(std::move(other.sql_)),
      bind_error_(other.bind_error_),
      stepped_(other.stepped_) {}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (!cache_owner_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // The reset ends a read left halfway, and clearing the bindings keeps old values from reaching
  // the next user.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cache_owner_->idle_statements[sql_].push_back(stmt_);
}

// Keeps the first bind failure, which step reports before running anything, so chained binds need
// no checks between them.
Stmt& Stmt::bind_result(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  std::string clean;
  if (!utf8_valid(text)) text = clean = utf8_lossy(text);
  // SQLITE_TRANSIENT makes SQLite copy the text, since clean ends with this call.
  return bind_result(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Stmt& Stmt::bind(int index, std::int64_t value) { return bind_result(sqlite3_bind_int64(stmt_, index, value)); }

Stmt& Stmt::bind(int index, std::nullopt_t) { return bind_result(sqlite3_bind_null(stmt_, index)); }

Stmt& Stmt::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

Stmt& Stmt::bind(int index, std::optional<std::string_view> value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

Stmt& Stmt::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

// Tries the step in short slices until the deadline, letting the connection go between tries. With
// an override of 0 the deadline has passed after the first try, so a busy result returns without a
// pause.
int Stmt::step_waiting_outside() {
  SqliteConn& conn = *cache_owner_;
  const std::optional<int> override_ms = conn.wait_override_ms;
  const int held_wait_ms = std::min(override_ms.value_or(kDbBusyTimeoutMs), kDbBusyTimeoutMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(db_busy_wait_ms(conn));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    sqlite3_busy_timeout(conn_, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kDbBusySliceMs)));
    const int rc = sqlite3_step(stmt_);
    sqlite3_busy_timeout(conn_, held_wait_ms);
    // Extended result codes are on, so the low byte is compared: SQLITE_BUSY_SNAPSHOT is 517, and
    // 517 & 0xff is 5, SQLITE_BUSY.
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
    // Nothing was done: the statement starts again after the lock was let go a moment. Whoever takes it
    // meanwhile finds the connection as a fresh hold finds it.
    sqlite3_reset(stmt_);
    conn.wait_override_ms.reset();
    sqlite3_busy_timeout(conn_, kDbBusyTimeoutMs);
    conn.home->pause_unlocked(std::chrono::milliseconds(kDbBusyPauseMs));
    // The override belongs to this hold and was cleared only for the pause.
    conn.wait_override_ms = override_ms;
    conn.hold_fresh = false;
  }
}

Result<bool> Stmt::step() {
  if (bind_error_) return std::unexpected(command_error_from_sqlite_code(bind_error_));
  // Letting go is allowed only for a statement's first step, as the first work of the hold and
  // outside a transaction; otherwise other users could get in between related steps. BEGIN
  // IMMEDIATE can qualify, the statements after it cannot.
  const bool waits_outside = !stepped_ && cache_owner_ && cache_owner_->home && cache_owner_->hold_fresh &&
                             sqlite3_get_autocommit(conn_);
  stepped_ = true;
  if (cache_owner_) cache_owner_->hold_fresh = false;
  const int rc = waits_outside ? step_waiting_outside() : sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(command_error_from_sqlite(conn_));
}

Result<void> Stmt::run() {
  while (TRY(step())) {
  }
  return {};
}

// No row is an error, and so is NULL: a SUM over no rows fails with "Invalid column type Null at
// index: 0".
Result<std::int64_t> row_integer(Stmt& stmt) {
  if (!TRY(stmt.step())) return fail_internal("Query returned no rows");
  return stmt.integer(0);
}

Result<bool> run_changed(DbGuard& conn, Stmt& stmt) {
  TRY(stmt.run());
  // Meaningful for INSERT, UPDATE and DELETE; after other statements SQLite still reports the
  // count of an earlier change.
  return db_changes(conn) != 0;
}

namespace {
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

// Checked before reading, because SQLite would otherwise convert silently, for example the text
// "12" to the integer 12.
Result<void> Stmt::check_type(int col, int expected, bool nullable) {
  if (col < 0 || col >= sqlite3_column_count(stmt_))
    return fail_internal(fmt::format("Invalid column index: {}", col));
  const int type = sqlite3_column_type(stmt_, col);
  if (type == expected || (nullable && type == SQLITE_NULL)) return {};
  const char* name = sqlite3_column_name(stmt_, col);
  return fail_internal(
      fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col, name ? name : ""));
}

Result<std::string> Stmt::text(int col) { return std::string(TRY(text_view(col))); }

// The view points into SQLite's memory and ends with the next step or the Stmt; text() makes a
// copy that lasts.
Result<std::string_view> Stmt::text_view(int col) {
  TRY(check_type(col, SQLITE_TEXT, false));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string_view out(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!utf8_valid(out)) return fail_internal(fmt::format("Invalid UTF-8 text at index: {}", col));
  return out;
}

Result<std::int64_t> Stmt::integer(int col) {
  TRY(check_type(col, SQLITE_INTEGER, false));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::string>> Stmt::opt_text(int col) {
  TRY(check_type(col, SQLITE_TEXT, true));
  // NULL becomes an empty optional, which stays distinct from an empty string.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text(col)));
}

// A present value is borrowed as in text_view, with the same short life.
Result<std::optional<std::string_view>> Stmt::opt_text_view(int col) {
  TRY(check_type(col, SQLITE_TEXT, true));
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string_view>();
  return std::optional<std::string_view>(TRY(text_view(col)));
}

Result<std::optional<std::int64_t>> Stmt::opt_integer(int col) {
  TRY(check_type(col, SQLITE_INTEGER, true));
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}
