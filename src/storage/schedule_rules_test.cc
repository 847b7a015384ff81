/*
 * Pins down the schedule rules with fixed inputs: which input is refused and with what text, what
 * record comes out of an accepted one, when a schedule is next due, and how it reads in one line.
 * Expected instants are written in UTC through utc_ms, while the rules work in local time, so the
 * tests that depend on a zone hold a LocalZone while they call them. That zone is a setting of the
 * whole process, which each object puts back when it ends.
 */
#include "storage/schedule_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/clock.h"

namespace {
// Leaves time and interval_min unset, so a caller adds what its kind needs: "daily" without a time
// is refused.
ScheduleInput input(std::string kind) {
  ScheduleInput in;
  in.name = "n";
  in.prompt = "p";
  in.kind = std::move(kind);
  in.engine = "claude-code";
  in.deliver = Json{{"kind", "notify"}};
  return in;
}

// Sets the local time zone for the life of the object.
struct LocalZone {
  std::string saved;
  // Tells an unset TZ from one set to empty text, which saved alone could not.
  bool had = false;
  explicit LocalZone(const char* zone) {
    // The value is copied before setenv, which may overwrite or free the text getenv points to.
    if (const char* tz = std::getenv("TZ")) {
      saved = tz;
      had = true;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Objects must end in the reverse order of their making, as scopes ensure, or an older zone
  // would be put back over a newer one.
  ~LocalZone() {
    if (had) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

// Months and days count from 1 here, while tm_mon counts from 0: March is passed as 3 and stored
// as 2. timegm ignores TZ, so the result is the same inside and outside a LocalZone.
std::int64_t utc_ms(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}
}  // namespace

TEST(ScheduleValidate, RejectsTheFirstBrokenRule) {
  struct Case {
    // Applied to an input that is valid as a daily schedule, so the error comes from this change.
    std::function<void(ScheduleInput&)> change;
    const char* error;
  } cases[] = {
      {[](ScheduleInput& i) { i.name = "   "; }, "Give the task a name (max 80 characters)"},
      {[](ScheduleInput& i) { i.name = std::string(81, 'n'); }, "Give the task a name (max 80 characters)"},
      {[](ScheduleInput& i) { i.prompt = std::string(8001, 'p'); }, "Describe what to do (max 8000 characters)"},
      {[](ScheduleInput& i) { i.engine = "nope"; }, "Unknown engine"},
      {[](ScheduleInput& i) { i.kind = "Daily"; }, "kind must be interval, daily or weekly"},
      {[](ScheduleInput& i) { i.kind = "interval"; }, "interval_min is required"},
      {[](ScheduleInput& i) { i.kind = "interval"; i.interval_min = 4; }, "Interval must be between 5 minutes and 7 days"},
      {[](ScheduleInput& i) { i.kind = "interval"; i.interval_min = 10081; }, "Interval must be between 5 minutes and 7 days"},
      {[](ScheduleInput& i) { i.time = "24:00"; }, "time must be HH:MM"},
      {[](ScheduleInput& i) { i.time = std::nullopt; }, "time must be HH:MM"},
      {[](ScheduleInput& i) { i.kind = "weekly"; i.weekdays = 1u << 7; }, "Pick at least one weekday"},
  };
  // Several cases sit one step past a limit: 81 characters, 10081 minutes (7 * 24 * 60 is 10080),
  // and weekday bit 7, which lies beyond Saturday's bit 6 and so picks no day.
  for (const Case& c : cases) {
    ScheduleInput in = input("daily");
    in.time = "09:00";
    c.change(in);
    auto got = schedule_validate(in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(ScheduleValidate, BuildsTheRecord) {
  ScheduleInput in = input("daily");
  // 83 characters with the blanks, 80 without: the limit counts the trimmed name.
  in.name = "  " + std::string(80, 'n') + " ";
  in.prompt.clear();
  for (int i = 0; i < 4000; ++i) in.prompt += "é";  // 4,000 characters in 8,000 bytes
  in.time = " 9:05\t";  // trimmed before it is read
  in.interval_min = 30;  // does not belong to the kind: dropped
  in.deliver = Json{{"kind", "telegram"}, {"chatId", "42"}, {"extra", 1}};
  auto daily = schedule_validate(in);
  ASSERT_TRUE(daily) << daily.error();
  EXPECT_EQ(daily->name, std::string(80, 'n'));
  // The hour is padded to two digits, so "9:05" is stored as "09:05".
  EXPECT_EQ(daily->time_hhmm, "09:05");
  EXPECT_FALSE(daily->interval_min);
  EXPECT_EQ(daily->deliver, in.deliver);
  EXPECT_EQ(daily->id.size(), 36u);
  EXPECT_TRUE(daily->next_run_at);

  // An unusable target falls back to a notification instead of failing the validation.
  in.deliver = Json{{"kind", "Telegram"}};
  EXPECT_EQ(schedule_validate(in)->deliver, (Json{{"kind", "notify"}}));

  ScheduleInput every = input("interval");
  every.interval_min = 30;
  std::int64_t before = now_ms();
  auto interval = schedule_validate(every);
  ASSERT_TRUE(interval);
  // 30 minutes are 1,800,000 ms, counted from the record's own created_at, so the check is exact
  // although the clock moves.
  EXPECT_EQ(*interval->next_run_at, interval->created_at + 1'800'000);
  EXPECT_GE(interval->created_at, before);
  every.enabled = false;
  EXPECT_FALSE(schedule_validate(every)->next_run_at);
  every.interval_min = 10080;
  EXPECT_TRUE(schedule_validate(every));
}

TEST(ScheduleNextRun, LocalTimeAcrossClockChanges) {
  LocalZone berlin("Europe/Berlin");
  Schedule s;
  s.kind = "daily";
  // 2026-03-29: clocks go from 02:00 to 03:00. A 02:30 run that day is skipped to the next day.
  s.time_hhmm = "02:30";
  // 23:00 UTC is midnight in Berlin as the 29th begins. The next existing 02:30 is on the 30th, at
  // UTC+2, hence 00:30 UTC.
  EXPECT_EQ(schedule_next_run_at(s, utc_ms(2026, 3, 28, 23, 0)), utc_ms(2026, 3, 30, 0, 30));
  // 2026-10-25: 02:30 happens twice; the first one (still summer time, UTC+2) is taken.
  EXPECT_EQ(schedule_next_run_at(s, utc_ms(2026, 10, 24, 23, 0)), utc_ms(2026, 10, 25, 0, 30));
  // A time already passed today is tomorrow.
  s.time_hhmm = "09:00";
  EXPECT_EQ(schedule_next_run_at(s, utc_ms(2026, 6, 10, 8, 0)), utc_ms(2026, 6, 11, 7, 0));

  s.kind = "weekly";
  s.weekdays = 1 << 3;  // Wednesday; 2026-06-10 is one
  // It is 10:00 in Berlin on that Wednesday, so 09:00 has passed and the run waits a whole week.
  EXPECT_EQ(schedule_next_run_at(s, utc_ms(2026, 6, 10, 8, 0)), utc_ms(2026, 6, 17, 7, 0));
  s.weekdays = 0;
  EXPECT_FALSE(schedule_next_run_at(s, utc_ms(2026, 6, 10, 8, 0)));
  s.kind = "interval";
  s.interval_min = 1;
  // One minute is raised to the five-minute minimum, 300,000 ms, even though validation would
  // refuse such a record.
  EXPECT_EQ(schedule_next_run_at(s, 1000), 1000 + 300'000);
  s.kind = "monthly";
  EXPECT_FALSE(schedule_next_run_at(s, 1000));
}

TEST(ScheduleNextRun, ClockChangesInOtherZones) {
  struct Case {
    const char* zone;
    const char* kind;
    const char* time;
    std::int64_t weekdays;
    std::int64_t now;
    std::int64_t expected;
    const char* why;
  };
  // In the first case 06:00 UTC is 01:00 in New York. 02:15 is missing on the 8th, so the run
  // falls on the 9th at UTC-4, which is 06:15 UTC.
  const Case cases[] = {
      {"America/New_York", "daily", "02:15", 0, utc_ms(2026, 3, 8, 6, 0), utc_ms(2026, 3, 9, 6, 15),
       "skipped hour: the next day, in summer time"},
      {"America/New_York", "daily", "01:30", 0, utc_ms(2026, 11, 1, 4, 0), utc_ms(2026, 11, 1, 5, 30),
       "repeated hour: the first (summer time) instant"},
      {"America/New_York", "weekly", "09:00", 1 << 1, utc_ms(2026, 3, 6, 17, 0), utc_ms(2026, 3, 9, 13, 0),
       "a week that crosses the change keeps the wall-clock time"},
      {"Australia/Lord_Howe", "daily", "02:10", 0, utc_ms(2026, 10, 3, 14, 0), utc_ms(2026, 10, 4, 15, 10),
       "a half-hour change: 02:10 does not exist that night"},
      {"Australia/Lord_Howe", "daily", "01:45", 0, utc_ms(2026, 4, 4, 13, 0), utc_ms(2026, 4, 4, 14, 45),
       "a half-hour change: the first of the two 01:45"},
  };
  for (const Case& c : cases) {
    LocalZone zone(c.zone);
    Schedule s;
    s.kind = c.kind;
    s.time_hhmm = c.time;
    // A zero in the table stands for no weekdays and leaves the field empty.
    if (c.weekdays) s.weekdays = c.weekdays;
    EXPECT_EQ(schedule_next_run_at(s, c.now), c.expected) << c.zone << ": " << c.why;
  }
}

TEST(ScheduleDescribe, OneLinePerSchedule) {
  LocalZone utc("UTC");
  Schedule weekly;
  weekly.id = "w";
  weekly.name = "Report";
  weekly.kind = "weekly";
  weekly.weekdays = (1 << 1) | (1 << 5);
  weekly.time_hhmm = "09:00";
  weekly.next_run_at = utc_ms(2026, 3, 5, 21, 15);
  // Without weekdays the list is empty but its separating space stays, hence the two spaces before
  // 09:00 in the expected line.
  Schedule bare = weekly;
  bare.weekdays = std::nullopt;
  bare.next_run_at = std::nullopt;
  bare.enabled = false;
  Schedule every;
  every.id = "i";
  every.name = "Ping";
  every.kind = "interval";
  every.interval_min = 15;
  EXPECT_EQ(schedule_describe({weekly, bare, every}),
            (std::vector<std::string>{"w | Report | mon,fri 09:00 | next 2026-03-05 21:15 | on",
                                      "w | Report |  09:00 | next - | off", "i | Ping | every 15 min | next - | on"}));
  // One millisecond before the epoch belongs to the minute before it; rounding toward zero would
  // give 1970-01-01 00:00.
  EXPECT_EQ(local_time_format(-1), "1969-12-31 23:59");
  // The result is the bit's index, 5, not the mask 1 << 5.
  EXPECT_EQ(weekday_bit(" FRIday "), 5);
  EXPECT_FALSE(weekday_bit("mo"));
  EXPECT_FALSE(weekday_bit("x-mon"));
}
