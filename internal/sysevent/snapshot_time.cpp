/*
 * Turns a point in time into text for a given zone, in a long form and a short one for ZFS. Both
 * formatters first call LocalPartsOf, which looks up the zone's offset at that instant and splits
 * the shifted time into date and time of day.
 */
#include "internal/sysevent/snapshot_time.h"

#include <cstdlib>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "vask/timeutil/zone.h"

namespace sundrel::sysevent {
namespace {

struct LocalParts {
  date::year_month_day day;
  date::hh_mm_ss<std::chrono::nanoseconds> time;
  date::sys_info info;
};

LocalParts LocalPartsOf(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  const date::sys_info info = vask::timeutil::ZoneOrLocal(zone)->get_info(ns);
  const auto local = ns.time_since_epoch() + info.offset;
  // Rounds down, not toward zero, so that an instant before 1970 keeps the right date and a time
  // of day that is not negative.
  const auto days = date::floor<date::days>(local);
  return {date::year_month_day{date::sys_days{days}}, date::hh_mm_ss<std::chrono::nanoseconds>{local - days}, info};
}

}  // namespace

std::string FormatSnapshotTime(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  const LocalParts p = LocalPartsOf(t, zone);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(p.day.year()),
                                static_cast<unsigned>(p.day.month()), static_cast<unsigned>(p.day.day()),
                                p.time.hours().count(), p.time.minutes().count(), p.time.seconds().count());
  if (auto nanos = p.time.subseconds().count(); nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // Cuts the padding zeros: 250000000 becomes "25". The fraction is not zero here, so a digit
    // always remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  const auto offset_min = std::chrono::duration_cast<std::chrono::minutes>(p.info.offset).count();
  // The sign is written separately, so hours and minutes come from the absolute value: -210
  // minutes gives 3 and 30, printed as "-0330".
  const auto abs_min = std::abs(offset_min);
  out += fmt::format(" {}{:02}{:02} {}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60, p.info.abbrev);
  return out;
}

std::string FormatSnapshotTimeZFS(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  const LocalParts p = LocalPartsOf(t, zone);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}", static_cast<int>(p.day.year()),
                     static_cast<unsigned>(p.day.month()), static_cast<unsigned>(p.day.day()), p.time.hours().count(),
                     p.time.minutes().count());
}

}  // namespace sundrel::sysevent
