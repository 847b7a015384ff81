// The monitor loop's ticks with an injected clock: which rows and samples a tick writes, the redraw
// event, and the hourly pruning.
#include "monitor/monitor_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "runs/live_tasks.h"
#include "storage/tasks_store.h"
#include "support/test_core.h"

namespace {
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t T = 1'900'000'000'000;  // the injected present

struct MonitorLoopTest : ::testing::Test {
  TestCore t;
  std::int64_t clock_now = T;
  MonitorState state;

  // The lambda reads clock_now at each call, so a test moves time by assigning the field before
  // ticking.
  void tick() {
    monitor_tick(*t.core, state, [this] { return clock_now; });
  }
  // A missing end time makes the task "running" with its start as the update time; a given one
  // makes it "done" and updated at its end.
  AgentTask task(std::string id, std::int64_t started, std::optional<std::int64_t> ended) {
    AgentTask task;
    task.id = id;
    task.agent_id = "a";
    task.session_id = "s-" + id;
    task.title = id;
    task.origin = "desktop";
    task.status = ended ? "done" : "running";
    task.started_at = started;
    task.ended_at = ended;
    task.updated_at = ended.value_or(started);
    return task;
  }
  std::size_t samples(const std::string& id) { return db_agent_task_samples(*t.core->db, id)->size(); }
  int redraws() const {
    int n = 0;
    for (const auto& [name, payload] : t.events) n += name == "monitor-updated";
    return n;
  }
  // The session must already be live, because its entry is dereferenced. Title and flag are set
  // separately so that a test can change a task without marking it.
  void set_live(const std::string& session, const std::string& title, bool dirty) {
    auto tasks = *t.core->live_tasks.lock();
    (*tasks)[session]->task.title = title;
    (*tasks)[session]->dirty = dirty;
  }
};
}  // namespace

TEST_F(MonitorLoopTest, NoLiveRunWritesNothing) {
  tick();
  EXPECT_EQ(redraws(), 0);
  EXPECT_TRUE(db_agent_tasks_window(*t.core->db, 0, INT64_MAX, 10)->empty());
}

TEST_F(MonitorLoopTest, SamplesEveryLiveTaskAndRewritesOnlyChangedOnes) {
  live_task_open(*t.core, task("run", T - 1000, std::nullopt));
  // Opening the task has already stored one sample, so the counts below start from 1.
  ASSERT_EQ(samples("run"), 1u);

  // The title differs from the stored one but the flag is off: a needless rewrite would show up as
  // "changed unseen" in the row.
  set_live("s-run", "changed unseen", false);
  tick();
  EXPECT_EQ(samples("run"), 2u) << "an idle live task is still sampled";
  EXPECT_EQ((*db_agent_task_get(*t.core->db, "run"))->title, "run") << "an unchanged task is not rewritten";
  EXPECT_EQ(redraws(), 1);

  set_live("s-run", "changed", true);
  clock_now += 15'000;
  tick();
  EXPECT_EQ((*db_agent_task_get(*t.core->db, "run"))->title, "changed");
  EXPECT_FALSE(live_task_get(*t.core, "s-run")->dirty) << "the write clears the changed flag";
  const auto all = *db_agent_task_samples(*t.core->db, "run");
  EXPECT_EQ(all.back().at, clock_now) << "samples carry the tick's time";
  EXPECT_EQ(redraws(), 2);
  monitor_task_finish(*t.core, "s-run", "done");
}

// No task is live here, so ticks add no samples and the counts move only through pruning and the
// explicit inserts.
TEST_F(MonitorLoopTest, PrunesOldSamplesAndEndedTasksHourly) {
  Db& db = *t.core->db;
  // The ages straddle the 90-day limit, counted from the end: both tasks started 100 days ago, but
  // only the one that ended 91 days ago is past it.
  const AgentTask old_ended = task("old", T - 100 * kDay, T - 91 * kDay);
  const AgentTask kept = task("kept", T - 100 * kDay, T - 89 * kDay);
  const AgentTask never_ended = task("open", T - 200 * kDay, std::nullopt);
  for (const AgentTask& x : {old_ended, kept, never_ended}) ASSERT_TRUE(agent_task_upsert(db, x));
  // At 10 days this sample is well within the 30-day limit, so it can only go along with its task.
  ASSERT_TRUE(agent_task_sample_insert(db, old_ended, T - 10 * kDay));
  ASSERT_TRUE(agent_task_sample_insert(db, kept, T - 31 * kDay));
  ASSERT_TRUE(agent_task_sample_insert(db, kept, T - 29 * kDay));
  ASSERT_TRUE(agent_task_sample_insert(db, never_ended, T - 200 * kDay));

  tick();  // the first tick prunes at once
  EXPECT_FALSE(*db_agent_task_get(db, "old")) << "an ended task older than 90 days goes";
  EXPECT_EQ(samples("old"), 0u) << "with its samples";
  EXPECT_TRUE(*db_agent_task_get(db, "kept"));
  EXPECT_EQ(samples("kept"), 1u) << "only samples older than 30 days go";
  EXPECT_TRUE(*db_agent_task_get(db, "open")) << "a task that never ended stays";
  EXPECT_EQ(samples("open"), 0u);

  // Already past the 30-day limit when inserted, so it survives exactly until the next pruning.
  // The first one ran at T, which makes T + 3,600,000 a gap of just one hour, not yet more than
  // that.
  ASSERT_TRUE(agent_task_sample_insert(db, kept, T - 40 * kDay));
  clock_now = T + 3'600'000;
  tick();
  EXPECT_EQ(samples("kept"), 2u) << "no second pruning within the hour";
  clock_now = T + 3'600'001;
  tick();
  EXPECT_EQ(samples("kept"), 1u) << "pruned again once more than an hour has passed";
}

TEST_F(MonitorLoopTest, LoopStopsWhenCancelled) {
  Cancel stop;
  live_task_open(*t.core, task("run", T, std::nullopt));
  // With an hour between ticks only the immediate first one can run during the test, so the second
  // sample must come from it.
  std::thread loop([&] { monitor_loop(*t.core, stop, {.clock = [] { return T + 1; }, .tick = std::chrono::hours(1)}); });
  // Polls for up to about 5 seconds (500 waits of 10 ms) instead of relying on one fixed sleep.
  for (int i = 0; i < 500 && samples("run") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(samples("run"), 2u) << "the first tick comes at once";
  stop.cancel();
  loop.join();  // an hour-long wait that ignored the cancel would hang here
  monitor_task_finish(*t.core, "s-run", "done");
}
