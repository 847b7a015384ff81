// The registry of running turns: one entry per session with its cancellation token. A turn registers
// itself before it starts and releases the entry when it ends, whatever the outcome; commands only
// read the registry or fire a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_core.h"

// Session ids with a live run; empty when the lock is poisoned.
std::vector<std::string> runs_running_list(AppCore& core);
// Fires the session's run token and answers true; false without a run or with a poisoned lock. The entry
// stays until its turn ends.
bool runs_cancel(AppCore& core, std::string_view session_id);

// Holds a session's entry in the registry while its turn runs; releases it when destroyed.
class RunRegistration {
 public:
  RunRegistration(RunRegistration&& other) noexcept;
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  ~RunRegistration();
  const Cancel& cancel() const { return cancel_; }

 private:
  friend Result<RunRegistration> run_register(const AppCoreRef& core, std::string_view session_id);
  RunRegistration(AppCoreRef core, std::string session_id, Cancel cancel);
  AppCoreRef core_;
  std::string session_id_;
  Cancel cancel_;
};

// "BUSY" 409 "This session is already running" when the session has a run already.
[[nodiscard]] Result<RunRegistration> run_register(const AppCoreRef& core, std::string_view session_id);
