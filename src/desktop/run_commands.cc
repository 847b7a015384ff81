// Commands that start, stop and list the runs of sessions and answer the approvals they ask for.
#include <atomic>

#include "desktop/commands.h"
#include "platform/task.h"
#include "platform/text.h"
#include "runs/approval.h"
#include "runs/run_registry.h"
#include "turn/turn.h"

namespace {
constexpr std::size_t kMaxAddressedAgents = 8;

std::atomic<int> g_run_tasks{0};
}  // namespace

int run_tasks_pending() { return g_run_tasks.load(); }

Outcome cmd_run_send(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string session_id = TRY(args.required<std::string>("sessionId"));
  const std::string prompt = TRY(args.required<std::string>("prompt"));
  std::vector<std::string> agents = TRY(args.optional<std::vector<std::string>>("agents")).value_or(std::vector<std::string>{});
  if (agents.size() > kMaxAddressedAgents) agents.resize(kMaxAddressedAgents);

  // The session is reserved before the answer, so that a second send is refused at once and a cancel sent
  // right after this one finds the run; a refusal below gives the reservation back.
  auto reserved = run_register(core, session_id);
  if (!reserved) return outcome_from(Result<void>(std::unexpected(std::move(reserved).error())));
  if (trim(prompt).empty()) return command_fail("VALIDATION_ERROR", "Message is empty", 400);
  // What the turn would refuse before it registers the run is refused here, so it is never lost silently.
  if (auto checked = run_turn_check(*core, session_id, prompt, agents); !checked) return outcome_from(std::move(checked));

  ++g_run_tasks;
  auto guard = std::make_shared<RunGuard>(std::move(*reserved));
  auto spawned = task_spawn("run", [core, session_id, prompt, agents, guard] {
    struct Ended {
      ~Ended() { --g_run_tasks; }
    } ended;  // counted down even if the run's body throws
    (void)run_turn(core, session_id, prompt, agents, nullptr, true, std::move(*guard));
  });
  if (!spawned) {
    --g_run_tasks;
    return outcome_from(std::move(spawned));
  }
  return OrderedJson(nullptr);
}

Outcome cmd_run_cancel(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string session_id = TRY(args.required<std::string>("sessionId"));
  return OrderedJson(runs_cancel(*core, session_id));
}

Outcome cmd_run_list(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return OrderedJson(runs_running_list(*core));
}

Outcome cmd_approval_list(const Args& args) {
  AppCoreRef core = TRY(args.core());
  OrderedJson list = OrderedJson::array();
  for (OrderedJson& asked : approvals_waiting(*core)) list.push_back(std::move(asked));
  return list;
}

Outcome cmd_approval_answer(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string approval_id = TRY(args.required<std::string>("approvalId"));
  const bool approved = TRY(args.required<bool>("approved"));
  return OrderedJson(approval_answer_send(*core, approval_id, approved));
}
