#include "storage/schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "storage/db_busy.h"
#include "storage/sessions_store.h"

const std::string_view kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  engine TEXT NOT NULL,
  model TEXT,
  workdir TEXT,
  origin TEXT NOT NULL DEFAULT 'desktop',
  origin_key TEXT,
  external_id TEXT,
  permission_mode TEXT NOT NULL DEFAULT 'acceptEdits',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_updated ON sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS sessions_origin_key ON sessions(origin_key);

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  payload TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_session ON messages(session_id, id);

CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(content, content='messages', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;

CREATE TABLE IF NOT EXISTS memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  target TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS schedules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  prompt TEXT NOT NULL,
  kind TEXT NOT NULL,
  interval_min INTEGER,
  time_hhmm TEXT,
  weekdays INTEGER,
  engine TEXT NOT NULL,
  workdir TEXT,
  deliver TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_at INTEGER,
  next_run_at INTEGER,
  last_status TEXT,
  created_at INTEGER NOT NULL
);

-- The own record of each scheduled run: open (no status) from its start to its end. A run whose record a
-- start finds open was cut short; the newest ended run of each schedule is kept to order later ends.
CREATE TABLE IF NOT EXISTS schedule_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  schedule_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  status TEXT
);
CREATE INDEX IF NOT EXISTS schedule_runs_schedule ON schedule_runs(schedule_id, id);

CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  instructions TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL,
  priority TEXT NOT NULL,
  permission_mode TEXT NOT NULL DEFAULT 'acceptEdits',
  workdir TEXT,
  sort INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_engine_state (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL,
  engine TEXT NOT NULL,
  external_id TEXT NOT NULL,
  PRIMARY KEY (session_id, agent_id, engine)
);

CREATE TABLE IF NOT EXISTS gateway_allow (
  platform TEXT NOT NULL,
  user_id TEXT NOT NULL,
  display TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (platform, user_id)
);

CREATE TABLE IF NOT EXISTS gateway_chats (
  platform TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  title TEXT NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (platform, chat_id)
);

-- Received chat messages, kept from before the platform learns they arrived until their answer is queued;
-- answered ones stay a while as the record of the platforms' recent message ids.
CREATE TABLE IF NOT EXISTS gateway_inbox (
  event_id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  message TEXT NOT NULL,
  state TEXT NOT NULL,
  user_row INTEGER,
  received_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS gateway_inbox_state ON gateway_inbox(state, platform, received_at);

-- Replies to chats, kept until every part is sent.
CREATE TABLE IF NOT EXISTS gateway_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  platform TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  parts TEXT NOT NULL,
  next_part INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  error TEXT,
  session_id TEXT,
  event_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS gateway_outbox_state ON gateway_outbox(state, platform, id);

CREATE TABLE IF NOT EXISTS agent_tasks (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  title TEXT NOT NULL,
  origin TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  updated_at INTEGER NOT NULL,
  services TEXT NOT NULL DEFAULT '[]',
  steps TEXT NOT NULL DEFAULT '[]',
  note TEXT,
  waiting TEXT,
  tool_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  after_task_id TEXT
);
CREATE INDEX IF NOT EXISTS agent_tasks_started ON agent_tasks(started_at);
CREATE INDEX IF NOT EXISTS agent_tasks_status ON agent_tasks(status);

CREATE TABLE IF NOT EXISTS agent_task_samples (
  task_id TEXT NOT NULL REFERENCES agent_tasks(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  status TEXT NOT NULL,
  tool_count INTEGER NOT NULL,
  error_count INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  step TEXT,
  PRIMARY KEY (task_id, at)
);
)sql";

namespace {
constexpr std::string_view kPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;";
static_assert(kDbBusyTimeoutMs == 5000, "the PRAGMA text sets the same time-out");
// In write-ahead-log mode a commit reaches the log before the call returns, so it outlives a crash or a kill
// of the program; only the flush to the disk is left to checkpoints, which costs a commit made just before a
// power cut at most, never the file's consistency. The bots store every arriving message before they
// acknowledge it, and a flush per commit made that store several times slower than the network round trip.
constexpr std::string_view kSyncPragma = "PRAGMA synchronous=NORMAL;";
// What is deleted is overwritten, in the pages that keep living and in the pages it frees: a deleted
// conversation's text does not stay readable in the file. It costs a write of each freed page.
constexpr std::string_view kDeletePragma = "PRAGMA secure_delete=ON;";

struct ColumnMigration {
  std::string_view table, column, type;
};
constexpr ColumnMigration kColumnMigrations[] = {
    {"sessions", "agent_id", "TEXT"},
    {"messages", "agent_id", "TEXT"},
    {"schedules", "agent_id", "TEXT"},
    {"gateway_outbox", "task_id", "TEXT"},
    {"gateway_outbox", "waited_ms", "INTEGER NOT NULL DEFAULT 0"},
};

// What the user deleted or no longer needs leaves the chat tables. An answered message keeps only its
// platform id (the guard against a second delivery), a reply that finally failed only its error; deleting a
// conversation takes the replies kept for it and the received messages stored in it along, and removing a
// paired user the messages of theirs still waiting. The last two statements clear what earlier versions kept.
constexpr std::string_view kChatForgetSql = R"sql(
CREATE INDEX IF NOT EXISTS gateway_inbox_user_row ON gateway_inbox(user_row) WHERE user_row IS NOT NULL;
CREATE TRIGGER IF NOT EXISTS gateway_inbox_answered AFTER UPDATE OF state ON gateway_inbox
WHEN new.state = 'done' AND new.message != '' BEGIN
  UPDATE gateway_inbox SET message = '' WHERE event_id = new.event_id;
END;
CREATE TRIGGER IF NOT EXISTS gateway_outbox_given_up AFTER UPDATE OF state ON gateway_outbox
WHEN new.state = 'failed' AND new.parts != '[]' BEGIN
  UPDATE gateway_outbox SET parts = '[]' WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS gateway_session_deleted AFTER DELETE ON sessions BEGIN
  DELETE FROM gateway_outbox WHERE session_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS gateway_user_row_deleted AFTER DELETE ON messages WHEN old.role = 'user' BEGIN
  DELETE FROM gateway_inbox WHERE user_row = old.id;
END;
CREATE TRIGGER IF NOT EXISTS gateway_allow_deleted AFTER DELETE ON gateway_allow BEGIN
  DELETE FROM gateway_inbox WHERE platform = old.platform AND state = 'open' AND json_valid(message)
    AND json_extract(message, '$.userId') = old.user_id;
END;
UPDATE gateway_inbox SET message = '' WHERE state = 'done' AND message != '';
UPDATE gateway_outbox SET parts = '[]' WHERE state = 'failed' AND parts != '[]';
)sql";

Result<bool> column_exists(sqlite3* conn, const ColumnMigration& m) {
  auto stmt = TRY(Stmt::prepare(conn, fmt::format("PRAGMA table_info({})", m.table)));
  while (TRY(stmt.step())) {
    auto name = stmt.text(1);
    if (name && *name == m.column) return true;
  }
  return false;
}

Result<void> schema_and_columns(sqlite3* conn) {
  TRY(db_exec(conn, kSchemaSql));
  for (const ColumnMigration& m : kColumnMigrations) {
    if (!TRY(column_exists(conn, m)))
      TRY(db_exec(conn, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, m.type)));
  }
  // After the column migration: the agents that wrote in a session are found by a few seeks here
  // instead of a pass over all of the session's rows at every turn.
  TRY(db_exec(conn,
              "CREATE INDEX IF NOT EXISTS messages_session_agent ON messages(session_id, agent_id, id) "
              "WHERE agent_id IS NOT NULL"));
  return db_exec(conn, kChatForgetSql);
}
}  // namespace

Result<void> db_migrate(sqlite3* conn) {
  TRY(db_exec(conn, kPragmas));
  TRY(db_exec(conn, kSyncPragma));
  TRY(db_exec(conn, kDeletePragma));
  // The schema and its migrations go in as one transaction: a file is never left with half of them, and
  // a first start waits for one flush to the disk instead of one per table, index and trigger, on the
  // main thread while the window is starting.
  TRY(db_exec(conn, "BEGIN IMMEDIATE"));
  if (auto done = schema_and_columns(conn); !done) {
    (void)db_exec(conn, "ROLLBACK");
    return done;
  }
  TRY(db_exec(conn, "COMMIT"));
  TRY(db_message_deletions_watch(conn));
  return {};
}

namespace {
// The data folder holds every conversation, the settings and the scratch files of runs: only its owner may
// enter it, and the database is the owner's alone. SQLite gives its journal files the database file's
// permissions. A folder and files made before with wider permissions are narrowed at the next start.
Result<void> data_folder_prepare(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (data_dir.has_parent_path()) std::filesystem::create_directories(data_dir.parent_path(), ec);
  if (ec) return fail_internal(ec.message());
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(command_error_from_errno(errno));
  (void)::chmod(data_dir.c_str(), 0700);  // a folder of another owner stays as it is; the files below are narrowed

  const std::filesystem::path db = data_dir / "agent.db";
  const int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(command_error_from_errno(errno));
  (void)::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path side = db;
    side += suffix;
    (void)::chmod(side.c_str(), 0600);  // absent until SQLite makes it, with the database's permissions
  }
  return {};
}
}  // namespace

namespace {
// The check's first finding: "ok" for a sound file.
Result<std::string> quick_check_first(sqlite3* conn) {
  auto stmt = TRY(Stmt::prepare(conn, "PRAGMA quick_check(1)"));
  if (!TRY(stmt.step())) return std::string("no answer");
  return TRY(stmt.text(0));
}

Result<void> damaged_error(const std::filesystem::path& file, std::string_view finding, std::string_view after) {
  return fail("DB_DAMAGED",
              fmt::format("The database {} is damaged ({}). {} Put back a copy of it, or move it away to start with "
                          "an empty one.",
                          file.string(), finding, after),
              500);
}

// What the program leaves at a clean end: the inode, size and change time of the database file and of its
// log, taken while the program's lock kept its statements out.
constexpr const char* kCleanEndFile = "agent.db-clean-end";

std::string files_stamp(const std::filesystem::path& data_dir) {
  std::string stamp = "corvane clean end 1";
  for (const char* name : {"agent.db", "agent.db-wal"}) {
    struct stat st {};
    if (::stat((data_dir / name).c_str(), &st) != 0 || st.st_size == 0) {
      stamp += fmt::format("\n{} empty", name);  // an emptied log and none are the same to the next open
      continue;
    }
    stamp += fmt::format("\n{} {} {} {}.{:09}", name, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return stamp + "\n";
}

// Whether the program's last run ended cleanly and left the files as they are now. The record is taken
// away at once: from here on the files are in use, and an end without a new record is an unclean one.
bool clean_end_take(const std::filesystem::path& data_dir) {
  const std::filesystem::path record = data_dir / kCleanEndFile;
  std::string text;
  {
    std::FILE* in = std::fopen(record.c_str(), "rbe");
    if (!in) return false;
    char buffer[512];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, in);
    std::fclose(in);
    text.assign(buffer, got);
  }
  const bool clean = text == files_stamp(data_dir);
  if (::unlink(record.c_str()) != 0) return false;  // a record that stays would be trusted again
  return clean;
}
}  // namespace

Result<void> db_damage_check(sqlite3* conn, const std::filesystem::path& file) {
  Result<std::string> found = quick_check_first(conn);
  if (found && *found == "ok") return {};
  return damaged_error(file, found ? *found : found.error().message,
                       "Corvane did not open it, so that nothing more of it is lost.");
}

Result<void> db_damage_check_file(const std::filesystem::path& file) {
  // A connection of its own, only reading: in write-ahead-log mode its read neither waits for the program's
  // writes nor holds them up, and the program's lock is not taken.
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteConn conn(raw);
  if (rc != SQLITE_OK)
    return std::unexpected(raw ? command_error_from_sqlite(raw) : command_error_from_sqlite_code(rc));
  sqlite3_busy_timeout(raw, kDbBusyTimeoutMs);
  Result<std::string> found = quick_check_first(raw);
  if (found && *found == "ok") return {};
  // A check that another program's lock kept from reading says nothing of damage.
  if (!found && db_error_locked(found.error())) return {};
  return damaged_error(file, found ? *found : found.error().message,
                       "Corvane stops here, so that nothing more of it is lost.");
}

bool db_damage_check_owed(Db& db) {
  auto conn = db.lock();
  return conn && (*conn)->damage_check_owed;
}

void db_window_thread_set(Db& db) {
  if (auto conn = db.lock()) (*conn)->window_thread = std::this_thread::get_id();
}

Result<void> db_clean_end_record(Db& db, const std::filesystem::path& data_dir) {
  // Under the lock: no statement of this program changes the files between the look and the record. The
  // log is folded in first where no other program reads it, so that the next open has little to replay.
  auto conn = TRY(db_lock(db));
  {
    DbBusyWait brief(conn, 0);
    (void)db_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::filesystem::path record = data_dir / kCleanEndFile;
  const std::string stamp = files_stamp(data_dir);
  std::FILE* out = std::fopen(record.c_str(), "wbe");
  if (!out) return std::unexpected(command_error_from_errno(errno));
  const bool written = std::fwrite(stamp.data(), 1, stamp.size(), out) == stamp.size();
  if (std::fclose(out) != 0 || !written) {
    (void)::unlink(record.c_str());
    return fail_internal("The clean end could not be recorded");
  }
  return {};
}

Result<DbHandle> db_open(const std::filesystem::path& data_dir) {
  TRY(data_folder_prepare(data_dir));
  const bool clean_end = clean_end_take(data_dir);
  SqliteConn conn = TRY(sqlite_open((data_dir / "agent.db").string()));
  // A damaged file (a page zeroed or overwritten) may open and answer for a while and fail at some later
  // write. After an unclean end, or when the files changed since the program left them, it is told at once,
  // before anything is written to it. After a clean end, with the files as they were left, the whole file
  // is read once the window is drawn (db_damage_check_file): on a long history that read takes a second.
  if (!clean_end) TRY(db_damage_check(conn.raw, data_dir / "agent.db"));
  TRY(db_migrate(conn.raw));
  auto db = std::make_shared<Db>(std::in_place, std::move(conn));
  {
    // The opening thread is the one that runs the window's commands.
    DbGuard held = TRY(db->lock());
    held->home = db.get();
    held->window_thread = std::this_thread::get_id();
    held->damage_check_owed = clean_end;
  }
  return db;
}

Result<void> db_agent_orphans_reassign(Db& db, std::string_view agent_id) {
  auto conn = TRY(db_lock(db));
  for (std::string_view table : {"sessions", "schedules"}) {
    auto stmt = TRY(Stmt::prepare(
        conn, fmt::format("UPDATE {} SET agent_id = ?1 WHERE agent_id IS NULL OR agent_id NOT IN "
                          "(SELECT id FROM agents)",
                          table)));
    stmt.bind(1, agent_id);
    TRY(stmt.run());
  }
  return {};
}

namespace {
constexpr std::string_view kTasksInterruptedSql =
    "UPDATE agent_tasks SET status = 'interrupted', ended_at = updated_at, waiting = NULL "
    "WHERE status IN ('running', 'needs_you')";

// The requests whose runs the previous process was stopped in: for each session with a task left running,
// its newest user row (a session runs one turn at a time, and a turn stores its user row with its first
// task), unless a stopped mark already closes it, or the chat inbox still holds the message open and
// answers it again at this start (that answer takes the row's place).
Result<std::vector<std::pair<std::string, std::int64_t>>> cut_requests(DbGuard& conn) {
  auto stmt = TRY(Stmt::prepare(
      conn,
      "SELECT session_id, user_row FROM (SELECT DISTINCT t.session_id AS session_id, (SELECT MAX(m.id) FROM "
      "messages m WHERE m.session_id = t.session_id AND m.role = 'user') AS user_row FROM agent_tasks t WHERE "
      "t.status IN ('running', 'needs_you')) cut WHERE user_row IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
      "messages s WHERE s.session_id = cut.session_id AND s.id > cut.user_row AND s.role = ?1) AND NOT EXISTS "
      "(SELECT 1 FROM gateway_inbox i WHERE i.state = 'open' AND i.user_row = cut.user_row)"));
  stmt.bind(1, kStoppedRole);
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (TRY(stmt.step())) {
    std::string session_id = TRY(stmt.text(0));
    out.emplace_back(std::move(session_id), TRY(stmt.integer(1)));
  }
  return out;
}

Result<void> runs_cut_close(DbGuard& conn) {
  DbTransaction transaction = TRY(DbTransaction::begin(conn));
  // A cut request is closed as a stopped one is, so that it never rides along with the next message.
  for (const auto& [session_id, user_row] : TRY(cut_requests(conn)))
    TRY(db_message_stopped_mark(conn, session_id, user_row));
  TRY(db_exec(conn, kTasksInterruptedSql));
  return transaction.commit();
}
}  // namespace

void db_tasks_mark_interrupted(Db& db) {
  auto conn = db_lock(db);
  if (!conn) return;
  if (runs_cut_close(*conn)) return;
  // The tasks end as interrupted even when their requests could not be marked.
  (void)db_exec(*conn, kTasksInterruptedSql);
}

namespace {
constexpr int kPurgeCheckpointWaitMs = 50;
constexpr int kPurgeCheckpointAttempts = 40;
constexpr std::chrono::milliseconds kPurgeCheckpointPause{500};

// SQLite's own default: a commit that leaves the log longer than this many pages folds it into the file.
constexpr int kAutoCheckpointPages = 1000;

// Whether the step changed anything: the index's merge writes at least two rows when it found work. The
// step's commit leaves the log to the purge's own checkpoints instead of folding it in under the lock.
Result<bool> purge_merge_step(Db& db, int pages) {
  auto conn = TRY(db_lock(db));
  const std::int64_t before = sqlite3_total_changes64(conn->raw);
  auto stmt = TRY(Stmt::prepare(conn, "INSERT INTO messages_fts(messages_fts, rank) VALUES ('merge', ?1)"));
  stmt.bind(1, std::int64_t{-pages});
  sqlite3_wal_autocheckpoint(conn->raw, 0);
  auto done = stmt.run();
  sqlite3_wal_autocheckpoint(conn->raw, kAutoCheckpointPages);
  TRY(std::move(done));
  return sqlite3_total_changes64(conn->raw) - before >= 2;
}

// Whether the checkpoint finished. It runs on a connection of the purge's own, outside the program's lock,
// and waits only briefly for another program's readers; what it could not fold in is tried again later.
// The program's reads go on meanwhile; its writes wait only while a TRUNCATE copies the little left.
Result<bool> purge_checkpoint(sqlite3* side, std::string_view mode) {
  auto stmt = TRY(Stmt::prepare(side, fmt::format("PRAGMA wal_checkpoint({})", mode)));
  if (!TRY(stmt.step())) return true;
  return TRY(stmt.integer(0)) == 0;
}
}  // namespace

Result<void> db_deleted_purge(Db& db, const PurgeSteps& steps) {
  // A merge over every level ends with one tree, written without the deleted rows' words. It goes in
  // small steps, each its own statement under its own hold of the lock, so that any command waits at
  // most one step for it; the pause lets a command that waits for the lock take it first.
  // New messages stored meanwhile start trees of their own, which later steps would fold in again: the
  // steps stop at twice the file's size written, well past the one merge that drops the deleted words.
  std::int64_t limit = steps.max_steps;
  std::string file;
  {
    auto conn = TRY(db_lock(db));
    auto pages = TRY(Stmt::prepare(conn, "PRAGMA page_count"));
    limit = std::min(limit, 2 * TRY(row_integer(pages)) / std::max(steps.pages, 1) + 16);
    const char* name = sqlite3_db_filename(conn->raw, "main");
    file = name ? name : "";
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteConn side(raw);
  if (opened != SQLITE_OK) return std::unexpected(raw ? command_error_from_sqlite(raw) : command_error_from_sqlite_code(opened));
  sqlite3_busy_timeout(raw, kPurgeCheckpointWaitMs);
  for (std::int64_t step = 0; step < limit; ++step) {
    if (!TRY(purge_merge_step(db, steps.pages))) break;
    (void)purge_checkpoint(raw, "PASSIVE");
    if (steps.between) steps.between();
    std::this_thread::sleep_for(steps.pause);
  }
  // The log is folded into the file as far as it can be, then, with what little is left, emptied.
  // Another program reading the file keeps its part of the log until it is done.
  (void)purge_checkpoint(raw, "PASSIVE");
  if (steps.between) steps.between();
  for (int attempt = 0; attempt < kPurgeCheckpointAttempts; ++attempt) {
    if (purge_checkpoint(raw, "TRUNCATE").value_or(false)) return {};
    std::this_thread::sleep_for(kPurgeCheckpointPause);
  }
  return fail_internal("The write-ahead log stayed in use by another program");
}
