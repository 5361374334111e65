#pragma once

// The schedule of a Microsoft 365 backup task: daily, weekly or monthly,
// once a day at a clock time or every `interval` minutes inside a daily
// window, in the local wall-clock time of a zone; its validation and the
// next start after a reference time.
//
//   Schedule s{.type = "daily", .time = 120};   // 02:00
//   s.Validate();                                // throws kind invalid
//   auto next = CalculateNextTrigger(s, now, zone);
//
// A wall-clock start that a daylight-saving change skips moves forward by
// the shift (02:30 on a spring-forward day becomes 03:30); one that occurs
// twice takes the earlier instant.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace sundrel::protect::m365backup::schedule {

using TimePoint = std::chrono::system_clock::time_point;

// Minutes since midnight (a clock time) or a length in minutes.
using Minutes = int;

// Bounds of a window's interval.
inline constexpr Minutes kMinInterval = 30;
inline constexpr Minutes kMaxInterval = 720;

struct ScheduleWindow {
  Minutes start = 0;
  Minutes end = 0;  // last possible start of the day, inclusive
  Minutes interval = 0;
  bool operator==(const ScheduleWindow&) const = default;
};

struct Schedule {
  std::string type;       // "daily", "weekly" or "monthly"
  std::vector<int> days;  // weekly: 0 (Sunday) to 6; monthly: 1 to 31; daily: empty
  Minutes time = 0;       // once-a-day start; 0 when a window is given
  std::optional<ScheduleWindow> time_window;

  // Throws vask::errors::Error (kind invalid) with the first refusal.
  void Validate() const;
  bool operator==(const Schedule&) const = default;
};

// JSON form: {"type", "days" (left out when empty), "time" (left out when 0),
// "time_window": {"start", "end", "interval"} (left out when absent)}.
std::string ToJSON(const Schedule& s);
// Throws kind invalid for text that is not such an object. Fields of the
// wrong type read as absent, so that a stored schedule that no longer makes
// sense still loads and fails validation instead.
Schedule FromJSON(std::string_view text);

// The local zone of the system (its time-zone setting).
const date::time_zone* LocalZone();

// The first start strictly after `reference`; validates first. Throws kind
// invalid for a schedule that does not validate, and kind internal when no
// start is found within the search range.
TimePoint CalculateNextTrigger(const Schedule& s, TimePoint reference, const date::time_zone* zone);

// The reference time of a task: its last trigger time when that is not after
// `now`, else `now` minus a look-back of a tenth of the window's interval (or
// of a day), at most 15 minutes, so a task created shortly after its start
// time still starts.
TimePoint ReferenceTime(const Schedule& s, const std::optional<TimePoint>& last_trigger, TimePoint now);

// The next start of a task: none without a schedule; throws when the
// schedule cannot be evaluated.
std::optional<TimePoint> NextTriggerTime(const std::optional<Schedule>& s, const std::optional<TimePoint>& last_trigger,
                                         TimePoint now, const date::time_zone* zone);

}  // namespace sundrel::protect::m365backup::schedule
