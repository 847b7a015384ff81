#include "storage/tasks_store.h"

#include <gtest/gtest.h>

#include "storage/store_test_db.h"

namespace {
AgentTask first_write() {
  return AgentTask{.id = "t1",
                   .agent_id = "agent-a",
                   .session_id = "session-a",
                   .title = "Fix the build",
                   .origin = "desktop",
                   .status = "running",
                   .started_at = 100,
                   .updated_at = 100,
                   .services = {"github"},
                   .steps = {"read file"},
                   .tool_count = 1,
                   .input_tokens = 10,
                   .output_tokens = 20,
                   .after_task_id = "t0"};
}

class TasksStoreTest : public StoreTestDb {
 protected:
  Result<AgentTask> read(const std::string& id) {
    auto conn = TRY(db_lock(*db));
    auto stmt = TRY(
        Stmt::prepare(conn, std::string("SELECT ") + kAgentTaskColumns + " FROM agent_tasks WHERE id = ?1"));
    stmt.bind(1, id);
    if (!TRY(stmt.step())) return fail_internal("no task " + id);
    return agent_task_from_row(stmt);
  }
  // Every sample as "at status step counters".
  std::vector<std::string> samples() {
    auto conn = db_lock(*db).value();
    auto stmt =
        Stmt::prepare(conn,
                      "SELECT at || ' ' || status || ' ' || ifnull(step, '<null>') || ' ' || tool_count || "
                      "error_count || input_tokens || output_tokens FROM agent_task_samples ORDER BY at")
            .value();
    std::vector<std::string> out;
    while (stmt.step().value()) out.push_back(stmt.text(0).value());
    return out;
  }

};
}  // namespace

TEST_F(TasksStoreTest, UpsertUpdatesProgressButKeepsTheRunIdentity) {
  ASSERT_TRUE(agent_task_upsert(*db, first_write()));
  EXPECT_EQ(read("t1").value(), first_write());

  const AgentTask later{.id = "t1",
                        .agent_id = "agent-b",
                        .session_id = "session-b",
                        .title = "Fixed",
                        .origin = "cron",
                        .status = "done",
                        .started_at = 999,
                        .ended_at = 300,
                        .updated_at = 300,
                        .services = {"github", "web"},
                        .steps = {"read file", "edit"},
                        .note = "all good",
                        .waiting = "approve?",
                        .tool_count = 4,
                        .error_count = 1,
                        .input_tokens = 50,
                        .output_tokens = 60,
                        .after_task_id = "other"};
  ASSERT_TRUE(agent_task_upsert(*db, later));

  AgentTask expected = later;
  expected.agent_id = "agent-a";
  expected.session_id = "session-a";
  expected.origin = "desktop";
  expected.started_at = 100;
  expected.after_task_id = "t0";
  EXPECT_EQ(read("t1").value(), expected);
}

TEST_F(TasksStoreTest, SamplesTakeTheLastStepAndReplaceTheSameInstant) {
  AgentTask task = first_write();
  task.steps.clear();
  ASSERT_TRUE(agent_task_upsert(*db, task));
  ASSERT_TRUE(agent_task_sample_insert(*db, task, 1000));
  task.steps = {"read file", "edit"};
  task.status = "needs_you";
  ASSERT_TRUE(agent_task_sample_insert(*db, task, 2000));
  task.status = "done";
  task.tool_count = 2;
  ASSERT_TRUE(agent_task_sample_insert(*db, task, 2000));
  EXPECT_EQ(samples(), (std::vector<std::string>{"1000 running <null> 101020", "2000 done edit 201020"}));

  AgentTask unknown = first_write();
  unknown.id = "never-written";
  EXPECT_EQ(agent_task_sample_insert(*db, unknown, 1).error().code, "INTERNAL");
}

TEST_F(TasksStoreTest, ListColumnsReadLenientlyAndOtherColumnsStrictly) {
  ASSERT_TRUE(agent_task_upsert(*db, first_write()));
  struct Case {
    const char* stored;
    std::vector<std::string> read;
  };
  const Case cases[] = {
      {R"(["a","b"])", {"a", "b"}}, {"[]", {}}, {"", {}}, {"[1]", {}}, {R"({"a":"b"})", {}}, {"null", {}},
  };
  for (const Case& c : cases) {
    exec(std::string("UPDATE agent_tasks SET services = '") + c.stored + "', steps = '" + c.stored + "'");
    const AgentTask t = read("t1").value();
    EXPECT_EQ(t.services, c.read) << c.stored;
    EXPECT_EQ(t.steps, c.read) << c.stored;
    EXPECT_EQ(t.ended_at, std::nullopt);
  }

  exec("UPDATE agent_tasks SET tool_count = 'many'");
  auto failed = read("t1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "INTERNAL");
}
