#include "platform/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include "platform/cancel.h"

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
