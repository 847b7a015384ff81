/*
 * Keeps one in-memory task per session in step with the events of its run and writes it to the
 * database at certain points. Opening, closing through monitor_task_finish and the two approval
 * events write at once; other events that change the task only mark it dirty. Records are changed
 * or taken out under the map lock, and task_write runs after that lock is gone. With a poisoned
 * lock the map functions return without touching a record.
 */
#include "runs/live_tasks.h"

#include <algorithm>
#include <variant>

#include "platform/clock.h"
#include "runs/monitor_labels.h"

namespace {
constexpr std::size_t kStepsKept = 8;
constexpr std::size_t kNoteChars = 140;

// A failed write is dropped here, so callers go on with the live record as it is.
void task_write(AppCore& core, const AgentTask& task, std::int64_t at) { (void)agent_task_write(*core.db, task, at); }

void tool_started(AgentTask& task, const ToolStartEvent& e) {
  task.tool_count += 1;
  task.steps.push_back(tool_step_label(e.name, e.summary));
  // Drops the oldest steps: with a ninth step, end - 8 is one past begin, so step 1 goes and steps
  // 2 to 9 stay. tool_count still says 9.
  if (task.steps.size() > kStepsKept) task.steps.erase(task.steps.begin(), task.steps.end() - kStepsKept);
  // A service already listed is skipped, so the list holds each one once, in the order first seen.
  for (std::string& service : tool_services_found(e.name, e.summary))
    if (std::ranges::find(task.services, service) == task.services.end()) task.services.push_back(std::move(service));
}

// Changes the task as the event says; true when the event stamps the task.
bool event_apply(AgentTask& task, const AgentEvent& event) {
  if (auto* e = std::get_if<TextEvent>(&event.value)) {
    std::string note = text_truncate_ellipsis(e->text, kNoteChars);
    // Blank text keeps the earlier note, yet the event still stamps the task.
    if (!note.empty()) task.note = std::move(note);
    return true;
  }
  if (auto* e = std::get_if<ToolStartEvent>(&event.value)) {
    tool_started(task, *e);
    return true;
  }
  if (auto* e = std::get_if<ToolEndEvent>(&event.value)) {
    // A successful end changes nothing, so the task is neither stamped nor marked dirty.
    if (!e->is_error) return false;
    task.error_count += 1;
    return true;
  }
  if (auto* e = std::get_if<ApprovalEvent>(&event.value)) {
    task.status = "needs_you";
    task.waiting = tool_step_label(e->tool, e->summary);
    return true;
  }
  // The answer itself is not looked at: a refused call also puts the task back to running.
  if (std::holds_alternative<ApprovalResolvedEvent>(event.value)) {
    task.status = "running";
    task.waiting.reset();
    return true;
  }
  if (auto* e = std::get_if<UsageEvent>(&event.value)) {
    // The counts replace the earlier ones and are not added up: 100 and then 400 input tokens
    // leave 400.
    task.input_tokens = static_cast<std::int64_t>(e->input_tokens);
    task.output_tokens = static_cast<std::int64_t>(e->output_tokens);
    return true;
  }
  return false;
}

bool writes_at_once(const AgentEvent& event) {
  return std::holds_alternative<ApprovalEvent>(event.value) ||
         std::holds_alternative<ApprovalResolvedEvent>(event.value);
}
}  // namespace

void live_task_open(AppCore& core, const AgentTask& task) {
  // Must come before the new entry is made: live_task_enter overwrites the session's slot, and the
  // earlier task would be lost without its closing write.
  monitor_task_finish(core, task.session_id, "done");
  task_write(core, task, task.started_at);
  live_task_enter(core, task);
}

void live_task_enter(AppCore& core, const AgentTask& task) {
  auto tasks = core.live_tasks.lock();
  if (!tasks) return;
  (**tasks)[task.session_id] = std::make_shared<LiveTask>(LiveTask{task, false});
}

void live_task_apply(AppCore& core, std::string_view session_id, const AgentEvent& event) {
  // Filled under the lock and written after the block, which keeps the map lock and the database
  // lock apart.
  std::optional<AgentTask> to_write;
  {
    auto tasks = core.live_tasks.lock();
    if (!tasks) return;
    auto it = (*tasks)->find(std::string(session_id));
    if (it == (*tasks)->end()) return;
    LiveTask& live = *it->second;
    if (!event_apply(live.task, event)) return;
    live.task.updated_at = now_ms();
    live.dirty = true;
    if (writes_at_once(event)) to_write = live.task;
  }
  if (to_write) task_write(core, *to_write, to_write->updated_at);
}

std::optional<AgentTask> monitor_task_finish(AppCore& core, std::string_view session_id, std::string_view status) {
  std::optional<AgentTask> task = live_task_close(core, session_id, status);
  if (task) task_write(core, *task, task->updated_at);
  return task;
}

std::optional<AgentTask> live_task_close(AppCore& core, std::string_view session_id, std::string_view status) {
  std::shared_ptr<LiveTask> live;
  {
    auto tasks = core.live_tasks.lock();
    if (!tasks) return std::nullopt;
    auto it = (*tasks)->find(std::string(session_id));
    if (it == (*tasks)->end()) return std::nullopt;
    // Taken out before the erase so that the record outlives its map entry. Since the entry goes
    // under the lock, a second close of the same session finds nothing and answers none.
    live = std::move(it->second);
    (*tasks)->erase(it);
  }
  AgentTask task = live->task;
  const std::int64_t now = now_ms();
  task.status = std::string(status);
  task.ended_at = now;
  task.updated_at = now;
  task.waiting.reset();
  return task;
}

std::optional<LiveTask> live_task_get(AppCore& core, std::string_view session_id) {
  auto tasks = core.live_tasks.lock();
  if (!tasks) return std::nullopt;
  auto it = (*tasks)->find(std::string(session_id));
  if (it == (*tasks)->end()) return std::nullopt;
  // The copy is made while the lock is still held.
  return *it->second;
}
