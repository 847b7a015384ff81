// The scheduler: a background task that every 30 seconds finds the enabled schedules that are due, moves
// their next run on and starts each as a run of its own; and the scheduled run itself, which opens a new
// session, runs the prompt unattended, records the outcome on the schedule and delivers the answer as a
// desktop notification or to a paired chat.
//
// The loop and the runs write only their own fields of a schedule (next run; last run and status) and
// only while it still exists, so an edit or a deletion made while a run lasts is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "platform/cancel.h"
#include "storage/gateway_store.h"
#include "storage/schedules_store.h"
#include "storage/sessions_store.h"

inline constexpr std::chrono::milliseconds kSchedulerPeriod{30'000};
inline constexpr std::size_t kDeliveredMaxChars = 3500;
inline constexpr std::size_t kNotificationBodyChars = 240;

// One pass at `now`: gives enabled schedules without a next run one, and starts every due schedule. A next
// run that lies further ahead than the schedule would put it from `now` was computed before the clock was
// set back; it is computed again from `now`, so the schedule is not silent for the length of the jump.
void scheduler_pass(const AppCoreRef& core, std::int64_t now);

// Passes at once and then every period until `stop` is cancelled.
void scheduler_loop(const AppCoreRef& core, const Cancel& stop, std::chrono::milliseconds period);

// Starts the loop on a task of its own, stopped by core->background.
[[nodiscard]] Result<void> scheduler_loop_start(AppCoreRef core);

// Runs the schedule once and waits for its delivery; the turn's answer, or the failure's message.
std::string schedule_run(const AppCoreRef& core, std::string_view schedule_id);

// Starts schedule_run on a task of its own and drops its result.
void schedule_run_spawn(AppCoreRef core, std::string schedule_id);

// Scheduled runs started and not ended yet.
int schedule_runs_pending();

// What a scheduled run that a previous process left unfinished delivers, as a failed run delivers its error.
inline constexpr std::string_view kRunInterruptedText =
    "This run was interrupted: Corvane stopped before it finished. The next run comes at its usual time.";

// One scheduled run from its start to its end: its session and its own record (open while it runs).
struct ScheduledRun {
  Session session;
  std::int64_t record = 0;
};
// The start at `start`: the run's session and its open record reach the disk in one write.
[[nodiscard]] Result<ScheduledRun> schedule_run_begin(AppCore& core, const Schedule& schedule, std::int64_t start);
// The end with the outcome ("ok" or "error"): on the run's record, and on the schedule (only its own
// fields, only while it exists) unless a run of it that began later has ended already.
void schedule_run_end(AppCore& core, const ScheduledRun& run, std::string_view status);

// For the start of the program, before the scheduler loop runs anything: a run whose own record says it
// began and never ended was cut short by the previous process, whatever the clock said then or says now.
// It ends as "interrupted" (shown on its schedule as an end is); the schedules with such a run are
// answered, each once.
std::vector<Schedule> schedule_runs_cut_mark(AppCore& core);
// Tells the user of each cut run as of a failed run, on a task of its own (a chat may be slow to answer).
void schedule_runs_cut_notify(AppCoreRef core, std::vector<Schedule> cut);

// The answer as it is delivered: trimmed, "(no output)" when nothing is left, at most 3500 characters.
std::string schedule_delivered_text(std::string_view answer);

// Shows the title and the first 240 characters of the text on the desktop; a failure is ignored.
void schedule_notify_desktop(AppCore& core, std::string_view title, std::string_view text);

// The first chat of the platform (byte for byte), or none.
std::optional<BotChat> list_take_by_key(const std::vector<BotChat>& chats, std::string_view platform);
