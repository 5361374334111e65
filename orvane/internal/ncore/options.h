#pragma once

#include <chrono>
#include <string>

namespace orvane::ncore {

// Timings of the console core client. Defaults are the console's: a request
// waits 10 s (e-mail 30 s), the system information is asked for every 3 s,
// the alarm manager listens on 127.0.0.1:11010. Tests shorten the intervals.
struct Options {
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds email_timeout{30000};
  std::chrono::milliseconds info_interval{3000};
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds pong_wait{15000};
  std::chrono::milliseconds message_box_timeout{5000};
  // "host:port" of the alarm manager; the section key "alarmManagerAddress"
  // overrides it.
  std::string alarm_manager_address = "127.0.0.1:11010";
};

}  // namespace orvane::ncore
