/*
 * Drives the aggregator with plain data in place of a migrator and a mode manager. Fixture serves
 * the three sources from its own fields, Last builds a stored migration with failure rows, and the
 * tests check what Get makes of them: the early return, the choice of status, the counts and
 * filtered codes, and an error that passes through.
 */
#include "internal/encryption/migration/analytics/aggregator.h"
#include "internal/encryption/migration/analytics/testing_summary.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sundrel::encryption::migration::analytics {
namespace {

using model::Uuid;

// n must be a single digit: it is the twelfth character of the last group, so 10 would make the
// text one character too long.
Uuid Id(int n) { return Uuid::MustParse("00000000-0000-4000-8000-00000000000" + std::to_string(n)); }

// The callables capture this, so the fixture has to outlive the aggregator. Each read returns a
// copy of the fields as they are at that moment.
struct Fixture {
  model::DriveMigrationSummary summary;
  mode::DriveIDMap drives;
  mode::DriveIDSnapshotIDMap snapshots;
  bool modes_fail = false;
  int mode_reads = 0;

  std::shared_ptr<Aggregator> Make() {
    Sources s;
    s.summary = [this] { return summary; };
    s.hybrid_drives = [this] {
      // Counted before the throw, so a failed read counts too; snapshot reads are not counted.
      ++mode_reads;
      if (modes_fail) throw std::runtime_error("not init yet");
      return drives;
    };
    s.hybrid_snapshots = [this] { return snapshots; };
    return NewAggregator(std::move(s));
  }
};

std::shared_ptr<model::LastDriveMigration> Last(bool success, std::vector<std::string> personal,
                                                std::vector<std::string> shared) {
  return testing::LastMigration(success, personal, shared);
}

TEST(MigrationAggregatorTest, NothingToMigrateGivesAnEmptyReportEvenWithOldFailures) {
  Fixture f;
  f.summary.need_migration = false;
  f.summary.last_migration = Last(false, {"E_UNKNOWN"}, {});
  f.drives.personal = {Id(1)};
  const MigrationReport r = f.Make()->Get();
  EXPECT_FALSE(r.need_migration);
  EXPECT_EQ(r.drive_count, 0);
  EXPECT_EQ(r.snapshot_count, 0);
  EXPECT_FALSE(r.last_migration.has_value());
  // Zero reads show that Get returned before it asked for the drive list.
  EXPECT_EQ(f.mode_reads, 0);
}

TEST(MigrationAggregatorTest, StatusFollowsTheSummary) {
  struct Case {
    const char* name;
    bool migrating;
    std::shared_ptr<model::LastDriveMigration> last;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"no last migration", false, nullptr, kStatusPending},
      {"running without last migration", true, nullptr, kStatusPending},
      {"failure rows, not running", false, Last(false, {"E_A"}, {}), kStatusFailed},
      {"running with failure rows", true, Last(false, {"E_A"}, {}), kStatusInProgress},
      {"succeeded", false, Last(true, {}, {}), kStatusSucceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.summary.need_migration = true;
    f.summary.migrating = c.migrating;
    f.summary.last_migration = c.last;
    const MigrationReport r = f.Make()->Get();
    ASSERT_TRUE(r.need_migration);
    ASSERT_TRUE(r.last_migration.has_value());
    EXPECT_EQ(r.last_migration->status, c.want);
  }
}

TEST(MigrationAggregatorTest, CountsDrivesAndDrivesWithSnapshotsAndKeepsNonEmptyCodesInOrder) {
  Fixture f;
  f.summary.need_migration = true;
  // Four personal codes become three: the blank one goes, the repeated E_B stays.
  f.summary.last_migration = Last(false, {"E_B", "", "E_A", "E_B"}, {"", "E_C"});
  f.drives.personal = {Id(1), Id(2)};
  f.drives.shared = {Id(3)};
  // Three snapshots of one drive count once; with the shared drive's empty entry the sum is 1 + 1
  // = 2.
  f.snapshots.personal[Id(1)] = {Id(4), Id(5), Id(6)};
  f.snapshots.shared[Id(3)] = {};  // still listed with an empty set
  const MigrationReport r = f.Make()->Get();
  EXPECT_EQ(r.drive_count, 3);
  EXPECT_EQ(r.snapshot_count, 2);
  ASSERT_TRUE(r.last_migration.has_value());
  EXPECT_EQ(r.last_migration->personal_drive_failed_error_codes, (std::vector<std::string>{"E_B", "E_A", "E_B"}));
  EXPECT_EQ(r.last_migration->shared_drive_failed_error_codes, (std::vector<std::string>{"E_C"}));
}

TEST(MigrationAggregatorTest, ModeListErrorIsReturnedWithoutAReport) {
  Fixture f;
  f.summary.need_migration = true;
  f.modes_fail = true;
  EXPECT_THROW(f.Make()->Get(), std::runtime_error);
}

}  // namespace
}  // namespace sundrel::encryption::migration::analytics
