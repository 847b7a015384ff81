// task_spawn: the one way the back end starts a thread of its own.
//
// A run, a bot, a schedule run, the scheduler and monitor loops, a server connection and a child-process
// reader each run on a named, detached thread. A process-wide registry counts the live ones, so shutdown
// and tests can wait until every task has ended. A task stops when its body returns; bodies watch their
// own Cancel to return early.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/result.h"

// Runs body at once on a detached thread of its own named `name` (the first 15 bytes, as the system allows):
// a new thread, or one whose earlier task ended and that waits a while for the next. An exception
// escaping the body is written as one line to stderr; the process goes on. Fails only when the system
// refuses a new thread ("INTERNAL" 500), and then body never runs.
[[nodiscard]] Result<void> task_spawn(std::string name, std::function<void()> body);

// How many spawned tasks have not ended yet.
std::size_t tasks_running();

// Waits until no spawned task is alive; true when idle, false when the time ran out first.
bool tasks_wait_idle(std::chrono::milliseconds timeout);

// Runs body on a spawned task and hands its result back through the future; when no thread can be
// started, body runs here before this returns. Unlike std::async's, the future does not wait when it is
// destroyed: a caller that must not go on before the body ended waits for it.
template <class Body>
std::future<std::invoke_result_t<Body>> task_start(std::string name, Body body) {
  auto job = std::make_shared<std::packaged_task<std::invoke_result_t<Body>()>>(std::move(body));
  auto done = job->get_future();
  if (!task_spawn(std::move(name), [job] { (*job)(); })) (*job)();
  return done;
}
