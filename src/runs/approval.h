// Asking the user whether a tool call may run, and delivering the answer.
//
// A question waits in AppCore::approvals under its approval id as an ApprovalSlot, a one-shot channel of
// one boolean: the asking run holds it while it waits, and the answering side takes it out of the map and
// sends. Each question ends with exactly one "approvalResolved" step, whatever ended the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "runs/run_context.h"

// The one-shot answer channel of one pending approval.
struct ApprovalSlot {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<bool> answer;  // guarded by mu: set once by the answering side
  bool listening = true;       // guarded by mu: false once the waiting side has given up
  bool woken = false;          // guarded by mu: the run's cancellation fired
  // Set before the slot is published and never changed: the "agent-event" payload that asked the question
  // and its place in the order of asking, so that a page loaded anew can show it again.
  OrderedJson asked;
  std::uint64_t order = 0;
};

inline constexpr std::chrono::seconds kApprovalDeadline{600};

// Asks through an "approval" step and waits for the answer, the run's cancellation or 600 seconds;
// true only when the user approved. An unattended run answers false at once without asking. `detail` is
// the whole of what the call acts on, shown with the one-line question when that line cannot hold it.
bool approval_wait(AppCore& core, const RunContext& ctx, std::string_view tool, std::string_view summary,
                   std::string_view detail = {});
// approval_wait with another deadline (tests use a short one).
bool approval_wait_for(AppCore& core, const RunContext& ctx, std::string_view tool, std::string_view summary,
                       std::chrono::milliseconds deadline, std::string_view detail = {});
// Hands the answer to the waiting approval; false when nothing with that id is waiting.
bool approval_answer_send(AppCore& core, std::string_view approval_id, bool approved);
// The "agent-event" payloads of the questions still waiting for an answer, in the order they were asked.
std::vector<OrderedJson> approvals_waiting(AppCore& core);
