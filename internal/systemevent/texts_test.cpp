/*
 * Checks the size, snapshot time, label and drive-kind texts against exact strings. Instants are
 * built in UTC and shown in named zones, so the results do not depend on the machine's own zone;
 * the one test that uses that zone checks only what holds in any of them.
 */
#include "internal/systemevent/texts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/zdpath/service_path.h"

namespace sundrel::systemevent {
namespace {

using namespace std::chrono;

// Calendar fields are read as UTC. The sub-second part is added last and may be given in any unit
// that converts to nanoseconds, such as milliseconds{500}.
model::Time Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds ns = nanoseconds{0}) {
  return model::Time{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + ns};
}

TEST(HumanReadableSizeTest, GigabytesBelowATerabyteAndOnlyAnExactZeroFractionCut) {
  struct Case {
    std::int64_t bytes;
    std::string want;
  };
  // 999'999'999'999 is still below a terabyte, so it stays in GB and rounds up to 1000.00, whose
  // zero fraction is cut. "10.10" keeps its last zero because only ".00" is dropped, and a single
  // byte rounds to 0.
  const Case cases[] = {
      {5'000'000'000, "5 GB"},
      {1'500'000'000, "1.50 GB"},
      {10'100'000'000, "10.10 GB"},
      {999'999'999'999, "1000 GB"},
      {1'000'000'000'000, "1 TB"},
      {2'000'000'000'000, "2 TB"},
      {1'250'000'000'000, "1.25 TB"},
      {0, "0 GB"},
      {1, "0 GB"},
      {9'223'372'036'854'775'807, "9223372.04 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHumanReadableSizeForLimit(c.bytes), c.want) << c.bytes;
}

TEST(SnapshotTimestampTextTest, StandardFormInTheGivenZone) {
  struct Case {
    model::Time t;
    std::string zone;
    std::string want;
  };
  // The cases cover winter and summer offsets, a negative offset, a half-hour offset that moves
  // the date to the next day, and fractions from one nanosecond up to half a second.
  const Case cases[] = {
      {Utc(2024, 3, 5, 13, 7, 9, milliseconds{500}), "Europe/Berlin", "2024-03-05 14:07:09.5 +0100 CET"},
      {Utc(2024, 7, 1, 12, 0, 0), "Europe/Berlin", "2024-07-01 14:00:00 +0200 CEST"},
      {Utc(2024, 1, 15, 12, 0, 0, nanoseconds{1}), "America/New_York", "2024-01-15 07:00:00.000000001 -0500 EST"},
      {Utc(2024, 1, 15, 23, 59, 59, microseconds{120}), "Asia/Kolkata", "2024-01-16 05:29:59.00012 +0530 IST"},
      {Utc(2024, 1, 15, 12, 0, 0), "UTC", "2024-01-15 12:00:00 +0000 UTC"},
      // A zone that cannot be found shows the time in UTC.
      {Utc(2024, 1, 15, 12, 0, 0), "Nowhere/Atlantis", "2024-01-15 12:00:00 +0000 UTC"},
      // The zero time is year 1 in UTC whatever the zone.
      {model::Time{}, "Europe/Berlin", "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetSnapshotTimestampText(c.t, c.zone), c.want) << c.want;
}

TEST(SnapshotTimestampTextTest, ConsoleZoneGivesAFullText) {
  // Whatever the console's zone, the text has its four parts.
  const std::string text = GetSnapshotTimestampText(Utc(2024, 3, 5, 13, 7, 9));
  // 13:07 UTC falls on March 5 or, in zones far to the east, on March 6, so the prefix stops
  // before the last digit of the day.
  EXPECT_TRUE(text.starts_with("2024-03-0")) << text;
  // Three spaces separate date, time, offset and abbreviation.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 3) << text;
}

// The zone is Berlin throughout, yet the zero time still reads "0001-01-01_00-00", as it skips the
// zone shift in the ZFS form too.
TEST(SnapshotLabelTest, NameFirstThenTimeByFileSystemType) {
  const model::Time t = Utc(2024, 3, 5, 13, 7, 9, milliseconds{500});
  struct Case {
    std::string fs_type, name;
    model::Time t;
    std::string want;
  };
  const Case cases[] = {
      {"ZFS", "weekly", t, "weekly"},
      {"Btrfs", "weekly", t, "weekly"},
      {"ZFS", "", t, "2024-03-05_14-07"},
      {"ZFS", "", model::Time{}, "0001-01-01_00-00"},
      {"Btrfs", "", t, "2024-03-05 14:07:09.5 +0100 CET"},
      {"", "", t, "2024-03-05 14:07:09.5 +0100 CET"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetSnapshotTimestampTextFromTimeAndName(c.fs_type, c.t, c.name, "Europe/Berlin"), c.want) << c.fs_type;
  }
}

TEST(PersonalDriveTextTest, OwnerNameWithPossessive) {
  EXPECT_EQ(GetPersonalDriveText("Ann Lee"), "Ann Lee's personal drive");
  // An empty user name is not rejected; the possessive is added all the same.
  EXPECT_EQ(GetPersonalDriveText(""), "'s personal drive");
}

TEST(TextIDTypeTest, KindOfDriveThePathNames) {
  struct Case {
    std::string user, url;
    std::string want;
  };
  // Trash paths below "/trash/mydrive" and "/trash/shared" expect the empty text, unlike
  // "/trash/users", and "/shared" without a drive name expects it as well.
  const Case cases[] = {
      {"u1", "/mydrive/a", "personalDrive"},
      {"", "/shared/docs/a", "sharedDrive"},
      {"", "/trash/users/X/y", "systemTrash"},
      {"u1", "/trash/mydrive/x", ""},
      {"", "/trash/shared/docs/x", ""},
      {"", "/shared", ""},
      {"u1", "/", ""},
  };
  const zdpath::ServicePaths paths;
  for (const auto& c : cases) {
    // The URL is printed on failure because several cases share the same empty expectation.
    EXPECT_EQ(GetTextIDType(model::drivepath::NewPathHelper(paths, "/volume1/.srv/.sundrel", c.user, c.url)), c.want)
        << c.url;
  }
}

}  // namespace
}  // namespace sundrel::systemevent
