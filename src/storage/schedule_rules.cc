/*
 * Checks what the user entered for a scheduled task, works out when it runs next and writes
 * schedules as text lines. schedule_validate stores the time as text in one fixed form, then asks
 * schedule_next_run_at for the first run; that function parses the text again and rechecks the
 * fields it needs, so an incomplete schedule gives none. Instants are milliseconds since the
 * epoch, turned into seconds for the C library, and dates follow the local time zone of the
 * process.
 */
#include "storage/schedule_rules.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/text.h"
#include "storage/config_rules.h"

namespace {
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxPromptChars = 8000;
constexpr std::int64_t kMinIntervalMin = 5;
constexpr std::int64_t kMaxIntervalMin = 10080;
constexpr std::uint64_t kWeekdayBits = 0x7F;
// The position is the bit in the weekday mask and also equals tm_wday (Sunday is 0), so the order
// must not change.
constexpr const char* kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr const char* kDeliveryKinds[] = {"notify", "telegram", "discord", "slack", "signal", "email"};

struct HourMinute {
  int hour = 0;
  int minute = 0;
};

// Reads "%H:%M" as the C library does (a one-digit hour or minute and blanks before a number pass).
std::optional<HourMinute> time_parse(std::string_view text) {
  // strptime needs a terminated string, which a string_view does not promise.
  std::string owned(trim(text));
  std::tm tm{};
  const char* rest = ::strptime(owned.c_str(), "%H:%M", &tm);
  // Anything left after the minutes refuses the text: "9:30pm" stops at "pm". "9:5" passes, and
  // hhmm later makes it "09:05".
  if (!rest || *rest != '\0') return std::nullopt;
  return HourMinute{tm.tm_hour, tm.tm_min};
}

std::string hhmm(HourMinute t) { return fmt::format("{:02}:{:02}", t.hour, t.minute); }

bool delivery_kind_known(const Json& deliver) {
  if (!deliver.is_object()) return false;
  auto kind = deliver.find("kind");
  if (kind == deliver.end() || !kind->is_string()) return false;
  for (const char* known : kDeliveryKinds)
    if (kind->get_ref<const std::string&>() == known) return true;
  return false;
}

// The instant of a local date and time: the earlier one when the clocks went back, none when the time was
// skipped as the clocks went forward.
std::optional<std::time_t> local_instant(int year, int month, int day, HourMinute t) {
  // `month` counts from 0 as in std::tm, while `year` is the full year.
  std::optional<std::time_t> best;
  // Both readings of the clock are tried. When 02:30 occurs twice, both survive and the smaller
  // instant wins; when it is skipped, each attempt lands on another hour and is dropped by the
  // comparison below.
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_isdst = isdst;
    // mktime rewrites `tm`, so the wanted date is copied first.
    std::tm want = tm;
    std::time_t at = std::mktime(&tm);
    if (at == static_cast<std::time_t>(-1)) continue;
    // mktime normalises the date; compare with what a local clock shows at that instant.
    std::tm shown{};
    if (!::localtime_r(&at, &shown)) continue;
    if (shown.tm_year != want.tm_year || shown.tm_mon != want.tm_mon || shown.tm_mday != want.tm_mday ||
        shown.tm_hour != t.hour || shown.tm_min != t.minute)
      continue;
    if (!best || at < *best) best = at;
  }
  return best;
}
}  // namespace

std::optional<int> weekday_bit(std::string_view text) {
  std::string lower = to_lower_unicode(trim(text));
  // Only the start has to match: "Mon" and "monday" both give 1.
  for (int bit = 0; bit < 7; ++bit)
    if (lower.starts_with(kWeekdays[bit])) return bit;
  return std::nullopt;
}

std::expected<Schedule, std::string> schedule_validate(const ScheduleInput& input) {
  std::string name(trim(input.name));
  std::string prompt(trim(input.prompt));
  // Lengths are measured after trimming, so outer blanks neither count nor make a name.
  if (name.empty() || char_count(name) > kMaxNameChars) return std::unexpected("Give the task a name (max 80 characters)");
  if (prompt.empty() || char_count(prompt) > kMaxPromptChars)
    return std::unexpected("Describe what to do (max 8000 characters)");
  if (!engine_id_known(input.engine)) return std::unexpected("Unknown engine");
  Schedule s;
  s.id = input.id ? *input.id : uuid_v4();
  s.name = std::move(name);
  s.prompt = std::move(prompt);
  s.kind = input.kind;
  s.engine = input.engine;
  s.workdir = input.workdir;
  s.created_at = now_ms();
  if (input.kind == "interval") {
    if (!input.interval_min) return std::unexpected("interval_min is required");
    if (*input.interval_min < kMinIntervalMin || *input.interval_min > kMaxIntervalMin)
      return std::unexpected(fmt::format("Interval must be between {} minutes and 7 days", kMinIntervalMin));
    s.interval_min = input.interval_min;
  } else if (input.kind == "daily" || input.kind == "weekly") {
    std::optional<HourMinute> t = input.time ? time_parse(*input.time) : std::nullopt;
    // A missing time and an unreadable one end here alike.
    if (!t) return std::unexpected("time must be HH:MM");
    s.time_hhmm = hhmm(*t);
    if (input.kind == "weekly") {
      // Bits above the seven days are ignored, so a mask of 0x80 alone counts as no day.
      if ((input.weekdays & kWeekdayBits) == 0) return std::unexpected("Pick at least one weekday");
      s.weekdays = static_cast<std::int64_t>(input.weekdays & kWeekdayBits);
    }
  } else {
    return std::unexpected("kind must be interval, daily or weekly");
  }
  // An unknown delivery does not refuse the task but falls back to "notify"; a known one is kept
  // whole, with its other fields.
  s.deliver = delivery_kind_known(input.deliver) ? input.deliver : Json{{"kind", "notify"}};
  s.enabled = input.enabled;
  // This has to follow the assignments above, since the calculation reads the kind, interval, time
  // and weekdays from `s`.
  if (s.enabled) s.next_run_at = schedule_next_run_at(s, s.created_at);
  return s;
}

std::optional<std::int64_t> schedule_next_run_at(const Schedule& schedule, std::int64_t now) {
  if (schedule.kind == "interval") {
    if (!schedule.interval_min) return std::nullopt;
    // A stored interval below the minimum is raised: 1 minute is treated as 5, so the next run is
    // 300,000 ms after `now`.
    return now + std::max(*schedule.interval_min, kMinIntervalMin) * 60'000;
  }
  if (schedule.kind != "daily" && schedule.kind != "weekly") return std::nullopt;
  if (!schedule.time_hhmm) return std::nullopt;
  std::optional<HourMinute> t = time_parse(*schedule.time_hhmm);
  if (!t) return std::nullopt;
  std::uint64_t mask = kWeekdayBits;
  if (schedule.kind == "weekly") {
    if (!schedule.weekdays || (static_cast<std::uint64_t>(*schedule.weekdays) & kWeekdayBits) == 0) return std::nullopt;
    mask = static_cast<std::uint64_t>(*schedule.weekdays) & kWeekdayBits;
  }
  // Rounds down for instants before the epoch too: -1 ms becomes second -1, where plain division
  // would give 0.
  std::time_t now_s = static_cast<std::time_t>(now >= 0 ? now / 1000 : (now - 999) / 1000);
  std::tm today{};
  if (!::localtime_r(&now_s, &today)) return std::nullopt;
  // Eight dates are tried, because a weekly task may have only today's weekday left after its time
  // has passed: on Wednesday at 10:00, a Wednesday 09:00 task is found at offset 7.
  for (int offset = 0; offset <= 7; ++offset) {
    // The calendar date `offset` days on, normalised at noon so that no clock change moves the day.
    std::tm day{};
    day.tm_year = today.tm_year;
    day.tm_mon = today.tm_mon;
    day.tm_mday = today.tm_mday + offset;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    // mktime also carries an overflowing day into the next month (32 January becomes 1 February)
    // and fills in tm_wday, which the mask test needs.
    if (std::mktime(&day) == static_cast<std::time_t>(-1)) continue;
    if (!(mask & (1u << day.tm_wday))) continue;
    auto at = local_instant(day.tm_year + 1900, day.tm_mon, day.tm_mday, *t);
    // A time skipped by the clock change passes over that day.
    if (!at) continue;
    std::int64_t at_ms = static_cast<std::int64_t>(*at) * 1000;
    // Strictly later, so that a call made exactly at the run time yields the following run, not
    // the same one again.
    if (at_ms > now) return at_ms;
  }
  return std::nullopt;
}

std::string local_time_format(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  std::tm tm{};
  if (!::localtime_r(&seconds, &tm)) return {};
  char buffer[64];
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm) == 0) return {};
  return buffer;
}

std::vector<std::string> schedule_describe(const std::vector<Schedule>& schedules) {
  std::vector<std::string> lines;
  for (const Schedule& s : schedules) {
    std::string timing;
    if (s.kind == "daily") {
      timing = fmt::format("daily {}", s.time_hhmm.value_or(""));
    } else if (s.kind == "weekly") {
      std::string days;
      for (int bit = 0; bit < 7; ++bit) {
        // A mask of 10 has bits 1 and 3 set and reads "mon,wed"; without weekdays the list stays
        // empty.
        if (!s.weekdays || !(static_cast<std::uint64_t>(*s.weekdays) & (1u << bit))) continue;
        if (!days.empty()) days += ',';
        days += kWeekdays[bit];
      }
      timing = fmt::format("{} {}", days, s.time_hhmm.value_or(""));
    } else if (s.kind == "interval") {
      timing = fmt::format("every {} min", s.interval_min.value_or(0));
    } else {
      timing = s.kind;
    }
    std::string next = s.next_run_at ? local_time_format(*s.next_run_at) : "-";
    lines.push_back(fmt::format("{} | {} | {} | next {} | {}", s.id, s.name, timing, next, s.enabled ? "on" : "off"));
  }
  return lines;
}
