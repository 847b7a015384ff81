// Schedules: the stored jobs of the scheduler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "storage/db.h"

struct Schedule {
  std::string id;
  std::string name;
  std::string prompt;
  std::string kind;  // "interval", "daily" or "weekly"
  std::optional<std::int64_t> interval_min;
  std::optional<std::string> time_hhmm;
  std::optional<std::int64_t> weekdays;  // bit 0 Sunday .. bit 6 Saturday
  std::string engine;
  std::optional<std::string> workdir;
  Json deliver;  // where the result goes; null when the stored text was not JSON
  bool enabled = true;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::string> last_status;
  std::int64_t created_at = 0;
  std::optional<std::string> agent_id;
  bool operator==(const Schedule&) const = default;
};

extern const char* const kScheduleColumns;

// Insert, or update every column but id and created_at.
[[nodiscard]] Result<void> db_schedule_upsert(Db& db, const Schedule& schedule);
// Oldest first.
[[nodiscard]] Result<std::vector<Schedule>> db_schedules_list(Db& db);
[[nodiscard]] Result<bool> db_schedule_delete(Db& db, std::string_view id);
// The stored schedule with that id; none when there is no such row.
[[nodiscard]] Result<std::optional<Schedule>> schedule_get(Db& db, std::string_view id);
// Narrow writes of the scheduler: each touches only its own fields of a schedule that still exists, so a
// schedule deleted or edited meanwhile is neither brought back nor overwritten.
[[nodiscard]] Result<void> db_schedule_next_run_set(Db& db, std::string_view id, std::optional<std::int64_t> next);
[[nodiscard]] Result<void> db_schedule_run_record(Db& db, std::string_view id, std::int64_t last_run_at,
                                                  std::string_view last_status);

// A scheduled run's own record, open from its start to its end. Runs are ordered by when they began in
// this record, never by the clock's times, which a user may set back or correct.
// Opens the record in the caller's write (the one that stores the run's session); its id.
[[nodiscard]] Result<std::int64_t> db_schedule_run_open(DbGuard& conn, std::string_view schedule_id,
                                                        std::string_view session_id, std::int64_t started_at);
// Ends the open record with the outcome, and writes it as the schedule's last run (its start and the
// outcome) unless a run that began after it has ended already: that later run's outcome stays shown.
// False when the record was not open.
[[nodiscard]] Result<bool> db_schedule_run_close(Db& db, std::int64_t run_id, std::string_view status);
// For a start, before any run begins: ends every record a previous process left open as "interrupted",
// by the same rule, and forgets the records of deleted schedules. The schedules that had an open record,
// each once, in the order their runs began.
[[nodiscard]] Result<std::vector<std::string>> db_schedule_runs_cut_close(Db& db);

OrderedJson schedule_json(const Schedule& schedule);
