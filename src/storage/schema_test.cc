/*
 * Checks how the agent.db file is opened, migrated and repaired, mostly by running a step and then
 * reading the result back with plain SQL. The SchemaOpen and DbOpen tests work on real files in a
 * temporary folder, because they need a fresh, older or damaged file to start from; the SchemaTest
 * ones start from the fixture's database. Small builders above the tests give rows with fixed
 * values, so a test spells out just the fields it is about. Reads through column_of take the
 * database lock for the whole query, so a test that needs the lock itself takes it in a scope of
 * its own.
 */
#include "storage/schema.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/agents_store.h"
#include "storage/db_busy.h"
#include "storage/schedules_store.h"
#include "storage/sessions_store.h"
#include "storage/tasks_store.h"
#include "storage/store_test_db.h"
#include "support/damaged_db.h"
#include "support/temp_dir.h"

namespace {
// Every row of a one-column query, as text (NULL as "<null>").
std::vector<std::string> column_of(Db& db, const std::string& sql) {
  // Declared before the statement, so the statement is destroyed first and the lock is held until
  // the rows are read.
  auto conn = db_lock(db).value();
  auto stmt = Stmt::prepare(conn, sql).value();
  std::vector<std::string> out;
  while (stmt.step().value()) {
    // A column that can't be read as text falls through to the integer branch, so a COUNT(*) of
    // zero comes back as "0". A NULL is still a successful read here, with no string inside.
    auto text = stmt.opt_text(0);
    if (text) {
      out.push_back(text->value_or("<null>"));
    } else {
      out.push_back(std::to_string(stmt.integer(0).value()));
    }
  }
  return out;
}

// Column names in table order, so back() is the column added last. The table name is pasted into
// the SQL as it is and must be a plain name without quotes.
std::vector<std::string> columns_of(Db& db, const std::string& table) {
  return column_of(db, "SELECT name FROM pragma_table_info('" + table + "')");
}

// A session whose agent is the part that varies: nullopt for none, or an id that need not belong
// to an existing agent.
Session session_with(std::string id, std::optional<std::string> agent_id) {
  Session s;
  s.id = std::move(id);
  s.title = "t";
  s.engine = "claude-code";
  s.created_at = s.updated_at = 1;
  s.agent_id = std::move(agent_id);
  return s;
}

Schedule schedule_with(std::string id, std::optional<std::string> agent_id) {
  Schedule s;
  s.id = std::move(id);
  s.name = s.prompt = "p";
  s.kind = "interval";
  s.engine = "codex";
  s.deliver = Json::object();
  s.agent_id = std::move(agent_id);
  return s;
}

Agent agent_with(std::string id) {
  Agent a;
  a.id = std::move(id);
  a.name = "A";
  a.color = "indigo";
  return a;
}

// Each status gets a waiting text and no ended_at, even a finished one, so a test can see exactly
// which rows had the text cleared and an end time filled in. started_at (10) and updated_at (20)
// differ so that a copied time shows which field it came from.
AgentTask task_with(std::string id, std::string status) {
  AgentTask t;
  t.id = std::move(id);
  t.agent_id = "a";
  t.session_id = "s";
  t.title = "run";
  t.origin = "desktop";
  t.status = std::move(status);
  t.started_at = 10;
  t.updated_at = 20;
  t.waiting = "approve?";
  return t;
}

// Gives these tests the already open database they use as db, and exec for raw SQL.
class SchemaTest : public StoreTestDb {};
}  // namespace

TEST(SchemaOpen, FreshFolderGetsEveryObjectAndTheMigratedColumns) {
  TempDir dir;
  // Neither folder exists yet, so the open has to create the parent as well.
  const auto data = dir.path() / "deep" / "data";
  auto db = db_open(data);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(data / "agent.db"));

  // SQLite's own objects, such as automatic indexes, are left out by their name prefix. The type
  // is part of the string, so an index where a table is expected would not match. Only presence is
  // checked: further objects do no harm.
  const auto names =
      column_of(**db, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  const std::set<std::string> have(names.begin(), names.end());
  for (const char* expected :
       {"table sessions", "table messages", "table messages_fts", "table memories", "table settings",
        "table schedules", "table agents", "table agent_engine_state", "table gateway_allow",
        "table gateway_chats", "table agent_tasks", "table agent_task_samples", "index sessions_updated",
        "index sessions_origin_key", "index messages_session", "index agent_tasks_started",
        "index agent_tasks_status", "trigger messages_ai", "trigger messages_ad"})
    EXPECT_TRUE(have.contains(expected)) << "missing " << expected;

  // ALTER TABLE ADD COLUMN appends, so a migrated column stands last.
  for (const char* table : {"sessions", "messages", "schedules"})
    EXPECT_EQ(columns_of(**db, table).back(), "agent_id") << table;
  // The journal mode is stored in the file, but foreign_keys and synchronous belong to the
  // connection, so they have to be read through the one db_open returned.
  EXPECT_EQ(column_of(**db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column_of(**db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(column_of(**db, "PRAGMA synchronous"), std::vector<std::string>{"1"});  // NORMAL
}

// A first start writes its whole schema as one transaction: nothing half made if it stops part-way, and
// one flush to the disk instead of one per table.
TEST(SchemaOpen, FreshFileGetsItsSchemaInOneTransaction) {
  TempDir dir;
  // A bare connection instead of db_open, because the hook must be in place before the first
  // statement of the migration.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "agent.db").c_str(), &raw), SQLITE_OK);
  int commits = 0;
  // SQLite calls this as each write transaction is about to commit. Returning 0 lets the commit go
  // on; any other value would turn it into a rollback.
  sqlite3_commit_hook(
      raw,
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
  // With one transaction per table, the twelve tables the first test names would alone give twelve
  // commits, far over the bound below.
  ASSERT_TRUE(db_migrate(raw));
  // The switch to the write-ahead log, the schema, and the connection's own temporary trigger.
  EXPECT_LE(commits, 3);
  sqlite3_close(raw);
}

TEST(SchemaOpen, SecondOpenChangesNothing) {
  TempDir dir;
  // Automatic indexes have a NULL sql, and NULL joined with || makes the whole row NULL, hence the
  // ifnull. The table's SQL text includes its columns, so an altered table shows up as well as a
  // new one.
  const std::string dump_sql =
      "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name";
  std::vector<std::string> first;
  {
    // The inner scope drops the first handle before the file is opened again.
    DbHandle db = db_open(dir.path()).value();
    first = column_of(*db, dump_sql);
  }
  DbHandle db = db_open(dir.path()).value();
  EXPECT_EQ(column_of(*db, dump_sql), first);
}

// The window's short wait for another program's lock goes to the thread that opened the database, or to
// the one it was handed to: the desktop program opens it on a thread of its own and runs the window's
// commands on the main thread, while every other thread keeps the patient wait.
TEST(SchemaOpen, TheWindowsWaitFollowsTheThreadTheDatabaseIsHandedTo) {
  TempDir dir;
  DbHandle db;
  int opener_wait = 0;
  // The join makes it safe to read db and opener_wait here, and the opening thread is gone by the
  // time the database is handed over.
  std::thread([&] {
    db = db_open(dir.path()).value();
    opener_wait = db_busy_wait_ms(**db->lock());
  }).join();
  EXPECT_EQ(opener_wait, kDbBusyTimeoutMs);
  // This thread did not open the database and has not been given it yet, so it still has the
  // patient wait.
  EXPECT_EQ(db_busy_wait_ms(**db->lock()), kDbPatientWaitMs);
  db_window_thread_set(*db);
  EXPECT_EQ(db_busy_wait_ms(**db->lock()), kDbBusyTimeoutMs);
  // A third thread shows that the handover changes the wait of the calling thread and not of
  // everyone.
  int other_wait = 0;
  std::thread([&] { other_wait = db_busy_wait_ms(**db->lock()); }).join();
  EXPECT_EQ(other_wait, kDbPatientWaitMs);
}

// A damaged file is a clear error at the open, before anything is written to it: also damage that the
// first reads of the schema do not meet (a page in the middle of a table).
TEST(SchemaOpen, ADamagedFileIsRefusedAtOnceAndLeftAsItWas) {
  // damage edits the file's bytes in memory; they are written back before the open.
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    bool refused;
  };
  // The sound case is the control: without it, an open that refuses every file would pass. The
  // header case overwrites the 100 bytes of SQLite's file header.
  const Case cases[] = {
      {"sound", [](std::string&) {}, false},
      {"a page in the middle zeroed", [](std::string& f) { database_middle_page_fill(f, '\0'); }, true},
      {"a page in the middle overwritten", [](std::string& f) { database_middle_page_fill(f, 'Z'); }, true},
      {"the last pages cut off", [](std::string& f) { f.resize(f.size() - 3 * kDbPageBytes); }, true},
      {"the header overwritten", [](std::string& f) { std::fill_n(f.begin(), 100, 'x'); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path file = dir.path() / "agent.db";
    std::string bytes = sound_database_write(dir.path());
    // Makes sure there is a middle far from the first pages, and that cutting three pages off
    // cannot take the size below zero.
    ASSERT_GT(bytes.size(), 40 * kDbPageBytes);
    c.damage(bytes);
    file_bytes_write(file, bytes);

    auto opened = db_open(dir.path());
    if (!c.refused) {
      EXPECT_TRUE(opened) << opened.error().message;
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "DB_DAMAGED");
    // The opening bracket is where the first finding follows; its wording is left open.
    EXPECT_NE(opened.error().message.find(file.string() + " is damaged ("), std::string::npos) << opened.error().message;
    // bytes is the damaged image, so this compares against what was on disk just before the open.
    EXPECT_EQ(file_bytes(file), bytes) << "nothing is written to a damaged file";
  }
}

TEST(SchemaOpen, OlderFileGetsAgentColumnsAndKeepsItsRows) {
  TempDir dir;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "agent.db").c_str(), &raw), SQLITE_OK);
    // These three tables have no agent_id, and there is no search index or agents table, so the
    // open must both add columns and create objects around existing rows.
    const char* old_schema = R"sql(
      CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, engine TEXT NOT NULL, model TEXT,
        workdir TEXT, origin TEXT NOT NULL DEFAULT 'desktop', origin_key TEXT, external_id TEXT,
        permission_mode TEXT NOT NULL DEFAULT 'acceptEdits', created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL);
      CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
        session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, role TEXT NOT NULL,
        content TEXT NOT NULL, payload TEXT, created_at INTEGER NOT NULL);
      CREATE TABLE schedules (id TEXT PRIMARY KEY, name TEXT NOT NULL, prompt TEXT NOT NULL, kind TEXT NOT NULL,
        interval_min INTEGER, time_hhmm TEXT, weekdays INTEGER, engine TEXT NOT NULL, workdir TEXT,
        deliver TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, last_run_at INTEGER, next_run_at INTEGER,
        last_status TEXT, created_at INTEGER NOT NULL);
      INSERT INTO sessions(id, title, engine, created_at, updated_at) VALUES ('s1', 'Old', 'codex', 1, 2);
      INSERT INTO messages(session_id, role, content, created_at) VALUES ('s1', 'user', 'hello', 3);
      INSERT INTO schedules(id, name, prompt, kind, interval_min, engine, deliver, created_at)
        VALUES ('c1', 'Daily', 'go', 'interval', 5, 'codex', '{"kind":"desktop"}', 4);
    )sql";
    ASSERT_EQ(sqlite3_exec(raw, old_schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }

  auto db = db_open(dir.path());
  ASSERT_TRUE(db) << db.error().message;
  for (const char* table : {"sessions", "messages", "schedules"})
    EXPECT_EQ(columns_of(**db, table).back(), "agent_id") << table;

  auto session = db_session_get(**db, "s1").value();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->title, "Old");
  // Rows from before the column read as NULL. Opening does not assign an agent; that is the
  // separate step db_agent_orphans_reassign.
  EXPECT_EQ(session->agent_id, std::nullopt);
  auto messages = db_messages_list(**db, "s1").value();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "hello");
  auto schedules = db_schedules_list(**db).value();
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].deliver, Json({{"kind", "desktop"}}));
  EXPECT_EQ(schedules[0].agent_id, std::nullopt);
}

TEST_F(SchemaTest, OrphanedSessionsAndSchedulesGoToTheAgent) {
  ASSERT_TRUE(db_agent_upsert(*db, agent_with("A")));
  ASSERT_TRUE(db_agent_upsert(*db, agent_with("B")));
  ASSERT_TRUE(db_session_insert(*db, session_with("none", std::nullopt)));
  // No agent with this id was inserted, so the session names one that does not exist. It must be
  // treated like the session with none, while "kept" names B, which exists.
  ASSERT_TRUE(db_session_insert(*db, session_with("gone", "deleted-agent")));
  ASSERT_TRUE(db_session_insert(*db, session_with("kept", "B")));
  ASSERT_TRUE(db_schedule_upsert(*db, schedule_with("c-none", std::nullopt)));
  ASSERT_TRUE(db_schedule_upsert(*db, schedule_with("c-kept", "B")));
  ASSERT_TRUE(db_message_insert(*db, "gone", "user", "hi", std::nullopt));
  // Puts the same missing agent on the message, to show below that the repair leaves messages
  // alone and they keep the agent they were recorded with.
  exec("UPDATE messages SET agent_id = 'deleted-agent'");

  ASSERT_TRUE(db_agent_orphans_reassign(*db, "A"));

  EXPECT_EQ(column_of(*db, "SELECT id || '=' || agent_id FROM sessions ORDER BY id"),
            (std::vector<std::string>{"gone=A", "kept=B", "none=A"}));
  EXPECT_EQ(column_of(*db, "SELECT id || '=' || agent_id FROM schedules ORDER BY id"),
            (std::vector<std::string>{"c-kept=B", "c-none=A"}));
  EXPECT_EQ(column_of(*db, "SELECT agent_id FROM messages"), std::vector<std::string>{"deleted-agent"});
}

// Each task's id is its starting status, so a row still tells what it was after the status has
// changed.
TEST_F(SchemaTest, TasksLeftRunningBecomeInterrupted) {
  for (const char* status : {"running", "needs_you", "done", "error", "cancelled", "interrupted"})
    ASSERT_TRUE(agent_task_upsert(*db, task_with(status, status)));

  db_tasks_mark_interrupted(*db);

  auto conn = db_lock(*db).value();
  auto stmt = Stmt::prepare(conn, std::string("SELECT ") + kAgentTaskColumns + " FROM agent_tasks").value();
  int seen = 0;
  while (stmt.step().value()) {
    const AgentTask task = agent_task_from_row(stmt).value();
    // Rebuilds the row as it was inserted. Only the two unfinished statuses are then adjusted:
    // "running" becomes "interrupted" with ended_at 20, taken from updated_at, and no waiting
    // text. The other four must match unchanged.
    AgentTask expected = task_with(task.id, task.id);
    if (task.id == "running" || task.id == "needs_you") {
      expected.status = "interrupted";
      expected.ended_at = expected.updated_at;
      expected.waiting = std::nullopt;
    }
    EXPECT_EQ(task, expected) << task.id;
    ++seen;
  }
  // Without the count, an empty result would pass, since the loop would compare nothing.
  EXPECT_EQ(seen, 6);
}

TEST_F(SchemaTest, DeletingASessionCascadesButKeepsItsTasks) {
  ASSERT_TRUE(db_session_insert(*db, session_with("s1", std::nullopt)));
  ASSERT_TRUE(db_session_insert(*db, session_with("s2", std::nullopt)));
  // Both messages share the word "zebra", so the search below can tell one deleted entry from an
  // emptied index. They get the row ids 1 and 2 in this order.
  ASSERT_TRUE(db_message_insert(*db, "s1", "user", "zebra crossing", std::nullopt));
  ASSERT_TRUE(db_message_insert(*db, "s2", "user", "zebra stripes", std::nullopt));
  ASSERT_TRUE(db_engine_state_upsert(*db, "s1", "A", "codex", "ext-1"));
  AgentTask task = task_with("t1", "done");
  task.session_id = "s1";
  ASSERT_TRUE(agent_task_upsert(*db, task));

  // Plain SQL on the sessions table alone, so whatever else disappears is the work of the schema's
  // foreign keys and triggers.
  exec("DELETE FROM sessions WHERE id = 's1'");

  EXPECT_TRUE(db_messages_list(*db, "s1").value().empty());
  EXPECT_EQ(column_of(*db, "SELECT COUNT(*) FROM agent_engine_state"), std::vector<std::string>{"0"});
  EXPECT_EQ(column_of(*db, "SELECT COUNT(*) FROM agent_tasks"), std::vector<std::string>{"1"});
  // The index itself no longer holds the deleted message, and still agrees with the table.
  EXPECT_EQ(column_of(*db, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'zebra'"),
            std::vector<std::string>{"2"});
  // An insert into the column named like the table is a command to the full-text index: it adds no
  // row, and the statement fails if the check finds the index inconsistent.
  exec("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')");
  auto hits = db_messages_search(*db, "zebra", 10).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].session_id, "s2");
}

TEST_F(SchemaTest, DeletingATaskDeletesItsSamples) {
  ASSERT_TRUE(agent_task_upsert(*db, task_with("t1", "running")));
  ASSERT_TRUE(agent_task_sample_insert(*db, task_with("t1", "running"), 100));
  ASSERT_TRUE(agent_task_sample_insert(*db, task_with("t1", "running"), 200));
  // The samples are not named here; they go with their task through the schema.
  exec("DELETE FROM agent_tasks WHERE id = 't1'");
  EXPECT_EQ(column_of(*db, "SELECT COUNT(*) FROM agent_task_samples"), std::vector<std::string>{"0"});
}

// Other local users may not read the conversations: the data folder is its owner's alone and the database
// with its journal files too, for a new folder and for one an older version made with wider permissions.
TEST(DbOpen, TheDataFolderAndTheDatabaseAreTheOwnersAlone) {
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After a
  // failed stat the zeroed struct gives mode 0, which fails the comparison too. The mask drops the
  // file type and keeps the permission bits.
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  TempDir dir;
  const std::filesystem::path fresh = dir.path() / "fresh" / "data";
  const std::filesystem::path older = dir.path() / "older";
  // The modes are set with chmod, since those given at creation depend on the umask. The empty
  // agent.db is valid input: SQLite treats a file of zero length as a new database.
  std::filesystem::create_directories(older);
  ::chmod(older.c_str(), 0755);
  { std::ofstream(older / "agent.db"); }
  ::chmod((older / "agent.db").c_str(), 0644);
  for (const auto& data : {fresh, older}) {
    // Must stay open through the checks: closing the last connection normally removes the -wal and
    // -shm files.
    auto db = db_open(data);
    ASSERT_TRUE(db) << db.error().message;
    {
      // A write makes sure the journal files are in use before their modes are read; the scope
      // then gives the lock back.
      auto conn = db_lock(**db);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(db_exec(*conn, "INSERT INTO settings(key, value) VALUES ('k', 'v')"));
    }
    EXPECT_EQ(mode_of(data), 0700u) << data;
    for (const char* name : {"agent.db", "agent.db-wal", "agent.db-shm"})
      EXPECT_EQ(mode_of(data / name), 0600u) << data / name;
  }
}
