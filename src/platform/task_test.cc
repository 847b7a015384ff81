#include "platform/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/cancel.h"
#include "platform/process.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;

TEST(Task, WaitIdleWaitsForEveryTask) {
  ASSERT_TRUE(tasks_wait_idle(1min));
  Cancel stop;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(task_spawn("waiter", [stop, &finished] {
      stop.wait_for(1min);
      ++finished;
    }));
  }
  EXPECT_EQ(tasks_running(), 3u);
  EXPECT_FALSE(tasks_wait_idle(10ms));
  stop.cancel();
  EXPECT_TRUE(tasks_wait_idle(1min));
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(tasks_running(), 0u);
}

TEST(Task, ThreadIsNamedAndAnEscapingExceptionOnlyLogs) {
  std::string name;
  ASSERT_TRUE(task_spawn("corvane-long-task-name", [&name] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  }));
  ASSERT_TRUE(tasks_wait_idle(1min));
  EXPECT_EQ(name, "corvane-long-ta");

  testing::internal::CaptureStderr();
  ASSERT_TRUE(task_spawn("thrower", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(tasks_wait_idle(1min));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thrower"), std::string::npos) << err;
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

TEST(Task, AThreadWhoseTaskEndedRunsTheNextUnderItsOwnName) {
  ASSERT_TRUE(tasks_wait_idle(1min));
  // Kernel thread ids: a new thread may get an ended one's stack, and with it its std::thread::id.
  pid_t first = 0, second = 0;
  ASSERT_TRUE(task_spawn("first", [&first] { first = gettid(); }));
  ASSERT_TRUE(tasks_wait_idle(1min));
  std::string name;
  ASSERT_TRUE(task_spawn("second", [&] {
    second = gettid();
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  }));
  ASSERT_TRUE(tasks_wait_idle(1min));
  EXPECT_EQ(second, first);
  EXPECT_EQ(name, "second");

  // A child dies with the thread that started it: a thread that started one ends with its task, so the
  // next task runs elsewhere, and a child left running by a task is killed when that task ends.
  pid_t starter = 0;
  std::optional<ChildProcess> left;
  ASSERT_TRUE(task_spawn("starter", [&] {
    starter = gettid();
    if (auto child = process_spawn(ProcessSpec{.program = "/bin/sleep", .args = {"60"}, .out = StdioMode::Null,
                                               .err = StdioMode::Null}))
      left = std::move(*child);
  }));
  ASSERT_TRUE(tasks_wait_idle(1min));
  pid_t after = 0;
  ASSERT_TRUE(task_spawn("after", [&after] { after = gettid(); }));
  ASSERT_TRUE(tasks_wait_idle(1min));
  EXPECT_NE(after, starter);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(wait_until([&] { return left->has_exited(); }));
  if (left->has_exited()) {
    EXPECT_EQ(left->wait().signal, SIGKILL);
  }

  // Tasks started while every kept thread is busy still start at once, each on a thread of its own.
  Cancel stop;
  std::atomic<int> started = 0;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(task_spawn("busy", [stop, &started] {
      ++started;
      stop.wait_for(1min);
    }));
  EXPECT_TRUE(wait_until([&] { return started == 20; }, 1min)) << started;
  stop.cancel();
  EXPECT_TRUE(tasks_wait_idle(1min));
}
