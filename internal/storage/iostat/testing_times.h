#pragma once

// Test support: instants on the wall clock of Kolkata (+05:30), a zone
// whose hours fall on UTC half hours, so that a bin or hour taken in UTC
// shows.

#include <chrono>

#include <date/tz.h>

namespace sundrel::storage::iostat::testing {

inline const date::time_zone* Zone() { return date::locate_zone("Asia/Kolkata"); }

// 2024-03-01 at this wall-clock time in Kolkata.
inline std::chrono::system_clock::time_point At(int h, int m,
                                                std::chrono::milliseconds s = std::chrono::milliseconds(0)) {
  auto local = date::local_days{date::year{2024} / 3 / 1} + std::chrono::hours(h) + std::chrono::minutes(m) + s;
  return std::chrono::system_clock::time_point(Zone()->to_sys(local));
}

}  // namespace sundrel::storage::iostat::testing
