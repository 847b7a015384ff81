/*
 * Copies the live tasks out of the shared map, then writes rows and samples from those copies, so
 * the map's lock is not held during database work. The loop thread owns the pruning state and
 * passes it to each tick, and the wait between ticks doubles as the stop check.
 */
#include "monitor/monitor_loop.h"

#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/task.h"
#include "runs/live_tasks.h"

namespace {
// Copies of the live tasks with their changed flags, clearing the flags; empty when the map's lock is
// poisoned.
std::vector<std::pair<AgentTask, bool>> live_snapshot(AppCore& core) {
  std::vector<std::pair<AgentTask, bool>> out;
  auto tasks = core.live_tasks.lock();
  if (!tasks) return out;
  for (auto& [session, live] : **tasks) {
    out.emplace_back(live->task, live->dirty);
    // Cleared under the same lock as the copy, so a flag set afterwards is left for the next tick.
    live->dirty = false;
  }
  return out;
}
}  // namespace

void monitor_tick(AppCore& core, MonitorState& state, const std::function<std::int64_t()>& clock) {
  const std::int64_t at = clock();
  const auto snapshot = live_snapshot(core);
  for (const auto& [task, changed] : snapshot) {
    if (changed) (void)agent_task_upsert(*core.db, task);
    (void)agent_task_sample_insert(*core.db, task, at);
  }
  if (!snapshot.empty()) core.emit("monitor-updated", nullptr);

  const std::int64_t now = clock();
  // Strictly more than an hour: a gap of exactly 3,600,000 ms does not prune. The initial 0 makes
  // the first tick prune under a present-day clock.
  if (now - state.last_prune_at > kMonitorPruneEveryMs) {
    state.last_prune_at = now;
    (void)db_agent_tasks_prune(*core.db, now - kSampleRetentionMs, now - kEndedTaskRetentionMs);
  }
}

void monitor_loop(AppCore& core, const Cancel& stop, const MonitorLoopOptions& options) {
  const std::function<std::int64_t()> clock = options.clock ? options.clock : [] { return now_ms(); };
  MonitorState state;
  while (!stop.cancelled()) {
    monitor_tick(core, state, clock);
    if (stop.wait_for(options.tick)) return;
  }
}

Result<void> monitor_loop_start(AppCoreRef core, MonitorLoopOptions options) {
  return task_spawn("monitor", [core = std::move(core), options = std::move(options)] {
    monitor_loop(*core, core->background, options);
  });
}
