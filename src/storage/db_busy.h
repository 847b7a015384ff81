// Waiting for another program's lock on the database (a backup, another tool's transaction): how long a
// statement waits, which errors mean that the lock outlasted the wait, and a shorter wait for a write that
// someone is waiting for.
#pragma once

#include "platform/result.h"
#include "storage/db.h"

// How long a statement of the application's connection waits for a lock that another program holds on the
// database before it fails with "database is locked": set when the connection is migrated at the start.
inline constexpr int kDbBusyTimeoutMs = 60'000;

// Whether the error is another program's lock that outlasted the wait ("database is locked"): the same
// statement may succeed when tried again.
bool db_error_locked(const CommandError& error);

// While it lives, a statement run through the guard waits at most `wait_ms` for another program's lock
// instead of the usual time-out: for a write that someone waits for (a platform that must hear quickly
// that a message arrived).
class DbBusyWait {
 public:
  DbBusyWait(DbGuard& conn, int wait_ms);
  ~DbBusyWait();
  DbBusyWait(const DbBusyWait&) = delete;
  DbBusyWait& operator=(const DbBusyWait&) = delete;

 private:
  sqlite3* conn_;
};
