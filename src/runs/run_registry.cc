/*
 * Allows one running turn per session and lets others list or cancel the turns. run_register puts
 * a token in the map and hands back a RunGuard, whose release removes the entry; runs_cancel only
 * fires the token.
 */
#include "runs/run_registry.h"

std::vector<std::string> runs_running_list(AppCore& core) {
  std::vector<std::string> ids;
  auto runs = core.runs.lock();
  if (!runs) return ids;
  for (const auto& [id, cancel] : **runs) ids.push_back(id);
  return ids;
}

bool runs_cancel(AppCore& core, std::string_view session_id) {
  std::optional<Cancel> token;
  {
    auto runs = core.runs.lock();
    if (!runs) return false;
    auto it = (*runs)->find(std::string(session_id));
    if (it == (*runs)->end()) return false;
    token = it->second;
  }
  // Fired outside the lock: the token's callbacks wake waits that may take other locks.
  token->cancel();
  return true;
}

RunGuard::RunGuard(AppCoreRef core, std::string session_id, Cancel cancel)
    : core_(std::move(core)), session_id_(std::move(session_id)), cancel_(std::move(cancel)) {}

// The moved-from guard must end up without a core, or its destructor would remove the entry the
// new guard holds.
RunGuard::RunGuard(RunGuard&& other) noexcept
    : core_(std::move(other.core_)), session_id_(std::move(other.session_id_)), cancel_(other.cancel_) {}

RunGuard::~RunGuard() { release(); }

void RunGuard::release() {
  if (!core_) return;
  if (auto runs = core_->runs.lock()) (*runs)->erase(session_id_);
  // Makes a second release do nothing; otherwise a late destructor could erase the entry of the
  // session's next turn.
  core_.reset();
}

Result<RunGuard> run_register(const AppCoreRef& core, std::string_view session_id) {
  // Held from the check to the insertion, so two callers cannot both find the session free.
  auto runs = TRY(core->runs.lock());
  std::string id(session_id);
  if (runs->contains(id)) return fail("BUSY", "This session is already running", 409);
  Cancel cancel;
  runs->emplace(id, cancel);
  return RunGuard(core, std::move(id), std::move(cancel));
}

RunContext run_context_clone(const RunContext& ctx) {
  RunContext copy = ctx;
  copy.final_row = nullptr;  // the engine's last answer is the run's own, never a copy's
  return copy;
}
