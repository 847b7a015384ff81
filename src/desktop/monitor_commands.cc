// Commands that read the task monitor's tables for the monitor view: the tasks of a time window ending
// now, and one task with all its samples. They never see a run's unsaved live state.
#include <algorithm>
#include <limits>

#include "desktop/commands.h"
#include "platform/clock.h"
#include "storage/tasks_store.h"

namespace {
constexpr std::int64_t kTickSec = 15;
constexpr std::int64_t kWindowMinMinutes = 5;
constexpr std::int64_t kWindowMaxMinutes = 10080;
constexpr std::int64_t kTimelineMaxTasks = 500;
}  // namespace

Outcome cmd_monitor_timeline(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::int64_t window = TRY(args.required<std::int64_t>("windowMin"));
  const std::int64_t now = now_ms();
  const std::int64_t minutes = std::clamp(window, kWindowMinMinutes, kWindowMaxMinutes);
  // Runs that started "after" now are listed too: they were recorded before the clock was set back, and
  // hiding them would hide every run of the hours the clock jumped over.
  Outcome tasks = list_outcome(db_agent_tasks_window(*core->db, now - minutes * 60'000,
                                                     std::numeric_limits<std::int64_t>::max(), kTimelineMaxTasks),
                               agent_task_json);
  if (!tasks) return tasks;
  OrderedJson answer = OrderedJson::object();
  answer["now"] = now;
  answer["tickSec"] = kTickSec;
  answer["tasks"] = std::move(*tasks);
  return answer;
}

Outcome cmd_monitor_task(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  auto task = db_agent_task_get(*core->db, id);
  if (!task) return error_outcome(std::move(task).error());
  if (!*task) return command_fail("NOT_FOUND", "Task not found", 404);
  Outcome samples = list_outcome(db_agent_task_samples(*core->db, id), agent_task_sample_json);
  if (!samples) return samples;
  OrderedJson answer = OrderedJson::object();
  answer["task"] = agent_task_json(**task);
  answer["samples"] = std::move(*samples);
  return answer;
}
