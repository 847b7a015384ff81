#include "platform/task.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"

namespace {

struct TaskRegistry {
  std::mutex mu;
  std::condition_variable idle_cv;
  std::size_t running = 0;  // guarded by mu
};

// Never destroyed: detached tasks may still end while static objects are being torn down at exit.
TaskRegistry& registry() {
  static TaskRegistry* instance = new TaskRegistry();
  return *instance;
}

// Thread names are limited to 15 bytes; cut on a character boundary so the name stays valid UTF-8.
std::string thread_name(const std::string& name) {
  constexpr std::size_t kMaxBytes = 15;
  if (name.size() <= kMaxBytes) return name;
  std::size_t end = kMaxBytes;
  while (end > 0 && utf8_continuation(name[end])) --end;
  return name.substr(0, end);
}

void task_ended() {
  TaskRegistry& reg = registry();
  std::lock_guard lock(reg.mu);
  if (--reg.running == 0) reg.idle_cv.notify_all();
}

void task_main(const std::string& name, std::function<void()>& body) {
  pthread_setname_np(pthread_self(), thread_name(name).c_str());
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "task %s failed: unknown exception\n", name.c_str());
  }
  // What the body captured is released before the task counts as ended, so a waiter that saw the
  // registry idle may free what those captures pointed at.
  try {
    body = nullptr;
  } catch (...) {
    std::fprintf(stderr, "task %s failed while releasing its state\n", name.c_str());
  }
}

// A thread whose task ended waits a while for the next one instead of exiting: starting a thread costs
// a stack mapping, a fresh allocator arena and, on a virtual machine, a few hundred microseconds, which a
// bot message or a model request would otherwise pay before its first step. Tasks keep their semantics:
// each starts at once on a thread of its own, and the registry counts tasks, not threads. A thread that
// started a child ends with its task as before, since the child dies with that thread.
constexpr auto kIdleKeep = std::chrono::seconds(30);
constexpr std::size_t kIdleMax = 16;

struct IdleThread {
  std::condition_variable wake;
  std::string name;             // guarded by the pool's mu
  std::function<void()> body;   // guarded by the pool's mu; set when a task is handed over
};

struct IdlePool {
  std::mutex mu;
  std::vector<IdleThread*> idle;  // guarded by mu; the newest last
};

// Never destroyed, as the registry: idle threads may still be waiting while the process exits.
IdlePool& idle_pool() {
  static IdlePool* instance = new IdlePool();
  return *instance;
}

// Runs a thread's tasks: the first one it was started for, then each one handed to it while it waits.
void thread_main(std::string name, std::function<void()> body) {
  IdlePool& pool = idle_pool();
  IdleThread self;
  while (true) {
    task_main(name, body);
    // The thread offers itself before its task counts as ended, so that a task started after a wait for
    // idleness finds it.
    {
      std::lock_guard lock(pool.mu);
      if (pool.idle.size() >= kIdleMax || process_thread_started_child()) {
        task_ended();
        return;
      }
      pool.idle.push_back(&self);
    }
    task_ended();
    std::unique_lock lock(pool.mu);
    self.wake.wait_for(lock, kIdleKeep, [&] { return static_cast<bool>(self.body); });
    if (!self.body) {
      // Nobody took this thread while it waited: it leaves the pool and ends.
      std::erase(pool.idle, &self);
      return;
    }
    body = std::move(self.body);
    self.body = nullptr;
    name = std::move(self.name);
  }
}

// Hands the task to a waiting thread; false when none waits.
bool idle_thread_take(std::string& name, std::function<void()>& body) {
  IdlePool& pool = idle_pool();
  std::lock_guard lock(pool.mu);
  if (pool.idle.empty()) return false;
  IdleThread* thread = pool.idle.back();
  pool.idle.pop_back();
  thread->name = std::move(name);
  thread->body = std::move(body);
  // Notified under the lock: once it is released the thread may wake, run the task and be gone.
  thread->wake.notify_one();
  return true;
}

}  // namespace

Result<void> task_spawn(std::string name, std::function<void()> body) {
  {
    TaskRegistry& reg = registry();
    std::lock_guard lock(reg.mu);
    ++reg.running;
  }
  if (idle_thread_take(name, body)) return {};
  try {
    std::thread(thread_main, std::move(name), std::move(body)).detach();
  } catch (const std::system_error& e) {
    task_ended();
    return fail_internal(std::string("could not start a task: ") + e.what());
  }
  return {};
}

std::size_t tasks_running() {
  TaskRegistry& reg = registry();
  std::lock_guard lock(reg.mu);
  return reg.running;
}

bool tasks_wait_idle(std::chrono::milliseconds timeout) {
  TaskRegistry& reg = registry();
  std::unique_lock lock(reg.mu);
  return reg.idle_cv.wait_for(lock, timeout, [&] { return reg.running == 0; });
}
