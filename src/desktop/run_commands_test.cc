/*
 * Drives the run and approval commands through TestCore::call and checks their answers, the events
 * sent and the messages stored. run_send answers while its turn still runs in the background, so a
 * test that starts a turn waits for run_tasks_idle before it reads the results. The approval test
 * blocks two threads in approval_wait and answers or cancels them from the test's own thread.
 * Events can arrive from those threads, so it reads them under events_mu while it waits.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agents/agents.h"
#include "desktop/commands.h"
#include "runs/approval.h"
#include "runs/run_registry.h"
#include "storage/sessions_store.h"
#include "support/test_core.h"

namespace {
// Polls for about 10 seconds at most (1000 times 10 ms) and then reports false instead of hanging.
// The count goes down when run_turn has returned, so zero means that the turns started so far are
// over.
bool run_tasks_idle() {
  for (int i = 0; i < 1000 && run_tasks_pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return run_tasks_pending() == 0;
}
}  // namespace

TEST(RunCommands, SendRefusesBeforeAnswering) {
  TestCore t;
  ASSERT_TRUE(db_session_insert(*t.core->db, Session{.id = "s1", .title = "t", .engine = "openai"}));
  EXPECT_EQ(t.call("run_send", {{"sessionId", "s1"}, {"prompt", "hi"}}).error()["message"], "Create an agent first");
  // With an agent in place the refusals below come from the other rules.
  ASSERT_TRUE(agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = "Ada", .priority = {"openai"}}));

  struct Case {
    std::string session, prompt, code, message;
  };
  // The second row is one character over the limit. Two rows in a row use s1: had the first
  // refusal kept its reservation, the second would answer BUSY instead of its own message.
  const Case cases[] = {
      {"s1", " \n ", "VALIDATION_ERROR", "Message is empty"},
      {"s1", std::string(100'001, 'x'), "VALIDATION_ERROR", "Message is too long (max 100,000 characters)"},
      {"gone", "hi", "NOT_FOUND", "Session not found"},
  };
  for (const Case& c : cases) {
    auto out = t.call("run_send", {{"sessionId", c.session}, {"prompt", c.prompt}});
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error()["code"], c.code);
    EXPECT_EQ(out.error()["message"], c.message);
  }
  {
    // The guard holds the session for this block. The prompt sent meanwhile is blank, so the BUSY
    // answer shows that the reservation is tried before the prompt is checked.
    auto running = run_register(t.core, "s1");
    auto busy = t.call("run_send", {{"sessionId", "s1"}, {"prompt", "  "}});
    EXPECT_EQ(busy.error()["code"], "BUSY") << "busy is told before the empty prompt";
    EXPECT_EQ(*t.call("run_list"), OrderedJson({"s1"}));
    EXPECT_EQ(*t.call("run_cancel", {{"sessionId", "s1"}}), true);
  }
  // The guard went with the block, so there is no run left to cancel and the answer is false, not
  // an error.
  EXPECT_EQ(*t.call("run_cancel", {{"sessionId", "s1"}}), false);
  EXPECT_EQ(*t.call("approval_answer", {{"approvalId", "nope"}, {"approved", true}}), false);
  EXPECT_TRUE(db_messages_list(*t.core->db, "s1")->empty()) << "nothing refused is stored";
  EXPECT_TRUE(t.events.empty());
}

TEST(RunCommands, SendStartsTheTurnWithTheFirstEightAgents) {
  TestCore t;
  Json ids = Json::array();
  // Ten agents for a limit of eight: cmd_run_send cuts the list to A0 to A7 and does not refuse
  // it.
  for (int i = 0; i < 10; ++i) {
    auto agent = agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt,
                              AgentInput{.name = "A" + std::to_string(i), .priority = {"openai"}});
    ids.push_back(agent->id);
  }
  const std::string session = (*t.call("session_create", {{"input", Json::object()}}))["id"];
  // A null answer means that the turn was accepted, not that it has ended.
  EXPECT_EQ(*t.call("run_send", {{"sessionId", session}, {"prompt", "  all of you  "}, {"agents", ids}}), nullptr);
  ASSERT_TRUE(run_tasks_idle());
  std::vector<std::string> speakers;
  for (const auto& [name, payload] : t.events)
    if (payload["event"]["type"] == "speaker") speakers.push_back(payload["event"]["agentId"]);
  ASSERT_EQ(speakers.size(), 8u);
  // The agents speak in the order in which the command named them.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(speakers[i], ids[i]);
  EXPECT_EQ(t.events.back().second["event"]["status"], "error") << "no engine is set up";
  // The prompt was sent with spaces around it and is stored trimmed.
  EXPECT_EQ(db_messages_list(*t.core->db, session)->front().content, "all of you");
}

TEST(RunCommands, SendReservesTheSessionBeforeItAnswers) {
  TestCore t;
  ASSERT_TRUE(agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = "Ada", .priority = {"openai"}}));
  const std::string session = (*t.call("session_create", {{"input", Json::object()}}))["id"];
  EXPECT_EQ(*t.call("run_send", {{"sessionId", session}, {"prompt", "first"}}), nullptr);
  // Sent without waiting for the first turn. The reservation was made before the first answer and
  // moved into the background task, so it holds whether or not that task has begun.
  auto second = t.call("run_send", {{"sessionId", session}, {"prompt", "second"}});
  ASSERT_FALSE(second) << "a send right after another is refused, not lost";
  EXPECT_EQ(second.error()["code"], "BUSY");
  EXPECT_EQ(second.error()["message"], "This session is already running");
  EXPECT_EQ(*t.call("run_cancel", {{"sessionId", session}}), true) << "a cancel right after the send finds its run";
  ASSERT_TRUE(run_tasks_idle());
  EXPECT_EQ(t.events.back().second["event"]["type"], "finished");
  EXPECT_EQ(t.events.back().second["event"]["status"], "cancelled");
  // Looks at the raw text, since reading single keys would not show their order.
  EXPECT_TRUE(t.event_texts.back().starts_with(R"({"sessionId":")" + session + R"(","event":{"type":"finished","status":)"))
      << "the payload keeps its declaration order: " << t.event_texts.back();
  EXPECT_EQ(*t.call("run_list"), OrderedJson::array());
  const auto messages = db_messages_list(*t.core->db, session);
  ASSERT_FALSE(messages->empty());
  EXPECT_EQ(messages->front().content, "first");
  // One user message in the store means that the refused second prompt left nothing behind.
  EXPECT_EQ(std::ranges::count(*messages, std::string("user"), &StoredMessage::role), 1);

  // This send does reserve the session, then fails on the blank prompt; returning drops the
  // reservation, which the empty list confirms.
  auto refused = t.call("run_send", {{"sessionId", session}, {"prompt", " "}});
  EXPECT_EQ(refused.error()["code"], "VALIDATION_ERROR");
  EXPECT_EQ(*t.call("run_list"), OrderedJson::array()) << "a refused send gives its reservation back";
}

// A page loaded anew while questions wait reads them back as the steps that asked them, and can answer them.
TEST(RunCommands, ApprovalListGivesBackEveryWaitingQuestionUntilItIsAnswered) {
  TestCore t;
  EXPECT_EQ(*t.call("approval_list"), OrderedJson::array());
  RunContext first{.session_id = "s1"}, second{.session_id = "s2"};
  // Waits until at least `count` events have been sent, for about 10 seconds at most. The lock is
  // let go before each sleep, so that the asking threads can add their events.
  auto asked = [&](std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard hold(t.events_mu);
        if (t.event_texts.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // approval_wait blocks until its question is settled, hence a thread for each. The second starts
  // after the first event has arrived, which fixes the order that listed[0] and listed[1] rely on.
  auto shell = std::async(std::launch::async, [&] { return approval_wait(*t.core, first, "shell", "rm -r build"); });
  ASSERT_TRUE(asked(1));
  auto write = std::async(std::launch::async, [&] { return approval_wait(*t.core, second, "write_file", "notes.txt"); });
  ASSERT_TRUE(asked(2));

  const OrderedJson listed = *t.call("approval_list");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(json_dump(listed[0]), t.event_texts[0]) << "the first question, as it was sent";
  EXPECT_EQ(json_dump(listed[1]), t.event_texts[1]);

  // The id is made when the question is asked, so the test has to take it from the list.
  const std::string shell_id = listed[0]["event"]["approvalId"];
  EXPECT_EQ(*t.call("approval_answer", {{"approvalId", shell_id}, {"approved", true}}), true);
  EXPECT_TRUE(shell.get());
  const OrderedJson left = *t.call("approval_list");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["sessionId"], "s2");
  // Cancelling the run ends the wait without an answer, and approval_wait then returns false, as
  // for a refusal.
  second.cancel.cancel();
  EXPECT_FALSE(write.get());
  EXPECT_EQ(*t.call("approval_list"), OrderedJson::array()) << "a question its run gave up is gone";
}
