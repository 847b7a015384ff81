// The database file agent.db: opening, the schema, the column migrations, and the two repairs that the
// setup step runs (orphaned sessions and schedules, tasks left running by a previous process).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "storage/db.h"

extern const std::string_view kSchemaSql;

// Creates the data folder, opens "agent.db" in it, runs the PRAGMAs, the schema and the column
// migrations, and wraps the connection into the shared holder. Errors carry the failing layer's text.
// The damage check runs first, unless the program's last run recorded a clean end and the files are as it
// left them: then the check is owed (db_damage_check_owed), for db_damage_check_file once the window is drawn.
[[nodiscard]] Result<DbHandle> db_open(const std::filesystem::path& data_dir);
// Reads every page of the file once (SQLite's quick check): DB_DAMAGED 500, naming the file and the first
// finding, for a file that is not sound.
[[nodiscard]] Result<void> db_damage_check(sqlite3* conn, const std::filesystem::path& file);
// The same check through a read-only connection of its own, while the program goes on: it neither takes
// the program's lock nor holds up its writes. A file that another program keeps locked passes.
[[nodiscard]] Result<void> db_damage_check_file(const std::filesystem::path& file);
// Whether db_open left the damage check for later.
bool db_damage_check_owed(Db& db);
// Makes the calling thread the one whose statements are the window's (db_open gives that to the opening
// thread), for a database opened on a thread of its own and then handed to the window's thread.
void db_window_thread_set(Db& db);
// At a clean end of the program: folds the log into the file and records both files as they are, so that
// the next start may leave the check for later while they stay so. A statement run after it makes the
// record stale: the next start checks first.
[[nodiscard]] Result<void> db_clean_end_record(Db& db, const std::filesystem::path& data_dir);
// The same steps on an already opened connection (the schema is idempotent).
[[nodiscard]] Result<void> db_migrate(sqlite3* conn);

// Gives every session and schedule whose agent is missing or gone to the given agent.
[[nodiscard]] Result<void> db_agent_orphans_reassign(Db& db, std::string_view agent_id);
// Tasks that a previous process left "running" or "needs_you" end as "interrupted", and the request each
// such run was answering is closed with a stopped mark, as a request the user stopped is. Never reports.
void db_tasks_mark_interrupted(Db& db);

// How the purge after a deletion goes: the pages each step of the search index's rewrite writes, the pause
// after each step, and what runs between two steps (a seam for tests; the lock is not held there).
struct PurgeSteps {
  int pages = 64;
  std::chrono::milliseconds pause{2};
  std::int64_t max_steps = 1'000'000;  // besides the bound the file's size sets
  std::function<void()> between;
};

// After the user deleted a conversation: the search index is rewritten without its words and the
// write-ahead log folded into the file and emptied, so that the deleted text is left in neither file (the
// pages it freed are overwritten as they are freed). The rewrite goes in small steps, the lock given back
// after each, so that no command waits for more than one step; on a long history it takes a while.
[[nodiscard]] Result<void> db_deleted_purge(Db& db, const PurgeSteps& steps = {});
