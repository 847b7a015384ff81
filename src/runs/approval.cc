/*
 * Asks for permission to run a tool and blocks the run until an answer, a cancellation or the
 * deadline. approval_wait_for registers a shared slot under a fresh id, emits the question and
 * waits on the slot; approval_answer_send, called from another thread, finds the slot by id,
 * stores the answer and wakes the waiter. Whatever is not an explicit yes counts as a refusal.
 */
#include "runs/approval.h"

#include <algorithm>
#include <atomic>

#include "platform/random.h"
#include "runs/agent_event.h"

namespace {
// Waits for the answer, the cancellation or the deadline; the answer when one came, else false.
bool slot_wait(ApprovalSlot& slot, const Cancel& cancel, std::chrono::milliseconds deadline) {
  // Registered before slot.mu is taken below, because the callback locks the same mutex. Being
  // declared first, it is also destroyed after hold has let go.
  CancelRegistration wake = cancel.on_cancel([&slot] {
    std::lock_guard hold(slot.mu);
    slot.woken = true;
    slot.changed.notify_all();
  });
  std::unique_lock hold(slot.mu);
  slot.changed.wait_for(hold, deadline, [&] { return slot.answer.has_value() || slot.woken; });
  // Set under the lock, so an answer arriving after the deadline is turned down in
  // approval_answer_send instead of being reported as accepted.
  slot.listening = false;
  return slot.answer.value_or(false);
}

// Erasing an id that approval_answer_send already took out does nothing.
void slot_remove(AppCore& core, const std::string& id) {
  if (auto approvals = core.approvals.lock()) (*approvals)->erase(id);
}
}  // namespace

bool approval_wait(AppCore& core, const RunContext& ctx, std::string_view tool, std::string_view summary,
                   std::string_view detail) {
  return approval_wait_for(core, ctx, tool, summary, kApprovalDeadline, detail);
}

bool approval_wait_for(AppCore& core, const RunContext& ctx, std::string_view tool, std::string_view summary,
                       std::chrono::milliseconds deadline, std::string_view detail) {
  if (!ctx.interactive) return false;
  static std::atomic<std::uint64_t> asked_count{0};
  const std::string id = uuid_v4();
  AgentEvent question{ApprovalEvent{id, std::string(tool), std::string(summary), std::string(detail)}};
  auto slot = std::make_shared<ApprovalSlot>();
  slot->asked = agent_event_payload(ctx.session_id, question);
  slot->order = ++asked_count;
  {
    // The slot goes into the map before the question is emitted, so that even an immediate answer
    // finds it.
    auto approvals = core.approvals.lock();
    if (!approvals) return false;
    (*approvals)->emplace(id, slot);
  }
  agent_event_emit(core, ctx, std::move(question));
  // A Stop counts over an approval that came with it or just after it: the tool of a stopped run must
  // not start, whichever of the two the wait saw first.
  const bool approved = slot_wait(*slot, ctx.cancel, deadline) && !ctx.cancel.cancelled();
  slot_remove(core, id);
  agent_event_emit(core, ctx, AgentEvent{ApprovalResolvedEvent{id, approved}});
  return approved;
}

bool approval_answer_send(AppCore& core, std::string_view approval_id, bool approved) {
  // This reference keeps the slot alive once it leaves the map, whose lock is released before
  // slot->mu is taken.
  std::shared_ptr<ApprovalSlot> slot;
  {
    auto approvals = core.approvals.lock();
    if (!approvals) return false;
    auto it = (*approvals)->find(std::string(approval_id));
    if (it == (*approvals)->end()) return false;
    slot = std::move(it->second);
    (*approvals)->erase(it);
  }
  std::lock_guard hold(slot->mu);
  if (!slot->listening || slot->answer) return false;
  slot->answer = approved;
  slot->changed.notify_all();
  return true;
}

std::vector<OrderedJson> approvals_waiting(AppCore& core) {
  // Only pointers are copied under the lock. Sorting by order then puts the oldest question first:
  // 3, 1, 2 becomes 1, 2, 3.
  std::vector<std::shared_ptr<ApprovalSlot>> slots;
  if (auto approvals = core.approvals.lock()) {
    for (const auto& [id, slot] : **approvals) slots.push_back(slot);
  }
  std::ranges::sort(slots, {}, [](const auto& slot) { return slot->order; });
  std::vector<OrderedJson> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) out.push_back(slot->asked);
  return out;
}
