#include "storage/db_room.h"

#include <sqlite3.h>

bool db_error_full(const CommandError& error) {
  // The connection's errors carry SQLite's own text, which is fixed for each primary result code.
  return error.message == sqlite3_errstr(SQLITE_FULL);
}

std::chrono::milliseconds& db_room_retry_pause() {
  static std::chrono::milliseconds pause{5000};
  return pause;
}
