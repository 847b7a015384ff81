/*
 * Exercises the cancellation token through its public interface: callbacks, waiters, registration
 * lifetime and parent-child links. Most cases cancel on the test's own thread, where callbacks run
 * before cancel() returns, so plain counters suffice. The waiting cases add a second thread and
 * join it before the test ends.
 */
#include "platform/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(Cancel, CancelRunsEachCallbackOnceAndWakesWaiters) {
  Cancel cancel;
  Cancel copy = cancel;
  int calls = 0;
  CancelRegistration reg = cancel.on_cancel([&] { ++calls; });
  EXPECT_FALSE(cancel.wait_for(1ms));

  bool woke = false;
  // Waits on one handle while another cancels, which shows the shared state. The long timeout
  // makes a lost wake-up obvious, and the join below makes it sound to read woke.
  std::thread waiter([&] { woke = copy.wait_for(10min); });
  copy.cancel();
  waiter.join();

  EXPECT_TRUE(woke);
  EXPECT_TRUE(cancel.cancelled());
  cancel.cancel();
  EXPECT_EQ(calls, 1) << "a second cancel must not run callbacks again";
  EXPECT_TRUE(cancel.wait_for(0ms));
}

TEST(Cancel, RegistrationEndsTheCallbackAndLateRegistrationRunsAtOnce) {
  Cancel cancel;
  int removed_calls = 0;
  int kept_calls = 0;
  {
    CancelRegistration removed = cancel.on_cancel([&] { ++removed_calls; });
  }
  CancelRegistration kept = cancel.on_cancel([&] { ++kept_calls; });
  // The move leaves kept empty, so the callback now depends on moved alone and must still run
  // once.
  CancelRegistration moved = std::move(kept);
  cancel.cancel();
  EXPECT_EQ(removed_calls, 0);
  EXPECT_EQ(kept_calls, 1);

  int late_calls = 0;
  CancelRegistration late = cancel.on_cancel([&] { ++late_calls; });
  EXPECT_EQ(late_calls, 1) << "a callback registered after cancel runs at once";
}

TEST(Cancel, DestroyingARegistrationWaitsForItsRunningCallback) {
  Cancel cancel;
  std::atomic<bool> entered = false;
  std::atomic<bool> finished = false;
  CancelRegistration reg = cancel.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { cancel.cancel(); });
  while (!entered) std::this_thread::yield();
  // The spin above ensures that the callback has already started, so reset() has to wait for it
  // rather than just remove it from the map.
  reg.reset();
  EXPECT_TRUE(finished) << "reset returned while the callback was still running";
  canceller.join();
}

TEST(Cancel, CallbackMayDropItsOwnRegistration) {
  Cancel cancel;
  CancelRegistration reg;
  bool ran = false;
  reg = cancel.on_cancel([&] {
    reg.reset();  // must not wait for itself
    ran = true;
  });
  cancel.cancel();
  EXPECT_TRUE(ran);
}

TEST(Cancel, ChildFollowsParentButNotTheReverse) {
  Cancel parent;
  Cancel child = parent.child();
  Cancel grandchild = child.child();
  Cancel sibling = parent.child();
  int child_calls = 0;
  CancelRegistration reg = grandchild.on_cancel([&] { ++child_calls; });

  sibling.cancel();
  EXPECT_FALSE(parent.cancelled()) << "cancelling a child must leave its parent alone";
  EXPECT_FALSE(child.cancelled());

  // The cancel passes down through the callbacks linking each child to its parent, all on this
  // thread, so the grandchild is done when the call returns.
  parent.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_EQ(child_calls, 1);

  EXPECT_TRUE(parent.child().cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(Cancel, DroppedChildrenLeaveNothingBehind) {
  Cancel parent;
  // Watches the callback's captured token without owning it: it expires only if the registration
  // and the child release everything at the end of the block.
  std::weak_ptr<int> probe;
  {
    Cancel child = parent.child();
    auto token = std::make_shared<int>(1);
    probe = token;
    CancelRegistration reg = child.on_cancel([token] {});
  }
  EXPECT_TRUE(probe.expired());
  parent.cancel();  // the dropped child's link is gone: nothing to run
}
