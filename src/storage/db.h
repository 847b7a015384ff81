// The one SQLite connection of the process, behind one lock, and a small statement layer over the C API.
//
// Every statement of the program goes through db_lock: a caller takes the guard, runs its statement (or,
// in the few places that say so, two), and drops the guard before any wait on the network or a person.
// Statements prepared through a guard go back to the connection for reuse when the call is done (see
// SqliteConn). Columns are read by position; a value of another storage class (NULL in a plain column included) fails the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/locked.h"
#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;
struct SqliteConn;
template <class T>
class Locked;

// Owns the connection and its prepared statements; closes both when the last holder lets go.
//
// Statements prepared through a held guard are kept for reuse by their SQL text (reset and unbound after
// each use), so the hot queries skip SQLite's parser; the cache is only touched under the lock.
//
// Waiting for another program's lock (db_busy.h): the holder that owns the connection, so that a statement
// that waits can let the lock go between short waits; the thread whose statements are the window's (the
// one that opened the database), which waits less than the others; and the state of the current hold.
struct SqliteConn {
  sqlite3* raw = nullptr;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_statements;  // guarded by the Db lock
  Locked<SqliteConn>* home = nullptr;   // set once the holder exists; none for a bare connection
  std::thread::id window_thread;        // set with `home`
  bool hold_fresh = false;              // no statement has run yet under the current hold of the lock
  std::optional<int> wait_override_ms;  // a DbBusyWait's wait while it lives
  bool damage_check_owed = false;       // the open left the full damage check for once the window is drawn
  SqliteConn() = default;
  explicit SqliteConn(sqlite3* conn) : raw(conn) {}
  SqliteConn(SqliteConn&& other) noexcept
      : raw(std::exchange(other.raw, nullptr)), idle_statements(std::move(other.idle_statements)) {}
  SqliteConn& operator=(SqliteConn&&) = delete;
  ~SqliteConn();
};

using Db = Locked<SqliteConn>;
using DbHandle = std::shared_ptr<Db>;
using DbGuard = Db::Guard;

// Locks the connection; the poisoned-lock error when a previous holder failed inside.
[[nodiscard]] inline Result<DbGuard> db_lock(Db& db) {
  Result<DbGuard> guard = db.lock();
  if (guard) (*guard)->hold_fresh = true;
  return guard;
}

// Opens (creating when missing) a database file read-write with URI names, no SQLite mutex and extended
// result codes, and a 5000 ms busy time-out. Errors carry SQLite's text.
[[nodiscard]] Result<SqliteConn> sqlite_open(const std::string& path);

CommandError command_error_from_sqlite(sqlite3* conn);
CommandError command_error_from_sqlite_code(int rc);

// Runs a batch of statements (no rows expected).
[[nodiscard]] Result<void> db_exec(DbGuard& conn, std::string_view sql);
[[nodiscard]] Result<void> db_exec(sqlite3* conn, std::string_view sql);
std::int64_t db_changes(DbGuard& conn);
std::int64_t db_last_insert_rowid(DbGuard& conn);

// Makes the statements run through one guard a single transaction until commit(): one write to the disk
// for all of them, and all or none of them after a crash. Left without commit() (an error returned early),
// they are rolled back.
class DbTransaction {
 public:
  [[nodiscard]] static Result<DbTransaction> begin(DbGuard& conn);
  DbTransaction(DbTransaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;
  ~DbTransaction();
  [[nodiscard]] Result<void> commit();

 private:
  explicit DbTransaction(SqliteConn* conn) : conn_(conn) {}
  SqliteConn* conn_;
};

class Stmt {
 public:
  // Through the connection's kept statements: a statement goes back to them when it is destroyed.
  [[nodiscard]] static Result<Stmt> prepare(SqliteConn& conn, std::string_view sql);
  [[nodiscard]] static Result<Stmt> prepare(DbGuard& conn, std::string_view sql);
  [[nodiscard]] static Result<Stmt> prepare(sqlite3* conn, std::string_view sql);
  Stmt(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as ?1, ?2... in the statement. A failed bind is reported by step().
  // Text that is not valid UTF-8 is stored with each bad sequence replaced, so that every stored row
  // stays readable.
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Stmt& bind(int index, std::nullopt_t);
  Stmt& bind(int index, const std::optional<std::string>& value);
  Stmt& bind(int index, std::optional<std::string_view> value);
  Stmt& bind(int index, const std::optional<std::int64_t>& value);

  // One step: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps until done; for statements that yield no rows.
  [[nodiscard]] Result<void> run();

  // Column readers, by position from 0, strict about the storage class.
  [[nodiscard]] Result<std::string> text(int col);
  [[nodiscard]] Result<std::int64_t> integer(int col);
  [[nodiscard]] Result<std::optional<std::string>> opt_text(int col);
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_integer(int col);
  // The same checks as text() and opt_text(), the text seen in place: valid until the next step.
  [[nodiscard]] Result<std::string_view> text_view(int col);
  [[nodiscard]] Result<std::optional<std::string_view>> opt_text_view(int col);

 private:
  Stmt(sqlite3* conn, sqlite3_stmt* stmt, SqliteConn* cache_owner = nullptr, std::string sql = {})
      : conn_(conn), stmt_(stmt), cache_owner_(cache_owner), sql_(std::move(sql)) {}
  [[nodiscard]] Result<void> check_type(int col, int expected, bool nullable);
  // The first step of a statement that is the first of its hold, outside any transaction: another
  // program's lock is waited for in short waits with the lock let go between them (db_busy.h).
  int step_waiting_outside();
  // Keeps the first failed bind's code for step() to report.
  Stmt& bind_result(int rc);
  sqlite3* conn_;
  sqlite3_stmt* stmt_;
  SqliteConn* cache_owner_;  // set when the statement goes back to the connection's cache
  std::string sql_;
  int bind_error_ = 0;
  bool stepped_ = false;
};

// Reads a row of a statement into a record; the stores' row readers have this shape.
template <class T>
using RowReader = Result<T> (*)(Stmt&);

// Every row of the statement, each read by `read`.
template <class T>
[[nodiscard]] Result<std::vector<T>> rows_collect(Stmt& stmt, RowReader<T> read) {
  std::vector<T> out;
  while (TRY(stmt.step())) out.push_back(TRY(read(stmt)));
  return out;
}

// The first row read by `read`; none when the statement yields no row.
template <class T>
[[nodiscard]] Result<std::optional<T>> row_first(Stmt& stmt, RowReader<T> read) {
  if (!TRY(stmt.step())) return std::optional<T>();
  return std::optional<T>(TRY(read(stmt)));
}

// The integer in the first column of the one row of an aggregate (COUNT, MAX).
[[nodiscard]] Result<std::int64_t> row_integer(Stmt& stmt);

// Runs an update or delete and answers whether it touched a row.
[[nodiscard]] Result<bool> run_changed(DbGuard& conn, Stmt& stmt);
