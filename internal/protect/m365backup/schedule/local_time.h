#pragma once

// Wall-clock arithmetic in a zone, with one rule for the times that a
// daylight-saving change skips or doubles (see schedule.h).

#include <chrono>

#include <date/date.h>
#include <date/tz.h>

namespace sundrel::protect::m365backup::schedule {

using LocalTime = date::local_time<std::chrono::system_clock::duration>;

inline LocalTime ToLocal(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  return zone->to_local(t);
}

// The instant of a wall-clock time. The offset in force just before it
// applies: a skipped time lands later by the shift, a doubled one on its
// earlier instant.
inline std::chrono::system_clock::time_point FromLocal(LocalTime local, const date::time_zone* zone) {
  const date::local_info info = zone->get_info(date::floor<std::chrono::seconds>(local));
  return std::chrono::system_clock::time_point(local.time_since_epoch() - info.first.offset);
}

// `day` at `minutes` after midnight (a day or more wraps into the next days).
inline std::chrono::system_clock::time_point AtClock(date::local_days day, int minutes, const date::time_zone* zone) {
  return FromLocal(LocalTime(day) + std::chrono::minutes(minutes), zone);
}

}  // namespace sundrel::protect::m365backup::schedule
