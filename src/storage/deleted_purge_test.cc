// The purge after a deletion: the deleted text leaves the database files, and the search index is rewritten
// in steps that each give the lock back, so that other statements run between them.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/schema.h"
#include "storage/sessions_store.h"
#include "storage/store_test_db.h"
#include "support/damaged_db.h"

namespace {
class DeletedPurge : public StoreTestDb {
 protected:
  // How often the word occurs in the database file and its log.
  std::size_t traces(std::string_view word) {
    std::size_t found = 0;
    for (const char* name : {"agent.db", "agent.db-wal"}) {
      const std::string bytes = file_bytes(dir.path() / name);
      for (std::size_t at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at + 1)) ++found;
    }
    return found;
  }
};

// Many small commits leave the index in many trees, as a long history does; the rewrite then takes many
// steps, and a statement of another thread runs between two of them while the purge is not over. At the
// end the index holds none of the deleted words, in the file or in its log.
TEST_F(DeletedPurge, TheIndexIsRewrittenInStepsThatLetOtherStatementsInAndTheTextLeavesTheFiles) {
  for (const char* id : {"gone", "kept"}) {
    Session s{.id = id, .title = id, .engine = "codex", .created_at = 1, .updated_at = 1};
    ASSERT_TRUE(db_session_insert(*db, s));
  }
  // The rows hold the words as written, the index in lower case: the lower-case words are the index's.
  auto words = [](std::string_view first, std::string_view mark, int i) {
    std::string text = fmt::format("{}{}", first, i);
    for (int k = 0; k < 40; ++k) text += fmt::format(" {}{}x{}", mark, i, k);
    return text;
  };
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(db_message_insert(*db, "gone", "user", words("ZebraSecret", "G", i), std::nullopt));
    ASSERT_TRUE(db_message_insert(*db, "kept", "user", words("PlainWord", "K", i), std::nullopt));
  }
  ASSERT_GT(traces("zebrasecret"), 0u);
  exec("DELETE FROM messages WHERE session_id = 'gone'");
  exec("DELETE FROM sessions WHERE id = 'gone'");

  int steps = 0;
  int answered_between = 0;
  PurgeSteps small{.pages = 2, .pause = std::chrono::milliseconds(0)};
  small.between = [&] {
    ++steps;
    if (steps != 3) return;
    // Another thread's statement gets through while the purge waits here; it never waits for the whole
    // rewrite (bounded, so that a purge that kept the lock fails the test instead of hanging it).
    std::packaged_task<bool()> list([&] { return db_sessions_list(*db, 10).has_value(); });
    auto answer = list.get_future();
    std::thread other(std::move(list));
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      other.detach();  // it waits for the lock this thread holds: the test has failed
      return;
    }
    other.join();
    if (answer.get()) ++answered_between;
  };
  auto purged = std::async(std::launch::async, [&] { return db_deleted_purge(*db, small); });
  ASSERT_EQ(purged.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(purged.get());
  EXPECT_GT(steps, 3);
  EXPECT_EQ(answered_between, 1);
  EXPECT_EQ(traces("zebrasecret"), 0u);
  EXPECT_GT(traces("plainword"), 0u);
  auto hits = db_messages_search(*db, "plainword7", 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
  EXPECT_TRUE(db_messages_search(*db, "zebrasecret7", 10)->empty());
}
}  // namespace
