/*
 * Decides which stored schedules are due and carries each due one through a run. scheduler_loop
 * calls scheduler_pass, which moves the next run on and spawns a task for schedule_run; that opens
 * a session with its run record, runs the prompt, delivers the answer or the error text, and
 * closes the record last. Runs left open by an earlier process are closed by
 * schedule_runs_cut_mark and told of through the same delivery path; the marking must come before
 * the loop starts, or it would take a live run for a cut one. The state shared in memory is the
 * count of spawned runs; the rest lives in the database.
 */
#include "schedules/scheduler.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "gateway/gateway_send.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/task.h"
#include "platform/text.h"
#include "storage/gateway_store.h"
#include "storage/schedule_rules.h"
#include "storage/sessions_store.h"
#include "storage/tasks_store.h"
#include "turn/turn.h"

namespace {
// Counts the runs started through schedule_run_spawn; a direct call of schedule_run does not show
// here.
std::atomic<int> g_runs_pending{0};

// A kind missing from this list goes to the desktop, so a new platform needs its entry here.
constexpr std::string_view kChatKinds[] = {"telegram", "discord", "slack", "signal", "email"};

std::string session_title(const Schedule& schedule) { return fmt::format("⏰ {}", schedule.name); }

Session run_session(const Schedule& schedule, std::int64_t start) {
  Session session;
  session.id = uuid_v4();
  session.title = session_title(schedule);
  session.engine = schedule.engine;
  session.workdir = schedule.workdir;
  session.origin = "cron";
  session.origin_key = fmt::format("cron:{}", schedule.id);
  session.permission_mode = "acceptEdits";
  // The run record gets the same start, so the session and the schedule's last run show one
  // moment.
  session.created_at = start;
  session.updated_at = start;
  session.agent_id = schedule.agent_id;
  return session;
}

// A turn that failed before it opened a monitor task still shows on the timeline, as an ended error.
void monitor_failure_record(AppCore& core, const Session& session, const Schedule& schedule,
                            const CommandError& error, std::int64_t start) {
  // A count above zero means that the turn made its own task, and a second one would show the
  // failure twice. A count that cannot be read ends here too, as a duplicate could not be ruled
  // out.
  auto existing = db_agent_tasks_count_for_session(*core.db, session.id);
  if (!existing || *existing > 0) return;
  const std::int64_t now = now_ms();
  AgentTask task;
  task.id = uuid_v4();
  task.agent_id = schedule.agent_id.value_or("");
  task.session_id = session.id;
  task.title = session.title;
  task.origin = "cron";
  task.status = "error";
  task.started_at = start;
  task.ended_at = now;
  task.updated_at = now;
  task.note = truncate_chars(error.message, 140);
  (void)agent_task_write(*core.db, task, now);
}

// Anything but an object with a text "kind" counts as "notify", so {"kind": 5} ends on the
// desktop. The view may point into `deliver` and is valid only while that JSON lives unchanged.
std::string_view deliver_kind(const Json& deliver) {
  if (deliver.is_object()) {
    auto it = deliver.find("kind");
    if (it != deliver.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return "notify";
}

bool is_chat_kind(std::string_view kind) {
  for (std::string_view chat : kChatKinds)
    if (kind == chat) return true;
  return false;
}

// The chat a delivery goes to: the schedule's "chatId" when it is a text, else the most recently seen
// chat of the platform; none when no such chat is known (then the desktop gets the text).
std::optional<std::string> delivery_chat(AppCore& core, const Json& deliver, std::string_view platform) {
  std::optional<std::string> chat;
  // A "chatId" that is a number, such as 42, counts as absent and leads to the stored list.
  if (auto it = deliver.find("chatId"); it != deliver.end() && it->is_string()) {
    chat = it->get<std::string>();
  } else {
    auto chats = db_gateway_chats_list(*core.db);
    if (!chats) return std::nullopt;
    auto first = list_take_by_key(*chats, platform);
    if (!first) return std::nullopt;
    chat = first->chat_id;
  }
  // Even an id named by the schedule must be among the stored chats of the platform; an unknown
  // one, or a count that fails, means no chat.
  auto known = db_gateway_chat_count(*core.db, platform, *chat);
  if (!known || !*known) return std::nullopt;
  return chat;
}

// Delivers the text; the error of a chat send that failed (the desktop got the text instead, headed by
// that error so that the failure is never silent).
std::optional<CommandError> deliver(AppCore& core, const Schedule& schedule, const std::string& text) {
  const std::string_view kind = deliver_kind(schedule.deliver);
  if (is_chat_kind(kind)) {
    // Having no known chat is no error: the desktop gets the text and the run can still end as
    // "ok".
    if (auto chat = delivery_chat(core, schedule.deliver, kind)) {
      auto sent = gateway_send(core, kind, *chat, fmt::format("⏰ {}\n\n{}", schedule.name, text));
      if (sent) return std::nullopt;
      // The error goes first because the desktop body is cut at 240 characters; behind a long
      // answer it would be lost.
      schedule_notify_desktop(core, schedule.name, fmt::format("{}\n\n{}", sent.error().message, text));
      return sent.error();
    }
  }
  schedule_notify_desktop(core, schedule.name, text);
  return std::nullopt;
}
}  // namespace

std::optional<BotChat> list_take_by_key(const std::vector<BotChat>& chats, std::string_view platform) {
  for (const BotChat& chat : chats)
    if (chat.platform == platform) return chat;
  return std::nullopt;
}

std::string schedule_delivered_text(std::string_view answer) {
  // Trimming comes before the cut, so blanks at the front use up none of the 3500 characters.
  const std::string_view trimmed = trim(answer);
  if (trimmed.empty()) return "(no output)";
  return truncate_chars(trimmed, kDeliveredMaxChars);
}

void schedule_notify_desktop(AppCore& core, std::string_view title, std::string_view text) {
  core.notify(title, truncate_chars(text, kNotificationBodyChars));
}

std::string schedule_run(const AppCoreRef& core, std::string_view schedule_id) {
  auto loaded = schedule_get(*core->db, schedule_id);
  if (!loaded) return loaded.error().message;
  if (!*loaded) return "Scheduled task not found";
  // This copy serves the whole run, so an edit made meanwhile changes neither its title nor its
  // delivery.
  const Schedule& schedule = **loaded;
  const std::int64_t start = now_ms();

  // The record is opened before the turn, so a process that dies during the turn leaves an open
  // record for schedule_runs_cut_mark to find.
  auto begun = schedule_run_begin(*core, schedule, start);
  if (!begun) return begun.error().message;
  const Session& session = begun->session;

  Result<std::string> answer = run_turn(core, session.id, schedule.prompt, {}, nullptr, /*interactive=*/false);

  // The turn may have named the session after the prompt; a scheduled run keeps its own title.
  if (auto again = db_session_get(*core->db, session.id); again && *again) {
    // Starts from the session as just read, since writing back the copy from the run's start would
    // undo what the turn changed in it.
    Session renamed = **again;
    renamed.title = session_title(schedule);
    (void)db_session_update(*core->db, renamed);
  }
  if (!answer) monitor_failure_record(*core, session, schedule, answer.error(), start);

  const std::string result = answer ? *answer : answer.error().message;
  // Delivery comes before the record is closed because it decides the status: a good answer whose
  // chat send failed ends as "error".
  const std::optional<CommandError> delivery_error = deliver(*core, schedule, schedule_delivered_text(result));
  const bool ok = answer && !delivery_error;
  schedule_run_end(*core, *begun, ok ? "ok" : "error");
  return result;
}

Result<ScheduledRun> schedule_run_begin(AppCore& core, const Schedule& schedule, std::int64_t start) {
  // The record number is 0 only until db_schedule_run_open gives the real one. A step that fails
  // returns before the commit.
  ScheduledRun run{run_session(schedule, start), 0};
  auto conn = TRY(db_lock(*core.db));
  DbTransaction transaction = TRY(DbTransaction::begin(conn));
  TRY(db_session_insert(conn, run.session));
  run.record = TRY(db_schedule_run_open(conn, schedule.id, run.session.id, start));
  TRY(transaction.commit());
  return run;
}

void schedule_run_end(AppCore& core, const ScheduledRun& run, std::string_view status) {
  // Only the run's own fields, and only while the schedule exists: a deletion or an edit made during
  // the run stays as the user left it.
  (void)db_schedule_run_close(*core.db, run.record, status);
}

void schedule_run_spawn(AppCoreRef core, std::string schedule_id) {
  // Raised before the spawn: a task quick to end could otherwise lower the count to -1 for a
  // moment. A failed spawn runs no body, so the count is lowered again below.
  ++g_runs_pending;
  auto spawned = task_spawn("schedule-run", [core, schedule_id] {
    (void)schedule_run(core, schedule_id);
    --g_runs_pending;
  });
  if (!spawned) --g_runs_pending;
}

int schedule_runs_pending() { return g_runs_pending.load(); }

std::vector<Schedule> schedule_runs_cut_mark(AppCore& core) {
  std::vector<Schedule> cut;
  auto schedule_ids = db_schedule_runs_cut_close(*core.db);
  if (!schedule_ids) return cut;
  for (const std::string& id : *schedule_ids)
    if (auto schedule = schedule_get(*core.db, id); schedule && *schedule) cut.push_back(std::move(**schedule));
  return cut;
}

void schedule_runs_cut_notify(AppCoreRef core, std::vector<Schedule> cut) {
  if (cut.empty()) return;
  (void)task_spawn("schedule-interrupted", [core = std::move(core), cut = std::move(cut)] {
    // The schedules are told one after another, so a slow chat delays the later ones. The error
    // can be dropped because deliver has already put it on the desktop.
    for (const Schedule& schedule : cut) (void)deliver(*core, schedule, std::string(kRunInterruptedText));
  });
}

void scheduler_pass(const AppCoreRef& core, std::int64_t now) {
  auto schedules = db_schedules_list(*core->db);
  if (!schedules) return;
  for (const Schedule& schedule : *schedules) {
    if (!schedule.enabled) continue;
    if (schedule.next_run_at && *schedule.next_run_at > now) {
      // With a 60-minute interval, a next run 24 hours ahead is replaced by now + 60 minutes,
      // which is earlier. A next run 20 minutes ahead is already earlier than that and stays.
      const std::optional<std::int64_t> from_now = schedule_next_run_at(schedule, now);
      if (from_now && *from_now < *schedule.next_run_at)
        (void)db_schedule_next_run_set(*core->db, schedule.id, from_now);
      continue;
    }
    // A schedule without a next run only gets one here and does not start. For a due one the next
    // run is stored before the spawn, so a run longer than the period is not started again by the
    // next pass. It counts from `now`, so several missed times lead to one run.
    const bool due = schedule.next_run_at.has_value();
    (void)db_schedule_next_run_set(*core->db, schedule.id, schedule_next_run_at(schedule, now));
    if (due) schedule_run_spawn(core, schedule.id);
  }
}

void scheduler_loop(const AppCoreRef& core, const Cancel& stop, std::chrono::milliseconds period) {
  while (!stop.cancelled()) {
    scheduler_pass(core, now_ms());
    // True means that `stop` fired during the wait, so the loop ends without another pass.
    if (stop.wait_for(period)) return;
  }
}

Result<void> scheduler_loop_start(AppCoreRef core) {
  return task_spawn("scheduler", [core = std::move(core)] { scheduler_loop(core, core->background, kSchedulerPeriod); });
}
