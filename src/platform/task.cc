#include "platform/task.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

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

}  // namespace

Result<void> task_spawn(std::string name, std::function<void()> body) {
  {
    TaskRegistry& reg = registry();
    std::lock_guard lock(reg.mu);
    ++reg.running;
  }
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      task_main(name, body);
      task_ended();
    }).detach();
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
