// Whole turns through the native engine against the scripted model server: the stored rows, the order of
// the "agent-event" steps and the task monitor's record.
#include "turn/turn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "agents/agents.h"
#include "models/native_run.h"
#include "platform/endpoints.h"
#include "runs/approval.h"
#include "runs/run_registry.h"
#include "storage/gateway_store.h"
#include "storage/schema.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "storage/tasks_store.h"
#include "support/address_spellings.h"
#include "support/fake_http_server.h"
#include "support/fake_model_server.h"
#include "support/test_core.h"

namespace {
// A tool that asks the user before it acts, standing in for the tools that need approval.
ToolOutput asking_tool(AppCore& core, const RunContext& ctx, const ToolCall& call) {
  // approval_wait blocks the turn's thread until the request is answered. In an unattended run it
  // gives false without asking, so a refusal and a run with nobody present end in the same error
  // output.
  if (approval_wait(core, ctx, call.name, "rm -rf build")) return {"removed", false};
  return {"The user denied this action.", true};
}

// The executor is shared by the whole process. The destructor resets it even when a failed ASSERT
// leaves the test early, so later tests don't inherit it. Scopes must not be nested, because the
// inner one would clear the outer one's executor.
struct ExecutorScope {
  explicit ExecutorScope(ToolExecutor executor) { native_tool_executor_set(executor); }
  ~ExecutorScope() { native_tool_executor_set(nullptr); }
};


// A core with one agent and one session, whose "openai" engine points at the scripted server. The
// helpers read what a turn left behind, in the database and in the captured events, for the
// session named by session_id; a test that needs an empty session assigns a new id there and the
// helpers follow.
struct TurnTest : ::testing::Test {
  TestCore t;
  FakeModelServer fake;
  Agent agent;
  std::string session_id;

  void SetUp() override {
    // The keyring outlives a single test, so a key left there would make the Anthropic engine
    // ready and change which engine answers.
    secret_store_delete("anthropic-api-key");
    // A request to Anthropic also ends at the scripted server, never at the real service.
    endpoint_override("anthropic", fake.base_url());
    AppConfig config = app_config_default();
    config.openai = OpenAiConfig{fake.openai_base_url(), "test-model"};
    ASSERT_TRUE(config_save(*t.core->db, config));
    // Without an id a new agent is created; tests that pass agent.id later change this same agent
    // instead.
    agent = *agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = "Ada", .priority = {"openai"}});
    session_id = (*t.call("session_create", {{"input", Json::object()}}))["id"];
  }
  void TearDown() override { secret_store_delete("anthropic-api-key"); }

  // Runs on the calling thread and returns after the "finished" step, so a test that must answer
  // or stop the run does so from a second thread. The sink is null because the steps are captured
  // by the core under test anyway.
  Result<std::string> turn(std::string text, bool interactive = true, std::vector<std::string> agents = {}) {
    return run_turn(t.core, session_id, text, agents, nullptr, interactive);
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : t.events)
      if (name == "agent-event" && payload["sessionId"] == session_id) out.push_back(payload["event"]);
    return out;
  }
  // Joins the step types with blanks, so that one string comparison checks both which steps came
  // and their order.
  std::string types() const {
    std::string out;
    for (const Json& e : events()) out += (out.empty() ? "" : " ") + e["type"].get<std::string>();
    return out;
  }
  std::vector<StoredMessage> rows() const { return *db_messages_list(*t.core->db, session_id); }
  std::string roles() const {
    std::string out;
    for (const StoredMessage& m : rows()) out += (out.empty() ? "" : " ") + m.role;
    return out;
  }
  // What a one-line script on the database does, outside the program: sets the OpenAI-compatible address.
  void base_url_rewrite(const std::string& address) const {
    // A connection of its own goes past the program's commands, so nothing learns of the change.
    // json_set replaces the one field and leaves the rest of the stored settings as they were.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((t.core->data_dir / "agent.db").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE settings SET value = json_set(value, '$.openai.baseUrl', ?1) WHERE key = 'config'",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    // The length is passed explicitly, so the text is bound whole whatever characters it holds.
    sqlite3_bind_text(stmt, 1, address.data(), static_cast<int>(address.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // The statement has to be finalized first, since sqlite3_close refuses to close a connection
    // that still has one.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
  }
  std::vector<AgentTask> tasks() const {
    auto conn = *db_lock(*t.core->db);
    // Tasks opened in the same millisecond share started_at; rowid then keeps them in the order
    // they were inserted, so back() is the latest.
    auto stmt = *Stmt::prepare(conn, std::string("SELECT ") + kAgentTaskColumns + " FROM agent_tasks ORDER BY started_at, rowid");
    std::vector<AgentTask> out;
    while (*stmt.step()) out.push_back(*agent_task_from_row(stmt));
    return out;
  }
};
}  // namespace

TEST_F(TurnTest, PlainAnswer) {
  FakeReply reply = FakeReply::say("Hello there");
  reply.input_tokens = 120;
  reply.output_tokens = 8;
  fake.push(reply);
  // Each commit is a synced write: the message with the session and the task, then the answer with the
  // closed task and the agent's mark.
  int commits = 0;
  // The hook counts and returns 0, because any other value would turn the commit into a rollback.
  // The lock is held by a temporary and is released at the end of the statement, before the turn
  // needs it.
  sqlite3_commit_hook((*db_lock(*t.core->db))->raw, [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  auto answer = turn("  Plan   my\ttrip  ");
  // The hook holds a pointer to a local variable, so it is removed before anything can end the
  // test.
  sqlite3_commit_hook((*db_lock(*t.core->db))->raw, nullptr, nullptr);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(*answer, "Hello there");
  EXPECT_EQ(types(), "started speaker usage text finished");
  EXPECT_EQ(events().back(), Json({{"type", "finished"}, {"status", "done"}, {"text", "Hello there"}}));
  // The engine named here is the first of the agent's priority list, sent before any engine has
  // been tried; the model is not yet known and stays null.
  EXPECT_EQ(events()[0], Json({{"type", "started"}, {"engine", "openai"}, {"model", nullptr}}));

  const auto stored = rows();
  EXPECT_EQ(roles(), "user assistant");
  // The stored message loses only its outer blanks, while the title made from it also joins the
  // words with single blanks.
  EXPECT_EQ(stored[0].content, "Plan   my\ttrip");
  EXPECT_EQ(stored[0].agent_id, std::nullopt) << "the user's row is never stamped";
  EXPECT_EQ(stored[1].agent_id, agent.id);
  EXPECT_EQ(json_dump(*stored[1].payload), R"({"blocks":[{"t":"text","text":"Hello there"}]})");

  const Session session = **db_session_get(*t.core->db, session_id);
  EXPECT_EQ(session.title, "Plan my trip");
  EXPECT_EQ(session.engine, "openai");

  const auto task = tasks().at(0);
  EXPECT_EQ(task.status, "done");
  EXPECT_EQ(task.title, "Plan my trip");
  EXPECT_EQ(task.note, "Hello there");
  EXPECT_EQ(task.input_tokens, 120);
  EXPECT_TRUE(task.ended_at);
  EXPECT_TRUE(runs_running_list(*t.core).empty());

  const ModelCall call = fake.calls().at(0);
  EXPECT_EQ(call.body["model"], "test-model");
  const std::string system = call.body["messages"][0]["content"];
  EXPECT_NE(system.find("\n\n# Your role\nYou are the agent \"Ada\"."), std::string::npos) << system;
}

TEST_F(TurnTest, ToolCallsRunThroughTheExecutorAndTheLoopGoesOn) {
  // Neither tool exists: the executor answers each with an error and the loop goes on.
  FakeReply calls = FakeReply::call("c1", "read_notes", Json{{"path", "a.txt"}}, "Let me look.");
  // The second call's arguments are not valid JSON. They are kept under "_invalid_json" rather
  // than dropped, so the call still gets its own result and the model sees what it sent.
  calls.tool_calls.push_back(FakeToolCall{"c2", "grep_notes", Json::object(), "{broken"});
  fake.push(calls);
  fake.push(FakeReply::say("Nothing there."));
  auto answer = turn("look at a.txt");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "Nothing there.");
  EXPECT_EQ(types(), "started speaker usage text toolStart toolEnd toolStart toolEnd usage text finished");
  // Index 5 follows from the order above: started 0, speaker 1, usage 2, text 3, toolStart 4,
  // toolEnd 5.
  EXPECT_EQ(events()[5], Json({{"type", "toolEnd"}, {"id", "c1"}, {"output", "Unknown tool read_notes"}, {"isError", true}}));

  // The results of both calls share one tool row, with one line of content and one block for each
  // call.
  EXPECT_EQ(roles(), "user assistant tool assistant");
  const StoredMessage call_row = rows()[1];
  // Block 0 is the text "Let me look." and block 1 the first call, so block 2 is the call with the
  // broken arguments.
  EXPECT_EQ((*call_row.payload)["blocks"][2]["input"], Json({{"_invalid_json", "{broken"}}));
  const StoredMessage tool_row = rows()[2];
  EXPECT_EQ(tool_row.content, "read_notes: {\"path\":\"a.txt\"}\ngrep_notes: {\"_invalid_json\":\"{broken\"}");
  EXPECT_EQ(json_dump((*tool_row.payload)["blocks"][0]),
            R"({"content":"Unknown tool read_notes","id":"c1","is_error":true,"t":"tool_result"})");

  const Json second = fake.calls().at(1).body["messages"];
  EXPECT_EQ(second[2]["tool_calls"].size(), 2u);
  // Messages 0 to 2 are the system prompt, the user's text and the assistant's calls. The "Error:
  // " in front is added for the model; the stored block carries the is_error flag instead.
  EXPECT_EQ(second[3], Json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "Error: Unknown tool read_notes"}}));
  const auto task = tasks().at(0);
  EXPECT_EQ(task.tool_count, 2);
  EXPECT_EQ(task.error_count, 2);
  EXPECT_EQ(task.steps, (std::vector<std::string>{"read_notes · {\"path\":\"a.txt\"}",
                                                  "grep_notes · {\"_invalid_json\":\"{broken\"}"}));
}

TEST_F(TurnTest, ApprovalsAskTheUserAndWaitForTheAnswer) {
  ExecutorScope scope(asking_tool);
  // Both rounds use the same session, so the events are cleared each time and the round's own task
  // is the last one in the list.
  for (bool approved : {false, true}) {
    t.events.clear();
    fake.push(FakeReply::call("c1", "shell", Json{{"command", "rm -rf build"}}));
    fake.push(FakeReply::say("ok"));
    std::optional<AgentTask> waiting_row;
    // The turn blocks this thread while it waits for approval, so the answer has to come from
    // another one.
    std::thread answerer([&] {
      const std::string id = pending_approval_wait(*t.core);
      // The approval can be seen before the task's row shows it, so the row is read again every 10
      // ms, up to 1000 times, which is about ten seconds. Answering earlier could miss the waiting
      // state altogether.
      for (int i = 0; i < 1000 && (!waiting_row || waiting_row->status != "needs_you"); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waiting_row = tasks().back();
      }
      EXPECT_TRUE(*t.call("approval_answer", {{"approvalId", id}, {"approved", approved}}));
      EXPECT_FALSE(*t.call("approval_answer", {{"approvalId", id}, {"approved", approved}})) << "answered once";
    });
    auto answer = turn("clean up");
    // Joined before the first ASSERT, because leaving the test with a joinable thread would
    // terminate the process. The join also makes waiting_row complete before it is read below.
    answerer.join();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(types(), "started speaker usage toolStart approval approvalResolved toolEnd usage text finished");
    // started 0, speaker 1, usage 2 and toolStart 3 come first, so the question is at 4, its
    // answer at 5 and the tool's output at 6.
    const Json ask = events()[4];
    EXPECT_EQ(ask["tool"], "shell");
    EXPECT_EQ(ask["summary"], "rm -rf build");
    EXPECT_EQ(events()[5], Json({{"type", "approvalResolved"}, {"approvalId", ask["approvalId"]}, {"approved", approved}}));
    EXPECT_EQ(events()[6]["output"], approved ? "removed" : "The user denied this action.");
    ASSERT_TRUE(waiting_row);
    EXPECT_EQ(waiting_row->status, "needs_you") << "the waiting task is written at once";
    EXPECT_EQ(waiting_row->waiting, "shell · rm -rf build");
    EXPECT_EQ(tasks().back().status, "done");
    // The text of the question is cleared once the run goes on, so a finished task does not still
    // look as if it waits.
    EXPECT_EQ(tasks().back().waiting, std::nullopt);
  }
}

TEST_F(TurnTest, UnattendedRunsAreRefusedWithoutAsking) {
  ExecutorScope scope(asking_tool);
  fake.push(FakeReply::call("c1", "shell", Json::object()));
  fake.push(FakeReply::say("could not"));
  // The refusal goes back to the model as a tool error and the turn still ends well with the
  // second reply. No approval steps are sent, as nobody could answer them.
  ASSERT_TRUE(turn("clean up", /*interactive=*/false));
  EXPECT_EQ(types(), "started speaker usage toolStart toolEnd usage text finished");
  EXPECT_EQ(events()[4]["output"], "The user denied this action.");
}

TEST_F(TurnTest, StopDuringASlowReplyEndsTheTurnAndLeavesTheSessionUsable) {
  FakeReply slow = FakeReply::say("too late");
  // Far longer than the test should take: the turn returns soon only if the stop breaks off the
  // waiting request.
  slow.delay = std::chrono::seconds(30);
  fake.push(slow);
  std::thread stopper([&] {
    // Waiting for the request to arrive makes sure that the stop hits a reply in progress and not
    // the time before the first agent runs.
    ASSERT_TRUE(fake.wait_for_calls(1, std::chrono::seconds(10)));
    EXPECT_TRUE(*t.call("run_cancel", {{"sessionId", session_id}}));
  });
  auto answer = turn("hello");
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "CANCELLED");
  EXPECT_EQ(answer.error().message, "Stopped");
  EXPECT_EQ(types(), "started speaker finished");
  EXPECT_EQ(events().back(), Json({{"type", "finished"}, {"status", "cancelled"}, {"text", ""}}));
  EXPECT_EQ(roles(), "user stopped") << "no notice for a cancellation, only the stop's mark";
  EXPECT_EQ(rows()[1].payload, (Json{{"userRowId", rows()[0].id}})) << "the mark names the stopped message";
  EXPECT_EQ(tasks().at(0).status, "cancelled");

  // The next request keeps the stopped text and says it was stopped, between it and the new message.
  fake.push(FakeReply::say("back"));
  EXPECT_EQ(turn("again").value_or(""), "back");
  const std::string sent = fake.calls().at(1).body.dump();
  const std::size_t stopped_text = sent.find("hello"), mark = sent.find("The user stopped the request above"),
                    next = sent.find("again");
  // A text that isn't found gives npos, the largest value. A missing first or second text
  // therefore already fails its comparison, and only the last one needs a check of its own.
  EXPECT_TRUE(stopped_text < mark && mark < next && next != std::string::npos) << sent;

  // A stop that comes before the first agent runs: the message is kept and its task still ends.
  auto reserved = run_register(t.core, session_id);
  ASSERT_TRUE(reserved);
  // The reservation registers the run before run_turn is called, so the stop already finds it. The
  // message and its task are still stored, then agents_run sees the stop before the first agent
  // and closes the task as cancelled.
  runs_cancel(*t.core, session_id);
  auto stopped = run_turn(t.core, session_id, "third", {}, nullptr, true, std::move(*reserved));
  EXPECT_EQ(stopped.error().code, "CANCELLED");
  EXPECT_EQ(tasks().back().status, "cancelled");
  // The two requests are those for "hello" and "again".
  EXPECT_EQ(fake.calls().size(), 2u) << "no model request after the stop";
  EXPECT_EQ(roles(), "user stopped user assistant user stopped");
}

namespace {
// What a previous process left of a chat run when it was stopped mid-run.
struct CutRun {
  const char* name;
  const char* task_status;          // the run's task as the process left it
  bool stopped_already = false;     // the user's Stop had stored its mark
  bool inbox_open = false;          // a chat bot's inbox still holds the message, to answer it at this start
  bool partial_answer = false;      // the run had stored a tool call before it was cut
  bool closed;                      // the start closes the request as a stopped one
};
}  // namespace

// A request whose run a crash cut short is closed at the next start as a stopped one is: the next message
// reaches the model with the note between them, never merged into one request with it. A request that was
// answered, already stopped, or that a chat inbox answers again at this start is left as it is.
TEST_F(TurnTest, ARequestCutByACrashIsClosedLikeAStoppedOne) {
  // After the task's status the flags are, in order: stopped_already, inbox_open, partial_answer
  // and closed.
  const std::vector<CutRun> cases = {
      {"cut mid-run", "running", false, false, false, true},
      {"cut while waiting for an approval", "needs_you", false, false, false, true},
      {"cut after a tool call", "running", false, false, true, true},
      {"stopped, then cut before its task ended", "running", true, false, false, false},
      {"answered", "done", false, false, false, false},
      {"held open by a chat inbox", "running", false, true, false, false},
  };
  for (const CutRun& cut : cases) {
    SCOPED_TRACE(cut.name);
    // A session for each case, so that rows and marks of an earlier case don't count in this one.
    session_id = (*t.call("session_create", {{"input", Json::object()}}))["id"];
    // Message and task are written directly and no turn runs, which leaves the database as a
    // process would that ended in the middle of one.
    const std::int64_t user_row = db_message_insert(*t.core->db, session_id, "user", "DELETE-ALL-MY-NOTES HOLD", std::nullopt)->id;
    AgentTask task{.id = std::string("task-") + cut.name, .agent_id = agent.id, .session_id = session_id,
                   .title = "cut", .origin = "desktop", .status = cut.task_status, .started_at = 1, .updated_at = 2};
    ASSERT_TRUE(agent_task_upsert(*t.core->db, task));
    if (cut.partial_answer) {
      // The call has no tool row after it. An assistant row alone must not make the request count
      // as answered.
      ASSERT_TRUE(db_message_insert(*t.core->db, session_id, "assistant", "",
                                    Json{{"blocks", Json::array({Json{{"t", "tool_use"}, {"id", "c1"}, {"name", "bash"},
                                                                      {"input", Json::object()}}})}}));
    }
    if (cut.stopped_already) {
      ASSERT_TRUE(db_message_stopped_mark(*t.core->db, session_id, user_row));
    }
    if (cut.inbox_open) {
      const std::string event = std::string("telegram:1:") + cut.name;
      ASSERT_TRUE(*db_gateway_inbox_add(*t.core->db, event, "telegram", "{}", 1));
      auto conn = *db_lock(*t.core->db);
      // Ties the inbox entry to this session, which is how the start can tell that the chat will
      // answer the message again.
      ASSERT_TRUE(db_gateway_inbox_stored(conn, event, session_id, std::nullopt));
    }
    const std::string before = roles();

    db_tasks_mark_interrupted(*t.core->db);

    if (!cut.closed) {
      EXPECT_EQ(roles(), before) << "nothing is added";
      // Where nothing is closed there is no note to look for in a next request, so the case ends
      // here.
      continue;
    }
    EXPECT_EQ(roles(), before + " stopped");
    EXPECT_EQ(rows().back().payload, (Json{{"userRowId", user_row}})) << "the mark names the cut request";
    // The start can be repeated, so closing a request has to leave it in a state that a second
    // pass does not close again.
    db_tasks_mark_interrupted(*t.core->db);
    EXPECT_EQ(roles(), before + " stopped") << "a second start adds nothing";

    fake.push(FakeReply::say("Sunny."));
    const std::size_t calls = fake.calls().size();
    EXPECT_EQ(turn("what is the weather").value_or(""), "Sunny.");
    ASSERT_EQ(fake.calls().size(), calls + 1);
    const std::string sent = fake.calls().back().body.dump();
    // The body is searched as dumped JSON, where a line break is written as a backslash and an n;
    // hence the doubled backslashes. Found in this form, the two messages would have been merged
    // into one request.
    EXPECT_EQ(sent.find("DELETE-ALL-MY-NOTES HOLD\\n\\nwhat is the weather"), std::string::npos) << sent;
    const std::size_t cut_text = sent.find("DELETE-ALL-MY-NOTES HOLD"), note = sent.find("The user stopped the request above"),
                      next = sent.find("what is the weather");
    EXPECT_TRUE(cut_text < note && note < next && next != std::string::npos) << sent;
  }
}

TEST_F(TurnTest, FailuresEndInANoticeAndKeepWhatWasStored) {
  FakeReply dropped;
  dropped.drop_connection = true;
  // A refused key, a server error, a lost connection and a successful status without any choice in
  // the body. The agent has one engine, so each of them leaves nothing to fall back to and ends in
  // the same code.
  const FakeReply failures[] = {FakeReply::error(401, "bad key"), FakeReply::error(503, "down"), dropped,
                                FakeReply::raw(200, "{\"choices\": []}")};
  for (const FakeReply& failure : failures) {
    t.events.clear();
    fake.push(failure);
    auto answer = turn("hi");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "NO_ENGINE_READY");
    EXPECT_EQ(types(), "started speaker notice finished");
    // The agent's name is put in front for the notice only; the error returned to the caller stays
    // without it.
    EXPECT_EQ(events()[2]["message"], "Ada: " + answer.error().message);
    EXPECT_EQ(events().back()["status"], "error");
    EXPECT_EQ(rows().back().role, "notice");
    EXPECT_EQ(*rows().back().payload, Json({{"code", "NO_ENGINE_READY"}}));
    EXPECT_EQ(tasks().back().status, "error");
  }
  // The user's message remains after a failure, and the session takes the next turn each time.
  EXPECT_EQ(roles(), "user notice user notice user notice user notice");
  EXPECT_TRUE(runs_running_list(*t.core).empty());
}

TEST_F(TurnTest, AnEngineWithoutKeyFallsBackToTheNext) {
  // Anthropic comes first but SetUp removed its key, so it is passed over before any request and
  // the reply below goes to the second engine.
  agent = *agent_upsert(*t.core->db, t.core->workspace_dir, agent.id, AgentInput{.name = "Ada", .priority = {"anthropic", "openai"}});
  fake.push(FakeReply::say("from openai"));
  ASSERT_EQ(turn("hi").value_or(""), "from openai");
  EXPECT_EQ(types(), "started speaker notice usage text finished");
  const std::string message = "Ada is using openai (anthropic: no Anthropic API key)";
  EXPECT_EQ(events()[2], Json({{"type", "notice"}, {"code", "ENGINE_FALLBACK"}, {"message", message}}));
  EXPECT_EQ(roles(), "user notice assistant");
  EXPECT_EQ(rows()[1].content, message);
  // The stamp at the end of the agent's run covers every row without an agent id that was added
  // since it began, except the user's, so the notice gets it as well as the answer.
  EXPECT_EQ(rows()[1].agent_id, agent.id);
  EXPECT_EQ(fake.calls().at(0).api, "openai");
}

TEST_F(TurnTest, LongHistoryIsCompactedOnce) {
  ASSERT_TRUE(db_message_insert(*t.core->db, session_id, "user", "start", std::nullopt));
  // Long enough to push the history over the limit at which it is summarized before the turn's own
  // request.
  const auto big = *db_message_insert(*t.core->db, session_id, "assistant", std::string(490'000, 'x'), std::nullopt);
  // Replies are handed out in the order they were pushed: the summary request takes this one, the
  // turn's own request the next.
  fake.push(FakeReply::say("SUMMARY"));
  fake.push(FakeReply::say("continuing"));
  ASSERT_EQ(turn("continue").value_or(""), "continuing");
  // Two requests were made but there is one usage step, since the summary request doesn't report
  // its own.
  EXPECT_EQ(types(), "started speaker compacted usage text finished");

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body["messages"][0]["content"], kSummaryPrompt);
  EXPECT_EQ(calls[0].body["messages"].back()["content"], "Summarize the conversation above now.");
  EXPECT_EQ(calls[0].body["tools"], Json::array());
  // The summary takes the place of the old messages and is joined with the new one into a single
  // user message, at index 1 after the system prompt.
  EXPECT_EQ(calls[1].body["messages"][1]["content"], "[Summary of the earlier conversation]\nSUMMARY\n\ncontinue");
  const StoredMessage summary = rows()[3];
  EXPECT_EQ(summary.role, "summary");
  EXPECT_EQ(summary.content, "Earlier conversation summarized");
  // The summary covers the messages up to the long one. The new message was stored before the
  // summary but has a higher id, so it is still sent in full.
  EXPECT_EQ(*summary.payload, Json({{"summary", "SUMMARY"}, {"upToId", big.id}}));
}

TEST_F(TurnTest, StopAlsoEndsTheSummaryRequest) {
  ASSERT_TRUE(db_message_insert(*t.core->db, session_id, "user", std::string(490'000, 'y'), std::nullopt));
  FakeReply slow = FakeReply::say("SUMMARY");
  slow.delay = std::chrono::seconds(30);
  fake.push(slow);
  std::thread stopper([&] {
    // The first request here is the one for the summary, so the stop comes while the turn's own
    // request has not been sent.
    ASSERT_TRUE(fake.wait_for_calls(1, std::chrono::seconds(10)));
    runs_cancel(*t.core, session_id);
  });
  auto answer = turn("continue");
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "CANCELLED");
  EXPECT_EQ(roles(), "user user stopped") << "no summary is stored after Stop, only the stop's mark";
}

TEST_F(TurnTest, TheLoopStopsAfterFortyRequests) {
  // The fallback answers whenever no reply is queued, so the model asks for another tool call
  // without end and only the limit stops the loop.
  fake.set_fallback(FakeReply::call("c", "noop", Json::object(), "working"));
  // Reaching the limit is not an error: the turn gives the text of the last reply.
  ASSERT_EQ(turn("go").value_or(""), "working");
  EXPECT_EQ(fake.call_count(), 40u);
  std::size_t tool_rows = 0;
  for (const StoredMessage& m : rows()) tool_rows += m.role == "tool";
  EXPECT_EQ(tool_rows, 40u) << "the 40th reply's calls still run";
  // The task keeps no more than 8 steps in its list, while tool_count goes on counting all 40
  // calls.
  EXPECT_EQ(tasks().at(0).steps.size(), 8u);
  EXPECT_EQ(tasks().at(0).tool_count, 40);
}

TEST_F(TurnTest, ProviderBlocksGoBackUnchanged) {
  ASSERT_TRUE(secret_store_set("anthropic-api-key", "sk-ant"));
  agent = *agent_upsert(*t.core->db, t.core->workspace_dir, agent.id, AgentInput{.name = "Ada", .priority = {"anthropic"}});
  // The signature belongs to the exact thinking text. Anthropic expects such a block back
  // unmodified when tool results follow, so even a harmless change to it could have the next
  // request refused.
  const Json thinking = {{"type", "thinking"}, {"thinking", "Consider the file."}, {"signature", "c2ln"}};
  FakeReply first = FakeReply::call("t1", "read_file", Json{{"path", "a"}});
  first.provider_blocks = {thinking, Json{{"type", "compaction"}, {"content", "..."}}};
  fake.push(first);
  fake.push(FakeReply::say("done"));
  ASSERT_EQ(turn("read a").value_or(""), "done");
  // Here "compacted" comes from the provider's own compaction block in the reply; no separate
  // summary request is made.
  EXPECT_EQ(types(), "started speaker usage compacted toolStart toolEnd usage text finished");
  // For this API the system prompt is not among the messages, so index 0 is the user, 1 the
  // assistant's echoed blocks and 2 the tool results.
  const Json echoed = fake.calls().at(1).body["messages"][1]["content"];
  EXPECT_EQ(echoed[0], thinking);
  EXPECT_EQ(echoed[1]["type"], "compaction");
  EXPECT_EQ(echoed[2]["type"], "tool_use");
  EXPECT_EQ(fake.calls().at(1).body["messages"][2]["content"][0]["tool_use_id"], "t1");
}

TEST_F(TurnTest, TwoAgentsAnswerInTurnAndAFailureDoesNotStopTheNext) {
  const Agent bo = *agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = "Bo", .priority = {"openai"}});
  // The agents run one after the other and take the replies in that order: the error goes to the
  // first, the text to the second.
  fake.push(FakeReply::error(500, "boom"));
  fake.push(FakeReply::say("Bo here"));
  // Four ids give two agents: the repeated one counts once and the unknown one is passed over
  // without an error.
  auto answer = turn("both of you", true, {agent.id, bo.id, agent.id, "no-such-agent"});
  ASSERT_EQ(answer.value_or(""), "Bo here");
  // The turn has one "started" and one "finished" however many agents answer; "speaker" marks
  // where each one begins.
  EXPECT_EQ(types(), "started speaker notice speaker usage text finished");
  EXPECT_EQ(roles(), "user notice assistant");
  EXPECT_EQ(rows()[1].agent_id, agent.id);
  EXPECT_EQ(rows()[2].agent_id, bo.id);
  const auto both = tasks();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].status, "error");
  EXPECT_EQ(both[1].status, "done");
  // The link to the task before it is set even though that task failed.
  EXPECT_EQ(both[1].after_task_id, both[0].id);
  const std::string prompt = fake.calls().at(1).body["messages"][0]["content"];
  EXPECT_NE(prompt.find("\"Ada\" also take part."), std::string::npos) << "Bo is told of the other agent";
}

TEST_F(TurnTest, AgentsWhoWroteEarlierAreNamedInTheOrderOfTheirFirstMessage) {
  // Ids chosen so that the order of first messages differs from the order of the ids themselves.
  const Agent zed = *agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = "Zed", .priority = {"openai"}});
  const Agent cy = *agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = "Cy", .priority = {"openai"}});
  // The agent with the greater id writes first. Agents listed in the order of their ids would thus
  // come out the wrong way round and fail the check below.
  const auto [first, second] = zed.id < cy.id ? std::pair(cy, zed) : std::pair(zed, cy);
  // The first writer comes twice and must still be named once, at the place of its earliest
  // message.
  for (const Agent* writer : {&first, &second, &first}) {
    auto conn = *db_lock(*t.core->db);
    // Written as plain SQL because db_message_insert takes no agent id, which a row otherwise gets
    // from the stamp at the end of a run.
    auto stmt = *Stmt::prepare(conn,
                               "INSERT INTO messages(session_id, role, content, agent_id, created_at) "
                               "VALUES (?1, 'assistant', 'earlier', ?2, 0)");
    stmt.bind(1, session_id).bind(2, writer->id);
    ASSERT_TRUE(stmt.run());
  }
  fake.push(FakeReply::say("hi"));
  ASSERT_EQ(turn("hello").value_or(""), "hi");
  const std::string prompt = fake.calls().at(0).body["messages"][0]["content"];
  EXPECT_NE(prompt.find(fmt::format("\"{}\", \"{}\" also take part.", first.name, second.name)), std::string::npos)
      << prompt;
}

TEST_F(TurnTest, AStorageFailureStillFinishesTheTurn) {
  {
    auto conn = *db_lock(*t.core->db);
    // Only the stamp updates agent_id, so the failure strikes in the last write, after the engine
    // has answered. It is not a full disk, so the turn doesn't wait for room but writes the closed
    // task on its own and returns the error.
    ASSERT_TRUE(db_exec(conn,
                      "CREATE TRIGGER no_stamp BEFORE UPDATE OF agent_id ON messages BEGIN "
                      "SELECT RAISE(ABORT, 'disk on fire'); END;"));
  }
  fake.push(FakeReply::say("hi"));
  auto answer = turn("hello");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "disk on fire");
  // The answer was already shown when the write failed, so the notice comes after the text.
  EXPECT_EQ(types(), "started speaker usage text notice finished");
  EXPECT_EQ(events().back()["status"], "error");
  for (const AgentTask& task : tasks()) EXPECT_NE(task.status, "running");
  EXPECT_TRUE(runs_running_list(*t.core).empty());
}

TEST_F(TurnTest, RowsThatCannotBeStoredEndTheRunBeforeTheNextAnswerIsTaken) {
  ExecutorScope scope([](AppCore&, const RunContext&, const ToolCall&) { return ToolOutput{"listed", false}; });
  // A call's row that cannot be stored ends the run before its tool runs; the results' row is written
  // while the next request is on its way, and its failure ends the run before that answer is taken.
  struct Case {
    // The role whose rows the database refuses, followed by the roles that are stored all the same
    // and the steps that are sent.
    const char* role;
    const char* rows;
    const char* events;
  };
  // With "tool" refused, the call's row is stored and the tool runs before the results fail. With
  // "assistant" refused, the call itself cannot be stored, so there is no toolStart. The notice
  // has another role and goes in both times.
  for (const Case& c : {Case{"tool", "user assistant notice", "started speaker usage toolStart toolEnd notice finished"},
                        Case{"assistant", "user notice", "started speaker usage notice finished"}}) {
    SCOPED_TRACE(c.role);
    session_id = (*t.call("session_create", {{"input", Json::object()}}))["id"];
    {
      auto conn = *db_lock(*t.core->db);
      // Removes the trigger of the round before, since both rounds use the same name; in the first
      // round there is none to remove.
      ASSERT_TRUE(db_exec(conn, "DROP TRIGGER IF EXISTS no_rows"));
      ASSERT_TRUE(db_exec(conn, fmt::format("CREATE TRIGGER no_rows BEFORE INSERT ON messages WHEN new.role = '{}' "
                                            "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;",
                                            c.role)));
    }
    fake.push(FakeReply::call("c1", "ls", Json{{"path", "."}}));
    fake.push(FakeReply::say("all listed"));
    auto answer = turn("list");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message.find("disk on fire"), std::string::npos) << answer.error().message;
    EXPECT_EQ(roles(), c.rows);
    EXPECT_EQ(types(), c.events);
    EXPECT_EQ(events().back()["status"], "error");
  }
}

TEST_F(TurnTest, AStepThatThrowsStillFinishesTheTurn) {
  ExecutorScope scope([](AppCore&, const RunContext&, const ToolCall&) -> ToolOutput {
    // The exception leaves agent_run before it closes its task. turn_steps_caught turns it into an
    // INTERNAL error, and run_turn then closes the task and sends the notice and the "finished"
    // step.
    throw std::runtime_error("type_error: is_error is a number");
  });
  fake.push(FakeReply::call("c1", "ls", Json{{"path", "."}}));
  auto answer = turn("hello");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "INTERNAL");
  EXPECT_EQ(events().back()["type"], "finished");
  EXPECT_EQ(events().back()["status"], "error");
  EXPECT_EQ(events()[events().size() - 2]["type"], "notice");
  // Without any task the loop below would pass while checking nothing.
  ASSERT_FALSE(tasks().empty());
  for (const AgentTask& task : tasks()) EXPECT_NE(task.status, "running") << "the run's task is closed";
  EXPECT_TRUE(runs_running_list(*t.core).empty());
}

TEST(TurnChecks, RefusalsBeforeRegistering) {
  // A bare core instead of the fixture, because the last case needs a database without any agent.
  TestCore t;
  EXPECT_EQ(run_turn(t.core, "nope", "hi", {}, nullptr, true).error().message, "Session not found");
  ASSERT_TRUE(db_session_insert(*t.core->db, Session{.id = "s1", .title = "t", .engine = "openai"}));
  struct Case {
    std::string text;
    const char* error;
  };
  // The text is checked before the session and the agents are looked up. One character over the
  // limit is refused, and "hi" passes the text checks and fails for want of an agent.
  const Case cases[] = {
      {" \n\t ", "Message is empty"},
      {std::string(100'001, 'a'), "Message is too long (max 100,000 characters)"},
      {"hi", "Create an agent first"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_turn(t.core, "s1", c.text, {}, nullptr, true).error().message, c.error);
  EXPECT_TRUE(db_messages_list(*t.core->db, "s1")->empty());
  // A refused turn was never registered, so not even a "finished" step is sent for it.
  EXPECT_TRUE(t.events.empty());
}

TEST(TurnTitles, FromTheFirstMessage) {
  std::string letters;
  // Joined by single blanks, 61 letters make 121 characters. The cut at 60 falls just after a
  // blank, which stays in front of the ellipsis, whereas a text of exactly 60 characters is left
  // whole.
  for (int i = 0; i < 61; ++i) letters += "a ";
  EXPECT_EQ(session_title_from_text("  Plan   my\ttrip  "), "Plan my trip");
  EXPECT_EQ(session_title_from_text(" \n "), "New session");
  EXPECT_EQ(session_title_from_text(letters), letters.substr(0, 60) + "…");
  EXPECT_EQ(session_title_from_text(std::string(60, 'b')), std::string(60, 'b'));
}

// The agent's own shell can rewrite the settings in agent.db, as any program of the user can. A key saved
// for one address then never follows the address to another server: the run fails before anything is sent
// and tells the user to confirm in Settings, and only the interface's own commands move the key.
TEST_F(TurnTest, TheStoredKeyGoesOnlyWhereTheUserSavedIt) {
  // This server has no reply queued until the address is confirmed; its empty list of calls shows
  // that the key never reached it.
  FakeModelServer other;
  const std::string key = "sk-bound-0123456789";
  ASSERT_TRUE(t.call("secret_set", {{"name", "openai-api-key"}, {"value", key}}));
  auto bearer = [](const ModelCall& call) {
    // Gives the value of the authorization header as the server received it, or an empty text when
    // none was sent.
    for (const auto& [name, value] : call.request.headers)
      if (name == "authorization") return value;
    return std::string();
  };
  fake.push(FakeReply::say("saved for here"));
  ASSERT_EQ(turn("hi").value_or(""), "saved for here");
  EXPECT_EQ(bearer(fake.calls().at(0)), "Bearer " + key);

  auto rewrite = [&](const std::string& address) { base_url_rewrite(address); };
  // Each address differs from the saved one in a single part. For the second, the port is taken
  // from behind the last colon; for the third, the first four letters, "http", are replaced by
  // "https".
  const std::vector<std::string> elsewhere = {
      other.openai_base_url(),                                    // another port of the same host
      "http://localhost:" + fake.base_url().substr(fake.base_url().rfind(':') + 1) + "/v1",  // another host name
      "https" + fake.openai_base_url().substr(4),                 // another scheme
  };
  for (const std::string& address : elsewhere) {
    rewrite(address);
    auto refused = turn("hi");
    ASSERT_FALSE(refused) << address;
    EXPECT_NE(refused.error().message.find("was changed outside Settings"), std::string::npos) << refused.error().message;
    EXPECT_NE(refused.error().message.find("Confirm the address in Settings"), std::string::npos)
        << refused.error().message;
  }
  EXPECT_TRUE(other.calls().empty());
  // The count is still the one from the first turn, so the refused turns sent nothing to the saved
  // server either.
  EXPECT_EQ(fake.calls().size(), 1u);

  // Saving the settings with the rewritten address unchanged confirms nothing.
  rewrite(other.openai_base_url());
  // The settings shown already hold the rewritten address. Saving them back changes no address, so
  // it can't count as the user's choice of a new one.
  Json shown = Json(*t.call("config_get", Json::object()));
  ASSERT_TRUE(t.call("config_set", {{"config", shown}}));
  EXPECT_FALSE(turn("hi"));
  EXPECT_TRUE(other.calls().empty());

  // The user enters the key again in Settings: from then on it goes to the address shown there.
  ASSERT_TRUE(t.call("secret_set", {{"name", "openai-api-key"}, {"value", key}}));
  // Saving the key ties it to the address now in the settings, so the same turn that was refused
  // before goes through to the second server.
  other.push(FakeReply::say("confirmed"));
  ASSERT_EQ(turn("hi").value_or(""), "confirmed");
  EXPECT_EQ(bearer(other.calls().at(0)), "Bearer " + key);

  // Setting another address in Settings moves the key with it.
  shown["openai"]["baseUrl"] = fake.openai_base_url();
  // This time the address differs from the stored one and comes through the interface's own
  // command, so the key follows it without being entered again.
  ASSERT_TRUE(t.call("config_set", {{"config", shown}}));
  fake.push(FakeReply::say("moved back"));
  ASSERT_EQ(turn("hi").value_or(""), "moved back");
  // The key and the address recorded for it are kept apart, and both outlast this test in the
  // shared keyring, so both have to be cleared.
  secret_store_delete("openai-api-key");
  secret_store_origin_set("openai-api-key", "");
}

// Written so that one reader takes it for the saved server and another for a second one, a rewritten
// address never carries the key to the second server: the address checked is the address sent, and a
// text that is not the parser's own serialisation is refused before anything leaves.
TEST_F(TurnTest, NoSpellingOfTheSavedAddressCarriesTheKeyElsewhere) {
  // Records whatever request arrives, so even one that is no proper model call would show up.
  FakeHttpServer other;
  const std::string key = "sk-bound-0123456789";
  ASSERT_TRUE(t.call("secret_set", {{"name", "openai-api-key"}, {"value", key}}));
  // The port is the number behind the last colon of the server's address.
  const int saved = std::stoi(fake.base_url().substr(fake.base_url().rfind(':') + 1));
  // The settings reader trims the ends of an address: those spellings reach the saved server, and only it.
  fake.set_fallback(FakeReply::say("from the saved server"));
  for (const std::string& address : address_spellings(saved, other.port(), "v1")) {
    base_url_rewrite(address);
    const std::size_t before = fake.call_count();
    auto answered = turn("hi");
    // Either outcome is accepted, but within bounds: an answer must come from the saved server
    // with exactly one more request, and a refusal must give one of the two known reasons.
    if (answered) {
      EXPECT_EQ(*answered, "from the saved server") << address;
      EXPECT_EQ(fake.call_count(), before + 1) << address;
    } else {
      const std::string& message = answered.error().message;
      EXPECT_TRUE(message.find("was changed outside Settings") != std::string::npos ||
                  message.find("is not a web address") != std::string::npos)
          << address << ": " << message;
    }
    // Checked after each spelling and for both outcomes, so that a failure first appears with the
    // address that caused it.
    EXPECT_TRUE(other.requests().empty()) << address;
  }
  secret_store_delete("openai-api-key");
  secret_store_origin_set("openai-api-key", "");
}
