/*
 * Turns snapshot times, user names and drive paths into event texts. A time takes two steps:
 * ToWallClock resolves the zone and splits the instant into calendar fields, then StandardText or
 * the shorter ZFS pattern prints them. Zone lookup errors are absorbed in the first step, so the
 * printing code needs no error path for them.
 */
#include "internal/systemevent/texts.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "internal/storage/model.h"

namespace sundrel::systemevent {
namespace {

// A point in time as a wall clock of some zone shows it.
struct WallClock {
  // Together the defaults spell "0001-01-01 00:00:00 +0000 UTC", which lets ToWallClock return an
  // untouched object for the zero time point.
  int year = 1;
  unsigned month = 1, day = 1;
  long hours = 0, minutes = 0, seconds = 0;
  long long nanoseconds = 0;
  long offset_seconds = 0;
  std::string abbrev = "UTC";
};

// Both lookups report failure by throwing, which becomes a null pointer here. A found zone belongs
// to the date library's database and must not be deleted.
const date::time_zone* FindZone(std::string_view name) {
  try {
    return name.empty() ? date::current_zone() : date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;  // shown in UTC
  }
}

WallClock ToWallClock(model::Time t, std::string_view zone_name) {
  WallClock out;
  // The zero time point stands for "no time", which reads as year 1 in UTC.
  if (t == model::Time{}) return out;
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  std::chrono::seconds offset{0};
  if (const auto* zone = FindZone(zone_name)) {
    try {
      // The zone is asked about this very instant, so daylight saving is respected: Berlin gives
      // +0100 CET in March 5 and +0200 CEST on July 1.
      const auto info = zone->get_info(std::chrono::floor<std::chrono::seconds>(ns));
      offset = info.offset;
      out.abbrev = info.abbrev;
    } catch (const std::exception&) {
      out.abbrev = "UTC";
    }
  }
  // The offset is added before the day is cut off, so the date can move: 23:59:59 UTC at +05:30
  // becomes 05:29:59 of the next day. Flooring, unlike truncation, keeps the time of day
  // non-negative before 1970.
  const auto local = ns + offset;
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::nanoseconds> tod{local - day};
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hours = tod.hours().count();
  out.minutes = tod.minutes().count();
  out.seconds = tod.seconds().count();
  out.nanoseconds = tod.subseconds().count();
  out.offset_seconds = static_cast<long>(offset.count());
  return out;
}

std::string StandardText(const WallClock& w) {
  std::string fraction;
  if (w.nanoseconds > 0) {
    // Padding to nine digits keeps the place value: 120000 ns gives ".000120000", then ".00012".
    // The trimming stops because a value above zero has a non-zero digit.
    fraction = fmt::format(".{:09d}", w.nanoseconds);
    while (fraction.back() == '0') fraction.pop_back();
  }
  // The sign is removed first so that division and remainder stay positive: -18000 seconds give
  // 300 minutes, printed as "-0500".
  const long offset_minutes = (w.offset_seconds < 0 ? -w.offset_seconds : w.offset_seconds) / 60;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}", w.year, w.month, w.day, w.hours,
                     w.minutes, w.seconds, fraction, w.offset_seconds < 0 ? '-' : '+', offset_minutes / 60,
                     offset_minutes % 60, w.abbrev);
}

}  // namespace

std::string GetSnapshotTimestampText(model::Time t, std::string_view zone) {
  return StandardText(ToWallClock(t, zone));
}

std::string GetSnapshotTimestampTextFromTimeAndName(std::string_view file_system_type, model::Time t,
                                                    std::string_view name, std::string_view zone) {
  // A name wins for every file system, before any zone is looked up.
  if (!name.empty()) return std::string(name);
  const WallClock w = ToWallClock(t, zone);
  if (file_system_type == storage::kFileSystemTypeZFS) {
    return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}-{:02d}", w.year, w.month, w.day, w.hours, w.minutes);
  }
  return StandardText(w);
}

std::string GetPersonalDriveText(std::string_view user_name) { return fmt::format("{}'s personal drive", user_name); }

model::TextIDType GetTextIDType(const model::drivepath::PathHelper& path) {
  // The first match wins; a path that none of the three checks accepts yields the empty text.
  if (path.IsMyDrive()) return std::string(model::kTextIDTypePersonalDrive);
  if (path.IsSystemTrash()) return std::string(model::kTextIDTypeSystemTrash);
  if (path.IsSharedDrive()) return std::string(model::kTextIDTypeSharedDrive);
  return "";
}

}  // namespace sundrel::systemevent
