/*
 * Follows sessions through registering, refusal of a second turn, cancelling, release and
 * registering again, then checks what a cloned context shares with its source.
 */
#include "runs/run_registry.h"

#include <gtest/gtest.h>

#include "support/test_core.h"

TEST(RunRegistry, OneTurnPerSessionAndCancelLeavesTheEntry) {
  TestCore t;
  auto first = run_register(t.core, "s1");
  ASSERT_TRUE(first);
  auto second = run_register(t.core, "s1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "BUSY");
  EXPECT_EQ(second.error().message, "This session is already running");
  auto other = run_register(t.core, "s2");
  ASSERT_TRUE(other);
  auto listed = runs_running_list(*t.core);
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"s1", "s2"}));

  // Copied before the cancel, to show that copies of a token see it fire.
  const Cancel old = first->cancel();
  EXPECT_TRUE(runs_cancel(*t.core, "s1"));
  EXPECT_TRUE(old.cancelled());
  EXPECT_EQ(runs_running_list(*t.core).size(), 2u) << "the entry stays until the turn ends";
  first->release();
  EXPECT_FALSE(runs_cancel(*t.core, "s1"));
  auto again = run_register(t.core, "s1");
  ASSERT_TRUE(again);
  // The new turn has its own token, so the earlier cancel does not carry over.
  EXPECT_FALSE(again->cancel().cancelled());

  RunContext ctx{.session_id = "s1", .cancel = again->cancel()};
  RunContext copy = run_context_clone(ctx);
  // Texts are separate in the clone, while the token is shared.
  copy.session_id = "changed";
  EXPECT_EQ(ctx.session_id, "s1");
  ctx.cancel.cancel();
  EXPECT_TRUE(copy.cancel.cancelled());
}
