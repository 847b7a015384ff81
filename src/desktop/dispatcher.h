// The boundary between the interface and the back end: every application command arrives here by name,
// has its arguments read, runs on the main thread or as a task, and is answered exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/command_args.h"

enum class RunsOn { Main, Task };
enum class TakesCore { No, Yes };

using CommandBody = Outcome (*)(const Args& args);

struct CommandSpec {
  std::string_view name;
  RunsOn runs;
  TakesCore core;
  CommandBody body;  // null until the command is built: the call is then refused as unknown
};

// The application's command table: every name the interface may call.
std::span<const CommandSpec> command_table();
const CommandSpec* command_find(std::string_view name);

// One call of a command, with the one-shot means to answer it.
struct Call {
  std::string name;
  Json args;  // the JSON object of arguments
  std::function<void(Outcome)> respond;
  // The call's JSON text as it arrived, {"id", "cmd", "args"}, when it came as text: readers that must
  // refuse a key given twice read their argument from it (a parsed value keeps only the later one).
  std::string text;
};

// What the dispatcher needs of its host.
struct DispatchHost {
  AppCoreRef core;  // null until the setup step has registered the state
  // Runs a function on the main thread (the answers of task commands travel this way).
  std::function<void(std::function<void()>)> post_main;
};

// Handles a call of a known, built command and answers it (now for main commands, later for task
// commands); false for any other name, which the host refuses as not found.
bool ipc_dispatch(const DispatchHost& host, Call call);
// ipc_dispatch, answering an unhandled name with "Command {} not found" as the framework does.
void ipc_handle(const DispatchHost& host, Call call);

// One call as the window's page and the harness send it: the JSON text {"id", "cmd", "args"}.
struct CallRequest {
  Json id;  // null when absent
  std::string cmd;
  Json args;  // an empty object when absent
  std::string text;  // the whole call as it came
};
// None when the text is not JSON (nested past the depth bound included), not an object, or has no text
// "cmd"; the caller answers with its own refusal.
std::optional<CallRequest> call_request_parse(std::string_view text);

// Task commands started and not yet answered.
int dispatch_tasks_pending();
