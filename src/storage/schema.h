// The database file agent.db: opening, the schema, the column migrations, and the two repairs that the
// setup step runs (orphaned sessions and schedules, tasks left running by a previous process).
#pragma once

#include <filesystem>
#include <string_view>

#include "storage/db.h"

extern const std::string_view kSchemaSql;

// Creates the data folder, opens "agent.db" in it, runs the PRAGMAs, the schema and the column
// migrations, and wraps the connection into the shared holder. Errors carry the failing layer's text.
[[nodiscard]] Result<DbHandle> db_open(const std::filesystem::path& data_dir);
// Reads every page of the file once (SQLite's quick check): DB_DAMAGED 500, naming the file and the first
// finding, for a file that is not sound.
[[nodiscard]] Result<void> db_damage_check(sqlite3* conn, const std::filesystem::path& file);
// The same steps on an already opened connection (the schema is idempotent).
[[nodiscard]] Result<void> db_migrate(sqlite3* conn);

// Gives every session and schedule whose agent is missing or gone to the given agent.
[[nodiscard]] Result<void> db_agent_orphans_reassign(Db& db, std::string_view agent_id);
// Tasks that a previous process left "running" or "needs_you" end as "interrupted", and the request each
// such run was answering is closed with a stopped mark, as a request the user stopped is. Never reports.
void db_tasks_mark_interrupted(Db& db);

// After the user deleted a conversation: the search index is rewritten without its words and the
// write-ahead log folded into the file and emptied, so that the deleted text is left in neither file (the
// pages it freed are overwritten as they are freed). The rewrite takes a while on a long history.
[[nodiscard]] Result<void> db_deleted_purge(Db& db);
