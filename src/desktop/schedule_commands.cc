// Commands that list, save, delete and start the user's schedules. Choosing due schedules and running
// them belongs to the scheduler (engine/scheduler.h); these only store records and start single runs.
#include <fmt/format.h>

#include "agents/agents.h"
#include "desktop/commands.h"
#include "desktop/session_rules.h"
#include "schedules/scheduler.h"
#include "storage/schedule_rules.h"

namespace {
// The `input` of schedule_save, with the agent the interface chose. Unknown keys are skipped: the
// on/off switch sends the whole stored record back.
struct ScheduleSaveInput {
  // Kept apart from the rules because schedule_save looks it up in the database, while the rules
  // go to schedule_validate.
  std::optional<std::string> agent_id;
  ScheduleInput rules;
};

// Checks the shape of the input, not its values: a missing required key or a wrong type gives a
// text, which cmd_schedule_save wraps in the refusal of `input`.
std::expected<ScheduleSaveInput, std::string> schedule_input_from_value(const Json& value) {
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, "struct ScheduleInput"));
  ScheduleSaveInput input;
  ScheduleInput& r = input.rules;
  // Read as a signed number and converted below, since the mask in the rules is unsigned.
  std::optional<std::int64_t> weekdays;
  // An absent optional key leaves `out` as it was. A key that is present, even with null, goes
  // through arg_read_into.
  auto field = [&](const char* key, auto& out, bool required) -> std::expected<void, std::string> {
    auto it = value.find(key);
    if (it == value.end()) {
      if (required) return std::unexpected(fmt::format("missing field `{}`", key));
      return {};
    }
    return arg_read_into(*it, out);
  };
  // A braced list is evaluated from left to right, so the order here decides which error is told.
  // For {"name": "x"} the first three steps pass and the answer is "missing field `prompt`".
  std::expected<void, std::string> steps[] = {
      field("agentId", input.agent_id, false), field("id", r.id, false),
      field("name", r.name, true),             field("prompt", r.prompt, true),
      field("kind", r.kind, true),             field("intervalMin", r.interval_min, false),
      field("timeHhmm", r.time, false),        field("weekdays", weekdays, false),
      field("engine", r.engine, true),         field("workdir", r.workdir, false),
      field("deliver", r.deliver, true),       field("enabled", r.enabled, true),
  };
  for (auto& step : steps)
    if (!step) return std::unexpected(std::move(step).error());
  // Without weekdays the mask is 0, which names no day.
  r.weekdays = static_cast<std::uint64_t>(weekdays.value_or(0));
  return input;
}

// Creates a schedule or replaces a stored one. The write comes last, so a refusal on the way
// leaves the stored record as it was.
Result<Schedule> schedule_save(AppCore& core, ScheduleSaveInput input) {
  std::optional<Schedule> stored;
  // An id that is not stored is no error: `stored` stays empty and a new record is made.
  if (input.rules.id) stored = TRY(schedule_get(*core.db, *input.rules.id));
  // Runs before the other rules, so a bad folder is reported ahead of, say, an empty name.
  input.rules.workdir = TRY(workdir_check(input.rules.workdir));
  auto built = schedule_validate(input.rules);
  if (!built) return fail("VALIDATION_ERROR", built.error(), 400);
  Schedule schedule = std::move(*built);
  // A null agentId counts as not given, so on a stored schedule it keeps the agent and does not
  // clear it.
  if (input.agent_id)
    schedule.agent_id = TRY(agent_resolve(*core.db, input.agent_id)).id;
  else if (stored)
    schedule.agent_id = stored->agent_id;
  // The history comes from the stored record. Values for it in the input were never read, so a
  // page holding an old copy cannot overwrite the last run.
  if (stored) {
    schedule.created_at = stored->created_at;
    schedule.last_run_at = stored->last_run_at;
    schedule.last_status = stored->last_status;
  }
  TRY(db_schedule_upsert(*core.db, schedule));
  return schedule;
}
}  // namespace

Outcome cmd_schedules_list(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return list_outcome(db_schedules_list(*core->db), schedule_json);
}

Outcome cmd_schedule_save(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const Json* raw = TRY(args.raw("input"));
  auto input = schedule_input_from_value(*raw);
  if (!input) return std::unexpected(args.refusal("input", input.error()));
  auto saved = schedule_save(*core, std::move(*input));
  if (!saved) return error_outcome(std::move(saved).error());
  return schedule_json(*saved);
}

// Deleting an id that is not stored also answers null.
Outcome cmd_schedule_delete(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  return null_outcome(db_schedule_delete(*core->db, id));
}

// Answers null whatever becomes of the run: nothing that happens in it, nor an unknown id, is
// reported here.
Outcome cmd_schedule_run_now(const Args& args) {
  AppCoreRef core = TRY(args.core());
  std::string id = TRY(args.required<std::string>("id"));
  schedule_run_spawn(std::move(core), std::move(id));
  return OrderedJson(nullptr);
}
