// The rules every stored schedule passes: validation of a schedule's input, the next time it is due in the
// computer's local time, its one-line description, and the local date-time text of an instant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "storage/schedules_store.h"

struct ScheduleInput {
  std::optional<std::string> id;  // none for a new schedule
  std::string name;
  std::string prompt;
  std::string kind;  // "interval", "daily" or "weekly"
  std::optional<std::int64_t> interval_min;
  std::optional<std::string> time;
  std::uint64_t weekdays = 0;  // bit 0 Sunday .. bit 6 Saturday
  std::string engine;
  std::optional<std::string> workdir;
  Json deliver;
  bool enabled = true;
};

// The new record, or the first broken rule as a text for the user. Reads the clock (and the random source
// for a new id); stores nothing.
std::expected<Schedule, std::string> schedule_validate(const ScheduleInput& input);
// When the schedule is next due after `now_ms`, or none.
std::optional<std::int64_t> schedule_next_run_at(const Schedule& schedule, std::int64_t now_ms);
// "{id} | {name} | {timing} | next {time} | on|off" for each schedule, in order.
std::vector<std::string> schedule_describe(const std::vector<Schedule>& schedules);
// "%Y-%m-%d %H:%M" in the local time zone; empty when the instant cannot be written.
std::string local_time_format(std::int64_t ms);
// A weekday name or abbreviation ("Monday", " FRI ") as its bit; none when it names no day.
std::optional<int> weekday_bit(std::string_view text);
