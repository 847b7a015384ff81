/*
 * Ties entries in core.runs, a locked map from session id to cancel token, to the lifetime of
 * RunRegistration objects: run_register inserts, the destructor erases.
 */
#include "engine/run_registry.h"

std::vector<std::string> runs_running_list(AppCore& core) {
  std::vector<std::string> ids;
  auto runs = core.runs.lock();
  if (!runs) return ids;
  for (const auto& [id, cancel] : **runs) ids.push_back(id);
  return ids;
}

bool runs_cancel(AppCore& core, std::string_view session_id) {
  auto runs = core.runs.lock();
  if (!runs) return false;
  auto it = (*runs)->find(std::string(session_id));
  if (it == (*runs)->end()) return false;
  it->second.cancel();
  return true;
}

RunRegistration::RunRegistration(AppCoreRef core, std::string session_id, Cancel cancel)
    : core_(std::move(core)), session_id_(std::move(session_id)), cancel_(std::move(cancel)) {}

// Moving empties core_, so the moved-from object's destructor neither erases the live entry nor
// takes the lock, which run_register still holds as it returns.
RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : core_(std::move(other.core_)), session_id_(std::move(other.session_id_)), cancel_(other.cancel_) {}

RunRegistration::~RunRegistration() {
  if (!core_) return;
  if (auto runs = core_->runs.lock()) (*runs)->erase(session_id_);
}

Result<RunRegistration> run_register(const AppCoreRef& core, std::string_view session_id) {
  auto runs = TRY(core->runs.lock());
  std::string id(session_id);
  // Check and insert share one hold of the lock, so two simultaneous starts cannot both pass.
  if (runs->contains(id)) return fail("BUSY", "This session is already running", 409);
  Cancel cancel;
  runs->emplace(id, cancel);
  return RunRegistration(core, std::move(id), std::move(cancel));
}
