/*
 * Runs monitor_timeline and monitor_task against a database that each test fills itself. The
 * fixture reads the clock once and places its tasks in time around that reading, then compares
 * what the commands answer. The timeline tests check which tasks a window shows, in what order and
 * how many; the last test checks one task together with its samples.
 */
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "storage/tasks_store.h"
#include "support/test_core.h"

namespace {
// Times here are in milliseconds and windows in minutes, so this factor turns one into the other.
constexpr std::int64_t kMin = 60'000;

struct MonitorCommands : ::testing::Test {
  TestCore t;
  std::int64_t now = now_ms();

  // A task without an end is stored as running, one with an end as done. A failed ASSERT_TRUE
  // leaves this helper, not the test that called it.
  void add(const std::string& id, std::int64_t started, std::optional<std::int64_t> ended) {
    AgentTask task;
    task.id = id;
    task.agent_id = "a";
    task.session_id = "s";
    task.title = id;
    task.origin = "desktop";
    task.status = ended ? "done" : "running";
    task.started_at = started;
    task.ended_at = ended;
    task.updated_at = started;
    ASSERT_TRUE(agent_task_upsert(*t.core->db, task));
  }
  // Takes Json rather than a number so that a test can pass any window value. A refused call is
  // recorded as a failure and gives an empty list.
  std::vector<std::string> timeline(Json window) {
    auto out = t.call("monitor_timeline", {{"windowMin", window}});
    EXPECT_TRUE(out);
    std::vector<std::string> ids;
    if (out)
      for (const auto& task : (*out)["tasks"]) ids.push_back(task["id"]);
    return ids;
  }
};
}  // namespace

TEST_F(MonitorCommands, TimelineWindow) {
  auto empty = *t.call("monitor_timeline", {{"windowMin", 30}});
  // Compares the text, which also shows that "now" is the first key.
  EXPECT_EQ(json_dump(empty).substr(0, 7), "{\"now\":");
  EXPECT_EQ(empty["tickSec"], 15);
  EXPECT_EQ(empty["tasks"], OrderedJson::array());

  // The checks run a moment after `now`, so the window's start moves forward a little: the edge cases
  // stay clear of it by a second.
  add("long-running", now - 180 * kMin, std::nullopt);
  add("ended-31m", now - 41 * kMin, now - 31 * kMin);
  add("ended-29m", now - 40 * kMin, now - 29 * kMin);
  add("ended-4m", now - 9 * kMin, now - 4 * kMin);
  add("ended-6m", now - 10 * kMin, now - 6 * kMin);
  add("future", now + 60 * kMin, std::nullopt);
  // Starts one minute less than 7 days ago and ends 6 days ago, so it lies just inside a week.
  add("ended-6d", now - 7 * 1440 * kMin + kMin, now - 6 * 1440 * kMin);
  add("ended-8d", now - 9 * 1440 * kMin, now - 8 * 1440 * kMin);

  // A task that started after now was recorded before the clock was set back: it stays in view, first.
  using Ids = std::vector<std::string>;
  // The latest start comes first: ended-4m began 9 minutes ago, ended-6m 10, ended-29m 40 and
  // long-running 180. A task still running is shown however long ago it began.
  EXPECT_EQ(timeline(30), (Ids{"future", "ended-4m", "ended-6m", "ended-29m", "long-running"}));
  // Zero, negative and very small windows give the same list. It keeps the task that ended 4
  // minutes ago and drops the one of 6, so the smallest window lies between the two.
  for (Json window : {Json(0), Json(-30), Json(3)})
    EXPECT_EQ(timeline(window), (Ids{"future", "ended-4m", "long-running"}));
  // 100000 minutes are about 69 days, yet the task that ended 8 days ago is left out: the window
  // has an upper bound too.
  EXPECT_EQ(timeline(100000),
            (Ids{"future", "ended-4m", "ended-6m", "ended-29m", "ended-31m", "long-running", "ended-6d"}));
  EXPECT_FALSE(t.call("monitor_timeline", {{"windowMin", 1.5}}));
  EXPECT_FALSE(t.call("monitor_timeline", Json::object()));
}

TEST_F(MonitorCommands, TimelineKeepsTheLatest500) {
  // Starts lie one second apart, from t0 at 501 seconds ago to t500 at 1 second ago. One task is
  // over the limit, so t0, the oldest, has to drop out.
  for (int i = 0; i < 501; ++i) add("t" + std::to_string(i), now - 1000 * (501 - i), std::nullopt);
  const auto ids = timeline(30);
  ASSERT_EQ(ids.size(), 500u);
  EXPECT_EQ(ids.front(), "t500");
  EXPECT_EQ(ids.back(), "t1");
}

TEST_F(MonitorCommands, TaskWithSamples) {
  add("one", now - kMin, std::nullopt);
  auto bare = *t.call("monitor_task", {{"id", "one"}});
  EXPECT_EQ(bare["samples"], OrderedJson::array());
  for (const char* key : {"endedAt", "note", "waiting", "afterTaskId"}) EXPECT_TRUE(bare["task"][key].is_null()) << key;

  AgentTask task = **db_agent_task_get(*t.core->db, "one");
  // The later sample is inserted first, so the expected order below shows sorting by time and not
  // by insertion.
  ASSERT_TRUE(agent_task_sample_insert(*t.core->db, task, now));
  task.steps = {"read_file"};
  task.tool_count = 1;
  ASSERT_TRUE(agent_task_sample_insert(*t.core->db, task, now - 5));
  auto full = *t.call("monitor_task", {{"id", "one"}});
  EXPECT_EQ(json_dump(full["samples"]),
            json_dump(OrderedJson::parse(
                "[{\"taskId\":\"one\",\"at\":" + std::to_string(now - 5) +
                ",\"status\":\"running\",\"toolCount\":1,\"errorCount\":0,\"inputTokens\":0,\"outputTokens\":0,"
                "\"step\":\"read_file\"},{\"taskId\":\"one\",\"at\":" + std::to_string(now) +
                ",\"status\":\"running\",\"toolCount\":0,\"errorCount\":0,\"inputTokens\":0,\"outputTokens\":0,"
                "\"step\":null}]")));

  {
    // The block gives the connection back before the next command needs the database.
    auto conn = *db_lock(*t.core->db);
    // A stored value that is valid JSON but no list has to read as an empty list, not make the
    // command fail.
    ASSERT_TRUE(db_exec(conn, "UPDATE agent_tasks SET services = '{\"a\":1}' WHERE id = 'one'"));
  }
  EXPECT_EQ((*t.call("monitor_task", {{"id", "one"}}))["task"]["services"], OrderedJson::array());

  auto missing = t.call("monitor_task", {{"id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()["code"], "NOT_FOUND");
  EXPECT_EQ(missing.error()["message"], "Task not found");
}
