#pragma once

#include <cstdint>
#include <string>

#include "internal/api/frame/base.h"
#include "vask/meta/meta.h"

namespace sundrel::api::frame {

// The schedule object of request bodies ("scheduleReq"), bound by the
// handlers that take one (snapshot settings, remote backup tasks).
struct ScheduleBody {
  std::int64_t interval = 0;
  std::string weekdays;
  std::string monthdays;
  std::string first_run_time;
  std::string last_run_time;
  bool enable = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ScheduleBody;
    return vask::meta::Record("scheduleReq", F("Interval", "", &R::interval), F("Weekdays", "", &R::weekdays),
                              F("Monthdays", "", &R::monthdays), F("FirstRunTime", "", &R::first_run_time),
                              F("LastRunTime", "", &R::last_run_time), F("Enable", "", &R::enable));
  }

  bool IsEmpty() const {
    return interval == 0 && weekdays.empty() && monthdays.empty() && first_run_time.empty() &&
           last_run_time.empty() && !enable;
  }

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

  ScheduleReq ToReq() const {
    return ScheduleReq{.interval = static_cast<int>(interval),
                       .weekdays = weekdays,
                       .monthdays = monthdays,
                       .first_run_time = first_run_time,
                       .last_run_time = last_run_time,
                       .enable = enable};
  }
};

}  // namespace sundrel::api::frame
