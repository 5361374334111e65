/*
 * Works out when a backup should next start and guards the schedule it works from.
 * CalculateNextTrigger validates first, turns the reference instant into a calendar day of the
 * zone, then walks forward from that day to the first start strictly after the reference.
 * NextTriggerTime feeds it the reference chosen by ReferenceTime, which lets a start that has just
 * passed still count as due. FromJSON is deliberately lenient and leaves refusal to Validate, so
 * loading and judging a schedule stay separate steps. The code keeps no state between calls.
 */
#include "internal/protect/m365backup/schedule/schedule.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/schedule/local_time.h"
#include "vask/errors/error.h"
#include "vask/timeutil/zone.h"

namespace sundrel::protect::m365backup::schedule {

namespace {

using vask::errors::Invalid;
using std::chrono::minutes;

// The day is taken in the zone, not in UTC: 23:30 UTC on 10 March is already 11 March in Berlin,
// and the search has to begin there.
date::local_days DayOf(TimePoint t, const date::time_zone* zone) {
  return date::floor<date::days>(ToLocal(t, zone));
}

[[noreturn]] void NotFound(std::string_view what) {
  throw vask::errors::Internal(std::string("failed to calculate next ") + std::string(what) + " trigger");
}

// A float, a string or a missing key gives the fallback instead of an exception, which keeps
// FromJSON from failing on one bad field.
int IntOr(const nlohmann::json& j, const char* key, int fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fallback;
  return it->get<int>();
}

}  // namespace

void Schedule::Validate() const {
  if (time_window) {
    const ScheduleWindow& w = *time_window;
    // Checked ahead of the range so that zero and negative values get their own message; 29 falls
    // through to the range message below.
    if (w.interval <= 0) throw Invalid("interval must be greater than 0");
    if (w.interval > kMaxInterval || w.interval < kMinInterval) {
      throw Invalid(fmt::format("interval must be between {} and {} minutes", kMinInterval, kMaxInterval));
    }
    // Hour first, then minute: the same order as whole minutes.
    if (w.end <= w.start) throw Invalid("endTime must be after startTime");
    // A clock time and a window exclude each other, so zero stands for "not given" here. Without a
    // window the same zero is a real start, midnight.
    if (time != 0) throw Invalid("time field should not be set for interval-based scheduling (use timeWindow instead)");
  } else if (time < 0 || time > 1439) {
    throw Invalid("time must be between 0 and 1439 minutes (00:00-23:59)");
  }
  if (type == "daily") {
    if (!days.empty()) throw Invalid("daily schedule should not have days array");
  } else if (type == "weekly") {
    if (days.empty()) throw Invalid("weekly schedule requires days array");
    for (int d : days) {
      if (d < 0 || d > 6) throw Invalid(fmt::format("invalid day of week: {} (must be 0-6)", d));
    }
  } else if (type == "monthly") {
    if (days.empty()) throw Invalid("monthly schedule requires days array");
    for (int d : days) {
      if (d < 1 || d > 31) throw Invalid(fmt::format("invalid day of month: {} (must be 1-31)", d));
    }
  } else {
    throw Invalid(fmt::format("unknown schedule type: {}", type));
  }
}

// Leaving out a zero time or an empty day list loses nothing, since FromJSON reads a missing field
// back as the same value.
std::string ToJSON(const Schedule& s) {
  nlohmann::json j = {{"type", s.type}};
  if (!s.days.empty()) j["days"] = s.days;
  if (s.time != 0) j["time"] = s.time;
  if (s.time_window) {
    j["time_window"] = {{"start", s.time_window->start}, {"end", s.time_window->end},
                        {"interval", s.time_window->interval}};
  }
  return j.dump();
}

Schedule FromJSON(std::string_view text) {
  // The false turns parse exceptions off; bad text comes back as a discarded value, which the next
  // line refuses together with arrays and scalars.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw Invalid("schedule is not a JSON object");
  Schedule s;
  if (auto it = j.find("type"); it != j.end() && it->is_string()) s.type = it->get<std::string>();
  if (auto it = j.find("days"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      // Elements that are not integers are dropped one by one: [1,"x",3] loads as 1 and 3.
      if (d.is_number_integer()) s.days.push_back(d.get<int>());
    }
  }
  s.time = IntOr(j, "time", 0);
  if (auto it = j.find("time_window"); it != j.end() && it->is_object()) {
    // A window without an interval loads with 0, which Validate then refuses.
    s.time_window = ScheduleWindow{IntOr(*it, "start", 0), IntOr(*it, "end", 0), IntOr(*it, "interval", 0)};
  }
  return s;
}

const date::time_zone* LocalZone() { return vask::timeutil::LocalZone(); }

TimePoint CalculateNextTrigger(const Schedule& s, TimePoint reference, const date::time_zone* zone) {
  s.Validate();
  std::vector<int> days = s.days;  // the stored list keeps its order
  // The monthly search returns its first match, which is the earliest one only if the days ascend.
  std::sort(days.begin(), days.end());
  const date::local_days today = DayOf(reference, zone);

  if (!s.time_window) {
    if (s.type == "daily") {
      TimePoint c = AtClock(today, s.time, zone);
      // A start equal to the reference counts as past; otherwise a task that triggered exactly at
      // 02:00 would be given the same 02:00 again.
      if (c <= reference) c = AtClock(today + date::days(1), s.time, zone);
      return c;
    }
    if (s.type == "weekly") {
      // Eight days, not seven: on a Sunday at 10:00 with only Sunday at 09:00 listed, day 0 is
      // already past and day 7 is the answer.
      for (int i = 0; i <= 7; ++i) {
        const date::local_days d = today + date::days(i);
        const int wd = static_cast<int>(date::weekday(d).c_encoding());
        if (std::find(days.begin(), days.end(), wd) == days.end()) continue;
        TimePoint c = AtClock(d, s.time, zone);
        if (c > reference) return c;
      }
      NotFound("weekly");
    }
    // monthly: a day the month lacks is skipped for that month.
    const date::year_month_day ymd(today);
    const date::year_month ym = ymd.year() / ymd.month();
    for (int d : days) {
      if (d < 1 || d > 31) throw Invalid(fmt::format("invalid day of month: {}", d));
      const date::year_month_day candidate = ym / date::day(static_cast<unsigned>(d));
      // Such as 31 in April: the date is built unchecked and then rejected, not rolled over into
      // May.
      if (!candidate.ok()) continue;
      TimePoint c = AtClock(date::local_days(candidate), s.time, zone);
      if (c > reference) return c;
    }
    for (int m = 1; m <= 12; ++m) {
      const date::year_month next = ym + date::months(m);
      for (int d : days) {
        const date::year_month_day candidate = next / date::day(static_cast<unsigned>(d));
        // No comparison with the reference is needed, because every day of a later month lies
        // after it.
        if (candidate.ok()) return AtClock(date::local_days(candidate), s.time, zone);
      }
    }
    NotFound("monthly");
  }

  const ScheduleWindow& w = *s.time_window;
  auto passes = [&](date::local_days d) {
    if (s.type == "weekly") {
      const int wd = static_cast<int>(date::weekday(d).c_encoding());
      return std::find(days.begin(), days.end(), wd) != days.end();
    }
    if (s.type == "monthly") {
      const int md = static_cast<int>(static_cast<unsigned>(date::year_month_day(d).day()));
      return std::find(days.begin(), days.end(), md) != days.end();
    }
    return true;
  };
  for (int i = 0; i <= 365; ++i) {
    const date::local_days d = today + date::days(i);
    if (!passes(d)) continue;
    const TimePoint start = AtClock(d, w.start, zone);
    const TimePoint end = AtClock(d, w.end, zone);
    if (i == 0) {
      // At or past the last possible start nothing is left today, so the search moves on to the
      // next day that passes.
      if (reference >= end) continue;
      if (reference < start) return start;
      // Whole intervals elapsed since the window opened, plus one, give the next step. With 08:00
      // and 60 minutes, 08:10 gives k = 0 and 09:00, while 09:00 itself gives k = 1 and 10:00.
      const auto k = std::chrono::duration_cast<minutes>(reference - start).count() / w.interval;
      const TimePoint next = start + minutes((k + 1) * w.interval);
      // The end is inclusive, but a step beyond it is dropped: 08:00 to 10:00 every 50 minutes
      // starts at 08:00, 08:50 and 09:40, then waits for the next matching day.
      if (next <= end) return next;
      continue;
    }
    return start;
  }
  NotFound("interval");
}

TimePoint ReferenceTime(const Schedule& s, const std::optional<TimePoint>& last_trigger, TimePoint now) {
  if (last_trigger && *last_trigger <= now) return *last_trigger;
  std::chrono::system_clock::duration look_back = std::chrono::hours(24) / 10;
  if (s.time_window) look_back = minutes(s.time_window->interval) / 10;
  // A tenth of a day is 144 minutes, so once-a-day schedules always meet this cap; windows meet it
  // from an interval of 150 minutes up.
  look_back = std::min<std::chrono::system_clock::duration>(look_back, minutes(15));
  // The schedule may not have been validated yet; a negative interval would otherwise push the
  // reference past now.
  if (look_back < std::chrono::system_clock::duration::zero()) look_back = {};
  return now - look_back;
}

std::optional<TimePoint> NextTriggerTime(const std::optional<Schedule>& s, const std::optional<TimePoint>& last_trigger,
                                         TimePoint now, const date::time_zone* zone) {
  if (!s) return std::nullopt;
  return CalculateNextTrigger(*s, ReferenceTime(*s, last_trigger, now), zone);
}

}  // namespace sundrel::protect::m365backup::schedule
