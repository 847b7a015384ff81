/*
 * Exercises asking, answering and giving up on approvals against a test core. Because a wait
 * blocks its caller, the answered and the stopped wait each run on their own thread while the test
 * thread looks up the pending id and then answers or cancels. The results are read from the
 * returned boolean, the recorded events and the approvals map.
 */
#include "runs/approval.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "runs/agent_event.h"
#include "support/test_core.h"

namespace {
std::vector<std::string> event_types(const TestCore& t) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : t.events) out.push_back(payload["event"]["type"]);
  return out;
}
}  // namespace

TEST(Approvals, AnswerCancelDeadlineAndUnattended) {
  TestCore t;
  RunContext ctx{.session_id = "s1"};

  // The future is read only after the answer is sent; calling get() before that would block until
  // the deadline.
  auto approved = std::async(std::launch::async, [&] { return approval_wait(*t.core, ctx, "shell", "ls"); });
  const std::string id = pending_approval_wait(*t.core);
  EXPECT_TRUE(approval_answer_send(*t.core, id, true));
  EXPECT_FALSE(approval_answer_send(*t.core, id, false)) << "a second answer finds nothing";
  EXPECT_TRUE(approved.get());
  EXPECT_EQ(event_types(t), (std::vector<std::string>{"approval", "approvalResolved"}));
  EXPECT_EQ(t.events[1].second["event"]["approved"], true);

  RunContext stopped = ctx;
  // A copied context shares its source's token, so a new one is needed here: cancelling the shared
  // one would also stop ctx, which the deadline case below still uses.
  stopped.cancel = Cancel();
  auto cancelled = std::async(std::launch::async, [&] { return approval_wait(*t.core, stopped, "shell", "ls"); });
  const std::string stopped_id = pending_approval_wait(*t.core);
  stopped.cancel.cancel();
  EXPECT_FALSE(cancelled.get());
  EXPECT_FALSE(approval_answer_send(*t.core, stopped_id, true)) << "the stopped wait removed its entry";
  EXPECT_TRUE((*t.core->approvals.lock())->empty());

  EXPECT_FALSE(approval_wait_for(*t.core, ctx, "shell", "ls", std::chrono::milliseconds(20))) << "deadline";
  EXPECT_EQ(t.events.back().second["event"]["approved"], false);

  // Cleared so that the emptiness check below sees only what the unattended run emits.
  t.events.clear();
  RunContext unattended = ctx;
  unattended.interactive = false;
  EXPECT_FALSE(approval_wait(*t.core, unattended, "shell", "ls"));
  EXPECT_TRUE(t.events.empty()) << "an unattended run asks nothing";
  EXPECT_FALSE(approval_answer_send(*t.core, "never-asked", true));
}

// Stop then Approve in the same instant, both handled before the waiting run looks: the run was stopped,
// so the answer is no and the resolved step says so.
TEST(Approvals, StopThenApproveDoesNotApprove) {
  TestCore t;
  RunContext ctx{.session_id = "s1", .cancel = Cancel()};
  // The sink cancels and approves from inside the approval_wait call, so this test starts no
  // second thread. It reacts to the question only; the resolved step passes through untouched.
  ctx.event_sink = std::make_shared<const EventSink>([&](const std::string&, const AgentEvent& event) {
    if (const auto* asked = std::get_if<ApprovalEvent>(&event.value)) {
      ctx.cancel.cancel();
      approval_answer_send(*t.core, asked->approval_id, true);
    }
  });
  EXPECT_FALSE(approval_wait(*t.core, ctx, "write_file", "write_file: a.txt"));
  EXPECT_EQ(t.events.back().second["event"]["type"], "approvalResolved");
  EXPECT_EQ(t.events.back().second["event"]["approved"], false);
}
