// Scheduled runs against the scripted model server: the loop's pass, the run's session, its record on
// the schedule and in the monitor, and its delivery.
#include "schedules/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "agents/agents.h"
#include "platform/clock.h"
#include "platform/clock_offset.h"
#include "storage/gateway_store.h"
#include "storage/schedule_rules.h"
#include "storage/secret_store.h"
#include "storage/sessions_store.h"
#include "storage/settings_store.h"
#include "storage/tasks_store.h"
#include "support/fake_model_server.h"
#include "support/test_core.h"
#include "support/wait_until.h"

namespace {
struct SchedulerTest : ::testing::Test {
  TestCore t;
  FakeModelServer fake;
  Agent agent;

  void SetUp() override {
    AppConfig config = app_config_default();
    config.openai = OpenAiConfig{fake.openai_base_url(), "test-model"};
    ASSERT_TRUE(config_save(*t.core->db, config));
    agent = *agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt,
                          AgentInput{.name = "Ada", .priority = {"openai"}});
  }

  Schedule add(std::string name, Json deliver = Json{{"kind", "notify"}}, bool enabled = true) {
    ScheduleInput in;
    in.name = std::move(name);
    in.prompt = "Summarize the day";
    in.kind = "interval";
    in.interval_min = 60;
    in.engine = "openai";
    in.deliver = std::move(deliver);
    in.enabled = enabled;
    Schedule s = *schedule_validate(in);
    s.agent_id = agent.id;
    EXPECT_TRUE(db_schedule_upsert(*t.core->db, s));
    return s;
  }
  std::optional<Schedule> stored(const std::string& id) { return *schedule_get(*t.core->db, id); }

  std::vector<Session> cron_sessions() {
    std::vector<Session> out;
    std::vector<Session> all = *db_sessions_list(*t.core->db, 100);
    for (Session& s : all)
      if (s.origin == "cron") out.push_back(std::move(s));
    return out;
  }
  std::vector<Json> notes() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : t.events)
      if (name == "notify") out.push_back(payload);
    return out;
  }
  static void runs_wait() {
    for (int i = 0; i < 1000 && schedule_runs_pending() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(schedule_runs_pending(), 0) << "scheduled runs did not end";
  }
};
}  // namespace

TEST_F(SchedulerTest, PassStartsOnlyDueEnabledSchedules) {
  const std::int64_t now = 1'900'000'000'000;
  Schedule due = add("due"), fresh = add("fresh"), off = add("off", Json{{"kind", "notify"}}, false),
           later = add("later");
  ASSERT_TRUE(db_schedule_next_run_set(*t.core->db, due.id, now));  // due exactly now
  ASSERT_TRUE(db_schedule_next_run_set(*t.core->db, fresh.id, std::nullopt));
  ASSERT_TRUE(db_schedule_next_run_set(*t.core->db, off.id, now - 5));
  ASSERT_TRUE(db_schedule_next_run_set(*t.core->db, later.id, now + 1));
  fake.push(FakeReply::say("Done."));

  scheduler_pass(t.core, now);
  runs_wait();

  EXPECT_EQ(stored(due.id)->next_run_at, now + 3'600'000) << "a due schedule moves on from the pass's time";
  EXPECT_EQ(stored(fresh.id)->next_run_at, now + 3'600'000) << "a schedule without a next run gets one";
  EXPECT_EQ(stored(off.id)->next_run_at, now - 5) << "a disabled schedule keeps its next run";
  EXPECT_EQ(stored(later.id)->next_run_at, now + 1);
  ASSERT_EQ(cron_sessions().size(), 1u) << "only the due schedule runs, once";
  EXPECT_EQ(cron_sessions()[0].origin_key, "cron:" + due.id);
  EXPECT_EQ(stored(due.id)->last_status, "ok");
  EXPECT_FALSE(stored(fresh.id)->last_status);
}

TEST_F(SchedulerTest, RunMakesItsSessionRecordsAndNotifies) {
  Schedule s = add("Morning digest");
  fake.push(FakeReply::say("  All quiet.  "));

  EXPECT_EQ(schedule_run(t.core, s.id), "  All quiet.  ");

  ASSERT_EQ(cron_sessions().size(), 1u);
  const Session session = cron_sessions()[0];
  EXPECT_EQ(session.title, "⏰ Morning digest");
  EXPECT_EQ(session.permission_mode, "acceptEdits");
  EXPECT_EQ(session.engine, "openai");
  EXPECT_EQ(session.agent_id, agent.id);
  const Schedule after = *stored(s.id);
  EXPECT_EQ(after.last_status, "ok");
  EXPECT_EQ(after.last_run_at, session.created_at);
  EXPECT_EQ(after.next_run_at, s.next_run_at) << "a run leaves the next run alone";
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0], (Json{{"title", "Morning digest"}, {"body", "All quiet."}}));
  ASSERT_EQ(*db_agent_tasks_count_for_session(*t.core->db, session.id), 1);
  auto tasks = *db_agent_tasks_window(*t.core->db, 0, INT64_MAX, 10);
  EXPECT_EQ(tasks[0].origin, "cron");
  EXPECT_EQ(tasks[0].status, "done");
  EXPECT_FALSE(db_agent_task_samples(*t.core->db, tasks[0].id)->empty());
}

TEST_F(SchedulerTest, FailedTurnIsRecordedAndDelivered) {
  Schedule s = add("Broken");
  fake.push(FakeReply::error(500, "model is down"));

  const std::string result = schedule_run(t.core, s.id);

  EXPECT_EQ(stored(s.id)->last_status, "error");
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0]["body"], result) << "the failure's message is delivered like an answer";
  auto tasks = *db_agent_tasks_window(*t.core->db, 0, INT64_MAX, 10);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, "error");
}

TEST_F(SchedulerTest, UnknownScheduleLeavesNoTrace) {
  EXPECT_EQ(schedule_run(t.core, "nope"), "Scheduled task not found");
  EXPECT_TRUE(cron_sessions().empty());
  EXPECT_TRUE(notes().empty());
}

// A change made while a run lasts survives the run's own write at its end.
TEST_F(SchedulerTest, ChangesDuringARunAreKept) {
  enum class Change { Delete, Rename };
  for (Change change : {Change::Delete, Change::Rename}) {
    Schedule s = add("Slow");
    FakeReply slow = FakeReply::say("late answer");
    slow.delay = std::chrono::milliseconds(1500);
    fake.push(slow);
    const std::size_t calls = fake.call_count();
    std::thread run([&] { (void)schedule_run(t.core, s.id); });
    ASSERT_TRUE(fake.wait_for_calls(calls + 1, std::chrono::seconds(10)));
    Schedule edited = s;
    edited.name = "Renamed";
    if (change == Change::Delete)
      ASSERT_TRUE(db_schedule_delete(*t.core->db, s.id));
    else
      ASSERT_TRUE(db_schedule_upsert(*t.core->db, edited));
    run.join();

    const auto after = stored(s.id);
    if (change == Change::Delete) {
      EXPECT_FALSE(after) << "a deleted schedule comes back after its run";
    } else {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->name, "Renamed") << "an edit made during the run is undone";
      EXPECT_EQ(after->last_status, "ok");
    }
  }
}

TEST_F(SchedulerTest, DeliveryRoads) {
  struct Case {
    Json deliver;
    std::string answer;
    bool known_chat;
    std::string status;
    std::string body_starts;
  };
  const std::string long_answer(5000, 'a');
  secret_store_delete("telegram-bot-token");  // a known chat whose send fails before anything is sent
  const Case cases[] = {
      {Json{{"kind", "notify"}}, " \n ", false, "ok", "(no output)"},
      {Json{{"kind", "notify"}}, long_answer, false, "ok", std::string(240, 'a')},
      {Json{{"kind", "telegram"}}, "hi", false, "ok", "hi"},  // no chat known: the desktop gets it
      {Json{{"kind", "telegram"}, {"chatId", 42}}, "hi", true, "error", "Telegram bot token is not set"},
      {Json{{"kind", "telegram"}, {"chatId", "7"}}, "hi", true, "error", "Telegram bot token is not set"},
  };
  for (const Case& c : cases) {
    t.events.clear();
    if (c.known_chat) {
      ASSERT_TRUE(db_gateway_chat_upsert(*t.core->db, "telegram", "7", "me"));
    }
    Schedule s = add("Deliver", c.deliver);
    fake.push(FakeReply::say(c.answer));
    (void)schedule_run(t.core, s.id);
    ASSERT_EQ(notes().size(), 1u) << c.deliver.dump() << ": a run always delivers once";
    const std::string body = notes()[0]["body"];
    EXPECT_EQ(body.substr(0, c.body_starts.size()), c.body_starts) << c.deliver.dump();
    EXPECT_LE(body.size(), 240u);
    EXPECT_EQ(stored(s.id)->last_status, c.status) << c.deliver.dump() << ": a failed chat send is never a success";
  }
}

namespace {
// Moves the clock the program reads for the length of a test.
struct ClockShift {
  explicit ClockShift(std::int64_t offset_ms) { clock_offset_set(offset_ms); }
  void to(std::int64_t offset_ms) { clock_offset_set(offset_ms); }
  ~ClockShift() { clock_offset_set(0); }
};
constexpr std::int64_t kDay = 86'400'000;
}  // namespace

// A clock set back (or a clock a day ahead corrected) leaves a next run that lies a day further on than
// the schedule would put it: it is computed again from the new time, and the runs made under the wrong
// clock stay in the monitor's timeline.
TEST_F(SchedulerTest, AClockSetBackDoesNotSilenceTheSchedule) {
  for (const char* kind : {"interval", "daily", "weekly"}) {
    SCOPED_TRACE(kind);
    ScheduleInput in{.name = kind, .prompt = "Check", .kind = kind, .engine = "openai", .deliver = Json{{"kind", "notify"}}};
    if (std::string_view(kind) == "interval") in.interval_min = 5;
    else in.time = "09:00";
    if (std::string_view(kind) == "weekly") in.weekdays = 0x7f;
    Schedule s = *schedule_validate(in);
    ASSERT_TRUE(db_schedule_upsert(*t.core->db, s));
    const std::int64_t now = 1'900'000'000'000;
    ASSERT_TRUE(db_schedule_next_run_set(*t.core->db, s.id, schedule_next_run_at(s, now)));
    scheduler_pass(t.core, now - kDay);
    const std::optional<std::int64_t> next = stored(s.id)->next_run_at;
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, *schedule_next_run_at(s, now - kDay));
    EXPECT_LE(*next, now - kDay + kDay) << "not a day of silence";
    EXPECT_TRUE(cron_sessions().empty()) << "setting the clock back runs nothing by itself";
    ASSERT_TRUE(db_schedule_delete(*t.core->db, s.id));
  }

  // The whole road with the program's clock: a run made while the clock was a day ahead, then the clock
  // put right.
  Schedule s = add("Every five");
  ClockShift shift(kDay);
  ASSERT_TRUE(db_schedule_next_run_set(*t.core->db, s.id, now_ms()));
  fake.push(FakeReply::say("Done."));
  scheduler_pass(t.core, now_ms());
  runs_wait();
  ASSERT_EQ(cron_sessions().size(), 1u);
  shift.to(0);
  const std::int64_t corrected = now_ms();
  scheduler_pass(t.core, corrected);
  EXPECT_LE(*stored(s.id)->next_run_at, corrected + 3'600'000) << "the next run follows the corrected clock";
  auto timeline = t.call("monitor_timeline", {{"windowMin", 60}});
  ASSERT_TRUE(timeline);
  ASSERT_EQ((*timeline)["tasks"].size(), 1u) << "the run made under the wrong clock is still shown";
  EXPECT_EQ((*timeline)["tasks"][0]["origin"], "cron");
}

// A scheduled run that the previous process was killed in: found at the next start, recorded as
// interrupted with its own start (not left showing the run before it), and told as a failure is told.
TEST_F(SchedulerTest, ARunCutByACrashIsRecordedAsInterruptedAndTold) {
  Schedule cut = add("Cut"), finished = add("Finished"), never = add("Never ran");
  const std::int64_t earlier = 1'900'000'000'000, started = earlier + 3'600'000;
  ASSERT_TRUE(db_schedule_run_record(*t.core->db, cut.id, earlier, "ok"));
  auto done = schedule_run_begin(*t.core, finished, started);
  ASSERT_TRUE(done);
  schedule_run_end(*t.core, *done, "ok");
  ASSERT_TRUE(schedule_run_begin(*t.core, cut, started));

  const std::vector<Schedule> marked = schedule_runs_cut_mark(*t.core);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].id, cut.id);
  EXPECT_EQ(stored(cut.id)->last_status, "interrupted");
  EXPECT_EQ(stored(cut.id)->last_run_at, started);
  EXPECT_EQ(stored(finished.id)->last_status, "ok");
  EXPECT_FALSE(stored(never.id)->last_status);

  schedule_runs_cut_notify(t.core, marked);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard hold(t.events_mu);
    return !notes().empty();
  }));
  std::lock_guard hold(t.events_mu);
  EXPECT_EQ(notes()[0], (Json{{"title", "Cut"}, {"body", std::string(kRunInterruptedText)}}));
  EXPECT_TRUE(schedule_runs_cut_mark(*t.core).empty()) << "a start after that finds nothing more";
}

namespace {
// A step of a schedule's history: run `run` begins at `at` (the clock's time then), or ends with `status`.
struct RunStep {
  int run = 0;
  std::int64_t at = 0;
  const char* status = nullptr;  // none: the run begins
};
RunStep begins(int run, std::int64_t at) { return RunStep{run, at, nullptr}; }
RunStep ends(int run, const char* status) { return RunStep{run, 0, status}; }

struct RunHistory {
  const char* name;
  std::vector<RunStep> steps;  // then the process stops, and a new one starts
  bool told;                   // the start finds a cut run and tells of it
  std::optional<std::string> last_status;
  std::optional<int> last_run;  // the run whose start the schedule shows
};
}  // namespace

// Whether a start takes a run for cut short depends only on whether that run's own record says it began
// and never ended: overlapping runs that end in any order, and a clock set back or corrected between or
// during runs, never give a false mark; and the schedule keeps showing the run that began last of those
// that ended.
TEST_F(SchedulerTest, AStartMarksOnlyRunsThatBeganAndNeverEnded) {
  const std::int64_t T = 1'900'000'000'000, H = 3'600'000;
  const std::vector<RunHistory> histories = {
      {"a clean run", {begins(0, T), ends(0, "ok")}, false, "ok", 0},
      {"a failed run", {begins(0, T), ends(0, "error")}, false, "error", 0},
      {"cut mid-run", {begins(0, T)}, true, "interrupted", 0},
      {"cut after a clean run", {begins(0, T), ends(0, "ok"), begins(1, T + H)}, true, "interrupted", 1},
      {"overlap, the later ends first", {begins(0, T), begins(1, T + H), ends(1, "ok"), ends(0, "ok")}, false, "ok", 1},
      {"overlap, the later ends first and the older fails",
       {begins(0, T), begins(1, T + H), ends(1, "ok"), ends(0, "error")}, false, "ok", 1},
      {"overlap, the older ends first", {begins(0, T), begins(1, T + H), ends(0, "error"), ends(1, "ok")}, false, "ok", 1},
      {"overlap, the older cut", {begins(0, T), begins(1, T + H), ends(1, "ok")}, true, "ok", 1},
      {"overlap, the later cut", {begins(0, T), begins(1, T + H), ends(0, "ok")}, true, "interrupted", 1},
      {"overlap, both cut", {begins(0, T), begins(1, T + H)}, true, "interrupted", 1},
      {"clock set back between clean runs", {begins(0, T), ends(0, "ok"), begins(1, T - kDay), ends(1, "ok")}, false, "ok", 1},
      {"clock ahead corrected between clean runs",
       {begins(0, T + kDay), ends(0, "ok"), begins(1, T + H), ends(1, "error")}, false, "error", 1},
      {"clock set back during a run", {begins(0, T), begins(1, T - kDay), ends(1, "ok"), ends(0, "ok")}, false, "ok", 1},
      {"cut under a clock set back", {begins(0, T), ends(0, "ok"), begins(1, T - kDay)}, true, "interrupted", 1},
      {"never ran", {}, false, std::nullopt, std::nullopt},
  };
  for (const RunHistory& history : histories) {
    SCOPED_TRACE(history.name);
    const Schedule schedule = add(history.name);
    std::map<int, ScheduledRun> runs;
    std::map<int, std::int64_t> starts;
    for (const RunStep& step : history.steps) {
      if (!step.status) {
        auto begun = schedule_run_begin(*t.core, schedule, step.at);
        ASSERT_TRUE(begun);
        runs[step.run] = *begun;
        starts[step.run] = step.at;
      } else {
        schedule_run_end(*t.core, runs.at(step.run), step.status);
      }
    }

    const std::vector<Schedule> told = schedule_runs_cut_mark(*t.core);
    EXPECT_EQ(std::ranges::count(told, schedule.id, &Schedule::id), history.told ? 1 : 0);
    EXPECT_EQ(told.size(), history.told ? 1u : 0u) << "only this schedule is told of";
    const Schedule after = *stored(schedule.id);
    EXPECT_EQ(after.last_status, history.last_status);
    EXPECT_EQ(after.last_run_at, history.last_run ? std::optional(starts.at(*history.last_run)) : std::nullopt);
    EXPECT_TRUE(schedule_runs_cut_mark(*t.core).empty()) << "the next start finds nothing more";
  }
}

// A schedule deleted while its run lasts, the process then stopped: there is no schedule to mark or to
// tell of, and its run's record is forgotten. A run through the whole road under a clock set back, ended
// with a failure, is no cut run either.
TEST_F(SchedulerTest, RunsOfDeletedSchedulesAndFailedRunsAreNotTakenForCut) {
  const Schedule gone = add("Gone");
  ASSERT_TRUE(schedule_run_begin(*t.core, gone, 1'900'000'000'000));
  ASSERT_TRUE(db_schedule_delete(*t.core->db, gone.id));
  EXPECT_TRUE(schedule_runs_cut_mark(*t.core).empty());
  const Schedule again = add("Again");
  ASSERT_TRUE(schedule_run_begin(*t.core, again, 1'900'000'000'000));
  EXPECT_EQ(schedule_runs_cut_mark(*t.core).size(), 1u) << "only the run of the schedule that is still here";

  const Schedule failing = add("Failing");
  fake.push(FakeReply::say("Done."));
  (void)schedule_run(t.core, failing.id);
  ClockShift shift(-kDay);
  fake.push(FakeReply::error(500, "model is down"));
  (void)schedule_run(t.core, failing.id);
  EXPECT_EQ(stored(failing.id)->last_status, "error");
  EXPECT_TRUE(schedule_runs_cut_mark(*t.core).empty());
  EXPECT_EQ(stored(failing.id)->last_status, "error");
}

TEST(ScheduleDeliveredText, TrimsAndCuts) {
  EXPECT_EQ(schedule_delivered_text("  hi \n"), "hi");
  EXPECT_EQ(schedule_delivered_text(" \t\n"), "(no output)");
  EXPECT_EQ(schedule_delivered_text(std::string(4000, 'x')), std::string(3500, 'x'));
  EXPECT_EQ(schedule_delivered_text(std::string(2000, 'x') + std::string("é") + std::string(2000, 'y')).size(),
            3501u) << "characters, not bytes";
}

TEST(ListTakeByKey, FirstChatOfThePlatform) {
  const std::vector<BotChat> chats = {{"discord", "1", "", 0}, {"telegram", "2", "", 0}, {"telegram", "3", "", 0}};
  EXPECT_EQ(list_take_by_key(chats, "telegram")->chat_id, "2");
  EXPECT_FALSE(list_take_by_key(chats, "Telegram"));
}
