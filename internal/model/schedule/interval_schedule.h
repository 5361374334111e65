#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cron/manager.h"
#include "internal/model/basic.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

// Runs every `interval` minutes between first_run_time and last_run_time
// ("HH:MM") on the listed weekdays ("*" or 0-6), or, without weekdays, on
// the listed month days (1-28 and "L"). Stored as the columns schedule_*.
struct IntervalSchedule : cron::Schedule {
  std::int64_t interval = 0;
  std::string weekdays;
  std::string monthdays;
  std::string first_run_time;
  std::string last_run_time;
  bool enable = false;

  bool IsWeeklyBased() const override { return !weekdays.empty(); }
  // The shared day-list parsers (errors with code kErrInvalidSchedule).
  std::vector<int> GetWeekdays() const override;
  cron::MonthDays GetMonthdays() const override;
  View ToView() const;

 protected:
  // The JSON fields of a schedule record named `name` (the name shows in
  // decoding and validation messages).
  template <class S>
  static constexpr auto FieldsNamed(std::string_view name) {
    using vask::meta::F;
    using I = IntervalSchedule;
    return vask::meta::Record<S>(name, F("Interval", "interval", &I::interval), F("Weekdays", "weekdays", &I::weekdays),
                                 F("Monthdays", "monthdays", &I::monthdays),
                                 F("FirstRunTime", "firstRunTime", &I::first_run_time),
                                 F("LastRunTime", "lastRunTime", &I::last_run_time), F("Enable", "enable", &I::enable));
  }
};

}  // namespace sundrel::model
