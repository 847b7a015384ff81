/*
 * Checks the schedule table's store against a test database: what a write keeps or replaces, how
 * odd stored values are read, and the order and removal of rows. Records go in through the store's
 * own upsert and are compared whole after being listed, so the write and read column orders are
 * tested together. Raw SQL is used for the values that upsert would not write.
 */
#include "storage/schedules_store.h"

#include <gtest/gtest.h>

#include "storage/store_test_db.h"

namespace {
// Optional fields stay empty, which also tests that they survive as empty.
Schedule schedule_of(std::string id, std::int64_t created_at) {
  Schedule s;
  s.id = std::move(id);
  s.name = "Morning";
  s.prompt = "summarise my mail";
  s.kind = "interval";
  s.engine = "codex";
  s.deliver = Json{{"kind", "desktop"}};
  s.created_at = created_at;
  return s;
}

class SchedulesStoreTest : public StoreTestDb {
 protected:
  std::vector<std::string> schedule_ids() {
    std::vector<std::string> ids;
    // Held in a local so that the list outlives the loop over it.
    const auto schedules = db_schedules_list(*db).value();
    for (const Schedule& s : schedules) ids.push_back(s.id);
    return ids;
  }

};
}  // namespace

TEST_F(SchedulesStoreTest, UpsertKeepsCreationTimeAndTakesEverythingElse) {
  const Schedule bare = schedule_of("c", 100);
  ASSERT_TRUE(db_schedule_upsert(*db, bare));
  EXPECT_EQ(db_schedules_list(*db).value(), std::vector<Schedule>{bare});
  EXPECT_EQ(
      json_dump(schedule_json(bare)),
      R"({"id":"c","name":"Morning","prompt":"summarise my mail","kind":"interval","intervalMin":null,)"
      R"("timeHhmm":null,"weekdays":null,"engine":"codex","workdir":null,"deliver":{"kind":"desktop"},)"
      R"("enabled":true,"lastRunAt":null,"nextRunAt":null,"lastStatus":null,"createdAt":100,"agentId":null})");

  // Every field differs from the bare record except the id, so a column left out of the update
  // would show. An interval on a weekly schedule is accepted, since the store does not apply the
  // validation rules.
  const Schedule changed{.id = "c",
                         .name = "Weekly",
                         .prompt = "plan the week",
                         .kind = "weekly",
                         .interval_min = 30,
                         .time_hhmm = "08:30",
                         .weekdays = 0b0100010,
                         .engine = "native",
                         .workdir = "/w",
                         .deliver = Json{{"chatId", "42"}, {"platform", "telegram"}},
                         .enabled = false,
                         .last_run_at = 7,
                         .next_run_at = 8,
                         .last_status = "ok",
                         .created_at = 999,
                         .agent_id = "agent-1"};
  ASSERT_TRUE(db_schedule_upsert(*db, changed));
  Schedule expected = changed;
  // The first write's time stays; the 999 is ignored.
  expected.created_at = 100;
  EXPECT_EQ(db_schedules_list(*db).value(), std::vector<Schedule>{expected});
}

TEST_F(SchedulesStoreTest, StoredColumnsReadLeniently) {
  ASSERT_TRUE(db_schedule_upsert(*db, schedule_of("c", 1)));
  exec("UPDATE schedules SET enabled = 2, deliver = 'not json'");
  const Schedule read = db_schedules_list(*db).value().at(0);
  EXPECT_TRUE(read.enabled);
  EXPECT_EQ(read.deliver, nullptr);
  EXPECT_EQ(schedule_json(read)["deliver"], nullptr);

  // SQLite keeps 'yes' as text even in an INTEGER column, so reading it as a number fails, unlike
  // the 2 above, and the list fails with it.
  exec("UPDATE schedules SET enabled = 'yes'");
  auto failed = db_schedules_list(*db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "INTERNAL");
}

TEST_F(SchedulesStoreTest, ListsOldestFirstAndDeletesOnce) {
  // The expected order c, b, a matches neither the order of insertion nor that of the ids, so it
  // can come from created_at alone.
  for (const Schedule& s : {schedule_of("b", 20), schedule_of("a", 30), schedule_of("c", 10)})
    ASSERT_TRUE(db_schedule_upsert(*db, s));
  EXPECT_EQ(schedule_ids(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(db_schedule_delete(*db, "b").value());
  // The row is already gone, so nothing changes and the call reports false rather than an error.
  EXPECT_FALSE(db_schedule_delete(*db, "b").value());
  EXPECT_EQ(schedule_ids(), (std::vector<std::string>{"c", "a"}));
}
