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
#include <string>

#include "platform/result.h"

// Runs body on a new detached thread named `name` (the first 15 bytes, as the system allows). An exception
// escaping the body is written as one line to stderr; the process goes on. Fails only when the system
// refuses a new thread ("INTERNAL" 500), and then body never runs.
[[nodiscard]] Result<void> task_spawn(std::string name, std::function<void()> body);

// How many spawned tasks have not ended yet.
std::size_t tasks_running();

// Waits until no spawned task is alive; true when idle, false when the time ran out first.
bool tasks_wait_idle(std::chrono::milliseconds timeout);
