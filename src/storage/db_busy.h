// Waiting for another program's lock on the database (a backup, another tool's transaction): how long a
// statement waits, which errors mean that the lock outlasted the wait, and a shorter wait for a write that
// someone is waiting for.
//
// The window's statements (those of the thread that opened the database, which runs the window's
// commands) wait at most kDbBusyTimeoutMs and then fail with "database is locked"; the statements of the
// other threads (the runs, the chat bots, the scheduler) wait up to kDbPatientWaitMs. Neither keeps the
// program's own lock through the wait: the first statement of a hold of the lock, outside a transaction
// (a transaction's BEGIN IMMEDIATE included), waits in slices of kDbBusySliceMs and lets the lock go for a
// moment between them, so that the window's reads (which another program's write lock does not stop) and
// the other tasks go on meanwhile. A later statement of the same hold, whose caller relies on the hold,
// waits inside SQLite for at most kDbBusyTimeoutMs with the lock held.
#pragma once

#include "platform/result.h"
#include "storage/db.h"

// The connection's busy time-out, and the longest the window's statements wait.
inline constexpr int kDbBusyTimeoutMs = 5000;
// The longest the statements of the program's other threads wait.
inline constexpr int kDbPatientWaitMs = 60'000;
// One wait inside SQLite while the lock is held, and the time the lock is let go between two of them.
inline constexpr int kDbBusySliceMs = 50;
inline constexpr int kDbBusyPauseMs = 2;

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
  SqliteConn* conn_;
};

// The longest a statement of this thread waits for another program's lock on the connection.
int db_busy_wait_ms(const SqliteConn& conn);
