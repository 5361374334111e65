/*
 * Checks both snapshot time formats against fixed instants in several zones, and the default used
 * when no zone is given. The expected texts depend on the time zone database for offsets and
 * abbreviations.
 */
#include "internal/sysevent/snapshot_time.h"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace sundrel::sysevent {
namespace {

using std::chrono::system_clock;

// Builds an instant from Unix seconds plus nanoseconds. The cast is needed because the system
// clock's tick may be coarser than a nanosecond, and such a conversion is not implicit.
system_clock::time_point At(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(FormatSnapshotTimeTest, WritesTheTimeInItsZone) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanos;
    const char* zone;
    const char* text;
    const char* zfs;
  };
  // The rows cover no fraction, a trimmed one and the smallest one, offsets on both sides of UTC,
  // one that is not a whole hour, and the epoch itself.
  const Case cases[] = {
      // 2024-03-05 06:07:09 UTC
      {1709618829, 0, "UTC", "2024-03-05 06:07:09 +0000 UTC", "2024-03-05_06-07"},
      {1709618829, 250'000'000, "Asia/Taipei", "2024-03-05 14:07:09.25 +0800 CST", "2024-03-05_14-07"},
      {1709618829, 1, "UTC", "2024-03-05 06:07:09.000000001 +0000 UTC", "2024-03-05_06-07"},
      // West of Greenwich the day is still the 4th; summer time changes the abbreviation.
      {1709618829, 0, "America/New_York", "2024-03-05 01:07:09 -0500 EST", "2024-03-05_01-07"},
      {1720159629, 0, "America/New_York", "2024-07-05 02:07:09 -0400 EDT", "2024-07-05_02-07"},
      {1709618829, 0, "America/St_Johns", "2024-03-05 02:37:09 -0330 NST", "2024-03-05_02-37"},
      // Zones without a letter abbreviation print their offset.
      {1709618829, 0, "Asia/Dubai", "2024-03-05 10:07:09 +0400 +04", "2024-03-05_10-07"},
      {0, 0, "UTC", "1970-01-01 00:00:00 +0000 UTC", "1970-01-01_00-00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const date::time_zone* zone = date::locate_zone(c.zone);
    EXPECT_EQ(FormatSnapshotTime(At(c.seconds, c.nanos), zone), c.text);
    EXPECT_EQ(FormatSnapshotTimeZFS(At(c.seconds, c.nanos), zone), c.zfs);
  }
}

TEST(FormatSnapshotTimeTest, WithoutAZoneUsesTheLocalOne) {
  const auto t = At(1709618829);
  const date::time_zone* local = nullptr;
  // Finding the local zone throws when it cannot be determined. The test then expects UTC, the
  // same default the formatters promise, so it also passes on a machine without a configured zone.
  try {
    local = date::current_zone();
  } catch (const std::exception&) {
    local = date::locate_zone("UTC");
  }
  EXPECT_EQ(FormatSnapshotTime(t), FormatSnapshotTime(t, local));
  EXPECT_EQ(FormatSnapshotTimeZFS(t), FormatSnapshotTimeZFS(t, local));
}

}  // namespace
}  // namespace sundrel::sysevent
