/*
 * Checks the JSON form of run events and how a run's events change the session's live task. The
 * second test sends events through agent_event_emit, which reaches the recorded events, the run's
 * sink and the live task, and then reads the task back with live_task_get. It follows one session
 * from before its task is opened to after it is finished.
 */
#include "runs/live_tasks.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/test_core.h"

namespace {
AgentTask fresh_task(std::string session_id) {
  return AgentTask{.id = "task-1", .agent_id = "a", .session_id = std::move(session_id), .title = "T", .origin = "desktop",
                   .status = "running", .started_at = 1, .updated_at = 1};
}

// The table name is pasted into the SQL text, so pass only fixed names. A failed lock, prepare or
// read is not handled, as the results are dereferenced directly.
std::int64_t rows(TestCore& t, const char* table) {
  auto conn = *db_lock(*t.core->db);
  auto stmt = *Stmt::prepare(conn, std::string("SELECT COUNT(*) FROM ") + table);
  (void)stmt.step();
  return *stmt.integer(0);
}
}  // namespace

TEST(AgentEvents, PayloadShapes) {
  struct Case {
    AgentEvent event;
    const char* json;
  };
  // JSON has no NaN, so a not-a-number cost comes out as null, as absent credits do.
  const Case cases[] = {
      {{StartedEvent{"openai", std::nullopt}}, R"({"type":"started","engine":"openai","model":null})"},
      {{UsageEvent{1, 2, std::nullopt, std::nan("")}},
       R"({"type":"usage","inputTokens":1,"outputTokens":2,"credits":null,"costUsd":null})"},
      {{UsageEvent{1, 2, 3, 0.5}}, R"({"type":"usage","inputTokens":1,"outputTokens":2,"credits":3,"costUsd":0.5})"},
      {{ToolEndEvent{"c", "out", true}}, R"({"type":"toolEnd","id":"c","output":"out","isError":true})"},
      {{CompactedEvent{}}, R"({"type":"compacted"})"},
      {{ApprovalResolvedEvent{"x", false}}, R"({"type":"approvalResolved","approvalId":"x","approved":false})"},
  };
  // Comparing the dumped text also pins the order of the keys, not just their values.
  for (const Case& c : cases) EXPECT_EQ(json_dump(agent_event_json(c.event)), c.json);
  EXPECT_EQ(json_dump(agent_event_payload("s1", AgentEvent{SpeakerEvent{"a", "Ada"}})),
            R"({"sessionId":"s1","event":{"type":"speaker","agentId":"a","name":"Ada"}})");
}

TEST(LiveTasks, EventsChangeTheRecord) {
  TestCore t;
  std::vector<std::string> sunk;
  RunContext ctx{.session_id = "s1"};
  ctx.event_sink = std::make_shared<const EventSink>(
      [&](const std::string& id, const AgentEvent& e) { sunk.push_back(id + ":" + std::string(agent_event_type(e))); });

  // Without a live task the event is still delivered, but no task row comes of it.
  agent_event_emit(*t.core, ctx, AgentEvent{TextEvent{"before any task"}});
  EXPECT_EQ(rows(t, "agent_tasks"), 0) << "no live task, nothing written";
  EXPECT_EQ(t.events.size(), 1u);

  live_task_open(*t.core, fresh_task("s1"));
  // Nine starts are one more than the eight steps kept, so the list must begin at step 2 while the
  // count reaches 9.
  for (int i = 1; i <= 9; ++i) agent_event_emit(*t.core, ctx, AgentEvent{ToolStartEvent{"c", "bash", "step " + std::to_string(i)}});
  // Of the two ends only the failed one counts, hence one error below.
  agent_event_emit(*t.core, ctx, AgentEvent{ToolEndEvent{"c", "", false}});
  agent_event_emit(*t.core, ctx, AgentEvent{ToolEndEvent{"c", "", true}});
  // Blank text must not replace the note; the next text has its run of blanks and its line break
  // folded into single blanks.
  agent_event_emit(*t.core, ctx, AgentEvent{TextEvent{"   "}});
  agent_event_emit(*t.core, ctx, AgentEvent{TextEvent{"A  long\nreply"}});
  agent_event_emit(*t.core, ctx, AgentEvent{UsageEvent{100, 5, std::nullopt, std::nullopt}});
  // The later usage replaces the earlier one: 400, not 500.
  agent_event_emit(*t.core, ctx, AgentEvent{UsageEvent{400, 9, std::nullopt, std::nullopt}});
  LiveTask live = *live_task_get(*t.core, "s1");
  EXPECT_TRUE(live.dirty);
  EXPECT_EQ(live.task.tool_count, 9);
  EXPECT_EQ(live.task.steps.front(), "bash · step 2");
  EXPECT_EQ(live.task.steps.size(), 8u);
  EXPECT_EQ(live.task.error_count, 1);
  EXPECT_EQ(live.task.note, "A long reply");
  EXPECT_EQ(live.task.input_tokens, 400);
  // "bash step 1" matches no service pattern, so the category "shell" stands in, listed once for
  // all nine calls.
  EXPECT_EQ(live.task.services, (std::vector<std::string>{"shell"}));
  EXPECT_EQ(rows(t, "agent_tasks"), 1) << "only the opening write so far";

  agent_event_emit(*t.core, ctx, AgentEvent{ApprovalEvent{"ap", "shell", "rm"}});
  EXPECT_EQ(live_task_get(*t.core, "s1")->task.waiting, "shell · rm");
  agent_event_emit(*t.core, ctx, AgentEvent{ApprovalResolvedEvent{"ap", true}});
  EXPECT_EQ(live_task_get(*t.core, "s1")->task.status, "running");
  // One early text, nine starts, two ends, two texts, two usages and two approval events make 18.
  EXPECT_EQ(sunk.size(), 18u);
  EXPECT_EQ(sunk.back(), "s1:approvalResolved");

  auto done = monitor_task_finish(*t.core, "s1", "done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "done");
  EXPECT_TRUE(done->ended_at);
  EXPECT_EQ(done->waiting, std::nullopt);
  // The first finish removed the entry, so another status cannot overwrite "done".
  EXPECT_FALSE(monitor_task_finish(*t.core, "s1", "error")) << "already finished";
  EXPECT_FALSE(live_task_get(*t.core, "s1"));
}
