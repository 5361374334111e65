#pragma once

// The one schedule form of request bodies: its six members, the body rules
// and the check of an enabled schedule. Snapshot settings and remote backup
// tasks bind it as "scheduleReq"; the Microsoft 365 task form reads its own
// keys into it.
//
//   if (s.IsEmpty() || !s.IntervalAllowed()) ...      // the route's own answer
//   s.Validate();                                      // throws vask::errors::Error
//   model::SnapshotSchedule stored = s.To<model::SnapshotSchedule>();

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vask/meta/meta.h"

namespace sundrel::api::frame {

// A time of day written "H:MM" or "HH:MM" (hour of one or two digits, minute
// of two), as read before its range is looked at.
struct ClockTime {
  int hour = 0;
  int minute = 0;
  // 0:00 to 23:59.
  bool InDay() const { return hour < 24 && minute < 60; }
  int Minutes() const { return hour * 60 + minute; }
};
// None for a text of another shape (signs, blanks, a missing or third part).
std::optional<ClockTime> ReadClockTime(std::string_view text);

struct ScheduleBody {
  std::int64_t interval = 0;  // minutes between runs inside the daily window
  std::string weekdays;       // "*" or "0,1,..." (0 is Sunday)
  std::string monthdays;      // "1,15,L" ("L": the last day)
  std::string first_run_time;
  std::string last_run_time;
  bool enable = false;
  bool operator==(const ScheduleBody&) const = default;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ScheduleBody;
    return vask::meta::Record("scheduleReq", F("Interval", "", &R::interval), F("Weekdays", "", &R::weekdays),
                              F("Monthdays", "", &R::monthdays), F("FirstRunTime", "", &R::first_run_time),
                              F("LastRunTime", "", &R::last_run_time), F("Enable", "", &R::enable));
  }

  // No member set: the body rules refuse such a schedule.
  bool IsEmpty() const {
    return interval == 0 && weekdays.empty() && monthdays.empty() && first_run_time.empty() &&
           last_run_time.empty() && !enable;
  }
  // The body rule of the interval, enabled or not: 0, or 5 to 720 minutes.
  bool IntervalAllowed() const { return interval == 0 || (interval >= 5 && interval <= 720); }

  // How a refusal of Validate reads after its sentinel ("schedule weekdays:
  // invalid value"): followed by the day parser's reason or the refused time
  // (kWithCause), or not (kPlain).
  enum class Texts { kWithCause, kPlain };
  // The check of an enabled schedule, in order: the interval, the day lists
  // (the month days only when no weekdays are given), the two times, and
  // the hour of the last run not before the first's (minutes not compared).
  // A disabled schedule passes. Throws vask::errors::Error (kind invalid,
  // with the code of the sentinel).
  void Validate(Texts texts = Texts::kWithCause) const;

  // The stored schedule of a record type with the same six members.
  template <class Schedule>
  Schedule To() const {
    Schedule s;
    s.interval = static_cast<decltype(s.interval)>(interval);
    s.weekdays = weekdays;
    s.monthdays = monthdays;
    s.first_run_time = first_run_time;
    s.last_run_time = last_run_time;
    s.enable = enable;
    return s;
  }
};

}  // namespace sundrel::api::frame
