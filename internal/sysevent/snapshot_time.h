#pragma once

// Snapshot times as event texts show them.
//
//   FormatSnapshotTime(t, date::locate_zone("Asia/Taipei"))    == "2024-03-05 14:07:09.25 +0800 CST"
//   FormatSnapshotTimeZFS(t, date::locate_zone("Asia/Taipei")) == "2024-03-05_14-07"
//
// A null zone is the console's local zone (UTC when it cannot be told).
// Neither function fails.

#include <chrono>
#include <string>

namespace date {
class time_zone;
}  // namespace date

namespace sundrel::sysevent {

// "YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm ZONE": the fraction only when not
// zero, without trailing zeros; the zone's abbreviation last.
std::string FormatSnapshotTime(std::chrono::system_clock::time_point t, const date::time_zone* zone = nullptr);
// "YYYY-MM-DD_hh-mm" in the zone, the form of ZFS snapshot times.
std::string FormatSnapshotTimeZFS(std::chrono::system_clock::time_point t, const date::time_zone* zone = nullptr);

}  // namespace sundrel::sysevent
