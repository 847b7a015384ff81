// The monitor loop: a background task that, every 15 seconds, writes the live tasks that changed since
// the last tick, samples every live task, tells the interface to redraw, and once an hour prunes old
// samples and ended tasks. Its clock and period are injectable so tests can drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/app_core.h"
#include "platform/cancel.h"

inline constexpr std::chrono::milliseconds kMonitorTick{15'000};
inline constexpr std::int64_t kMonitorPruneEveryMs = 3'600'000;
inline constexpr std::int64_t kSampleRetentionMs = 2'592'000'000;
inline constexpr std::int64_t kEndedTaskRetentionMs = 7'776'000'000;

struct MonitorLoopOptions {
  std::function<std::int64_t()> clock;  // now_ms when empty
  std::chrono::milliseconds tick = kMonitorTick;
};

// What the loop remembers between ticks: when it last pruned (0 before the first pruning).
struct MonitorState {
  std::int64_t last_prune_at = 0;
};

// One tick at the clock's time. Every failure is dropped; the next tick tries again.
void monitor_tick(AppCore& core, MonitorState& state, const std::function<std::int64_t()>& clock);

// Ticks at once and then every period until `stop` is cancelled; returns within moments of the cancel.
void monitor_loop(AppCore& core, const Cancel& stop, const MonitorLoopOptions& options);

// Starts the loop on a task of its own, stopped by core->background.
[[nodiscard]] Result<void> monitor_loop_start(AppCoreRef core, MonitorLoopOptions options = {});
