// The registry of running turns: one entry per session with its cancellation token. A turn registers
// itself before it starts and releases the entry when it ends, whatever the outcome; commands only
// read the registry or fire a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "runs/run_context.h"

// Session ids with a live run; empty when the lock is poisoned.
std::vector<std::string> runs_running_list(AppCore& core);
// Fires the session's run token and answers true; false without a run or with a poisoned lock. The entry
// stays until its turn ends.
bool runs_cancel(AppCore& core, std::string_view session_id);

// Holds a session's entry in the registry while its turn runs; releases it when destroyed (a poisoned
// lock leaves the entry alone).
class RunGuard {
 public:
  RunGuard(RunGuard&& other) noexcept;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();
  const Cancel& cancel() const { return cancel_; }
  // Releases the entry now (the destructor then does nothing).
  void release();

 private:
  friend Result<RunGuard> run_register(const AppCoreRef& core, std::string_view session_id);
  RunGuard(AppCoreRef core, std::string session_id, Cancel cancel);
  AppCoreRef core_;
  std::string session_id_;
  Cancel cancel_;
};

// "BUSY" 409 "This session is already running" when the session has a run already; the poisoned-lock
// error when the registry's lock is poisoned.
[[nodiscard]] Result<RunGuard> run_register(const AppCoreRef& core, std::string_view session_id);

// A copy of the context: its texts are its own; the token, the event sink and the MCP tool record are
// shared with the source; the slot for the engine's last answer stays with the run and is not copied.
RunContext run_context_clone(const RunContext& ctx);
