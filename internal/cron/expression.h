#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace sundrel::cron {

using Time = std::chrono::system_clock::time_point;

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// When a recurring entry fires: a cron expression (six fields with seconds,
// five without, or a descriptor such as "@daily" or "@every 90s"), or one of
// the weekly and monthly shapes built directly.
//
// Times are wall-clock times of a zone. A time that the zone skips (the hour
// lost when clocks go forward) fires at the end of the gap. A time that the
// zone repeats (the hour gained when clocks go back) fires once, at its first
// occurrence, unless the hour field is "*": such a schedule counts elapsed
// hours and fires in both occurrences.
class Expression {
 public:
  // Parses a cron expression; throws vask::errors::Error (kind invalid, code
  // codes::kCronInvalidExpression) naming the problem.
  static Expression Parse(std::string_view text);
  // Every week on the given weekdays (0 Sunday to 6 Saturday) at `at`.
  static Expression Weekly(const std::vector<int>& weekdays, TimeOfDay at);
  // Every month on the given days at `at`; a negative day counts from the
  // month's end (-1 is the last day). Days 29 to 31 are skipped in shorter months.
  static Expression Monthly(const std::vector<int>& days, TimeOfDay at);

  // The first firing strictly after `after`, or none when the expression
  // cannot match within five years (for example "0 0 0 30 2 *").
  // Not valid for "@every" expressions.
  std::optional<Time> Next(Time after, const date::time_zone* zone) const;

  // Non-zero for "@every <duration>": the entry fires that long after it was
  // added and then at that period.
  std::chrono::nanoseconds Every() const { return every_; }

 private:
  bool DayMatches(int year, unsigned month, unsigned day, unsigned weekday) const;

  std::uint64_t seconds_ = 0;   // bits 0-59
  std::uint64_t minutes_ = 0;   // bits 0-59
  std::uint32_t hours_ = 0;     // bits 0-23
  std::uint32_t dom_ = 0;       // bits 1-31
  std::uint32_t dom_from_end_ = 0;  // bit k: the k-th day counted from the end (1 = last)
  std::uint32_t months_ = 0;    // bits 1-12
  std::uint32_t dow_ = 0;       // bits 0-6, 0 = Sunday
  bool dom_star_ = false;
  bool dow_star_ = false;
  std::chrono::nanoseconds every_{0};
};

// Parses a duration such as "90s", "1h30m", "1.5h" or "250ms" (units ns, us
// or µs, ms, s, m, h; an optional sign). Throws vask::errors::Error (kind
// invalid) on bad input.
std::chrono::nanoseconds ParseDuration(std::string_view text);

}  // namespace sundrel::cron
