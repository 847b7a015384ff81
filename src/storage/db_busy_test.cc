// Another program's write lock on the database: the statements of the window's thread (the one that opened
// the database) give up after the design's five seconds, the other threads' writes wait longer, and none of
// them keeps the program's lock while it waits.
#include "storage/db_busy.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "storage/agents_store.h"
#include "storage/sessions_store.h"
#include "storage/store_test_db.h"

namespace {
using Clock = std::chrono::steady_clock;

class DbBusyTest : public StoreTestDb {
 protected:
  // Another program's connection, holding its write lock from here on.
  void other_program_locks() {
    ASSERT_EQ(sqlite3_open((dir.path() / "agent.db").c_str(), &other_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    locked_at_ = Clock::now();
  }
  void other_program_lets_go() {
    if (!other_) return;
    sqlite3_exec(other_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other_);
    other_ = nullptr;
  }
  void TearDown() override { other_program_lets_go(); }
  double seconds_locked() const { return std::chrono::duration<double>(Clock::now() - locked_at_).count(); }

  sqlite3* other_ = nullptr;
  Clock::time_point locked_at_;
};
}  // namespace

TEST_F(DbBusyTest, TheWindowGivesUpAfterFiveSecondsWhileItsReadsAndALongerWaitGoOn) {
  ASSERT_TRUE(db_session_insert(*db, Session{.id = "s", .title = "t", .engine = "codex"}));
  other_program_locks();

  // A run's write, on a thread of its own, waits for the other program.
  std::atomic<bool> run_write_over{false};
  auto run_write = std::async(std::launch::async, [&] {
    auto stored = db_message_insert(*db, "s", "assistant", "written after the wait", std::nullopt);
    run_write_over = true;
    return stored.has_value() ? std::string() : stored.error().message;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The window's reads go on meanwhile.
  auto listed = db_sessions_list(*db, 10);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_FALSE(run_write_over);

  // The window's write says the database is locked, long before the other program lets go (here, after
  // twenty seconds); its time is not measured beyond that.
  auto saved = db_memory_insert(*db, "user", "likes tea");
  EXPECT_LT(seconds_locked(), 20.0);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(db_error_locked(saved.error())) << saved.error().message;
  EXPECT_FALSE(run_write_over) << "the run's write waits longer than the window's";
  EXPECT_TRUE(db_sessions_list(*db, 10));

  // A write of the window's thread that someone waits for briefly gives up sooner still.
  {
    auto conn = db_lock(*db).value();
    DbBusyWait brief(conn, 200);
    auto stmt = Stmt::prepare(conn, "INSERT INTO settings(key, value) VALUES ('k', 'v')").value();
    auto done = stmt.run();
    ASSERT_FALSE(done);
    EXPECT_TRUE(db_error_locked(done.error()));
  }

  while (seconds_locked() < 7.0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(run_write_over) << "the run's write still waits past the window's five seconds";
  other_program_lets_go();
  EXPECT_EQ(run_write.get(), "") << "the run's write is stored once the other program let go";
  auto messages = db_messages_list(*db, "s");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(messages->front().content, "written after the wait");
  EXPECT_TRUE(db_memory_insert(*db, "user", "likes tea"));
}
