// The periodic report's migration state, read through the aggregator from a
// mode list kept on a stand-in volume.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/analytics/manager.h"
#include "internal/encryption/migration/analytics/aggregator.h"
#include "internal/encryption/migration/analytics/testing_summary.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/model/analytics.h"
#include "internal/model/encryption.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::analytics {
namespace {

using json = nlohmann::json;
using model::Uuid;
namespace mode = encryption::migration::mode;
namespace agg = encryption::migration::analytics;

// The first three ids are drives and kAliceUser is a user; InitModeList ties that user to the
// drive kAlice. The snapshot ids differ only in their last digit.
const Uuid kAlice = Uuid::MustParse("11111111-1111-4111-8111-111111111111");
const Uuid kBob = Uuid::MustParse("22222222-2222-4222-8222-222222222222");
const Uuid kTeam = Uuid::MustParse("33333333-3333-4333-8333-333333333333");
const Uuid kAliceUser = Uuid::MustParse("55555555-5555-4555-8555-555555555555");
const Uuid kSnap1 = Uuid::MustParse("0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e51");
const Uuid kSnap2 = Uuid::MustParse("0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e52");
const Uuid kSnap3 = Uuid::MustParse("0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e53");

// The lookups by user or name throw, so a test that came to depend on one would get an error and
// not a made-up id. Each drive is placed in "p1", the one pool SetUp creates.
class NoLookups final : public mode::Lookups {
 public:
  Uuid StorageProfileIDOfUser(const std::string&) override { throw std::runtime_error("record not found"); }
  Uuid StorageProfileIDByName(const std::string&) override { throw std::runtime_error("record not found"); }
  Uuid SharedDriveIDByName(const std::string&) override { throw std::runtime_error("record not found"); }
  std::string PoolOfStorageProfile(const Uuid&) override { return "p1"; }
  std::string PoolOfSharedDrive(const Uuid&) override { return "p1"; }
};

// Drops what it is given: these tests read the filled report directly and upload nothing.
class NullSender final : public TraceSender {
 public:
  void SendTrace(std::string_view, std::string_view, const std::optional<nlohmann::json>&, const nlohmann::json&) override {}
};

class MigrationReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vol_.Pool("p1");
    modes_ = mode::Manager::New(vol_.Paths(), ".encryption_migration/mode_list.json", std::make_shared<NoLookups>(), log_.Logger());
    agg::Sources s;
    // The sources capture the fixture and read its members when they are called, so a test can
    // change summary_, summary_fails_ or the mode list after SetUp and see it in its next report.
    s.summary = [this] {
      if (summary_fails_) throw std::runtime_error("storage pool not ready");
      return summary_;
    };
    s.hybrid_drives = [this] { return modes_->GetHybridModeDrives(); };
    s.hybrid_snapshots = [this] { return modes_->GetHybridModeSnapshots(); };
    manager_.SetMigrationAggregator(agg::NewAggregator(std::move(s)));
  }
  // Two personal drives and one shared drive in hybrid mode; alice's drive
  // with three hybrid snapshots, the shared drive with one.
  void InitModeList() {
    // Snapshots are listed per user for personal drives and per drive for shared ones, which is
    // why the map from user to drive is passed along. kSnap1 appears under both owners on purpose.
    modes_->Init("p1", {kAlice, kBob}, {kTeam}, {{kAliceUser, kSnap1}, {kAliceUser, kSnap2}, {kAliceUser, kSnap3}},
                 {{kAliceUser, kAlice}}, {{kTeam, kSnap1}});
  }
  // Sets only the last migration; need_migration and migrating stay as the test left them.
  void Fail(const std::vector<std::string>& personal, const std::vector<std::string>& shared) {
    summary_.last_migration = agg::testing::LastMigration(false, personal, shared);
  }
  // Goes through ToJSON and back, as the reporter does before sending, so the tests see the
  // uploaded keys and can tell null from an empty list.
  json Report() {
    model::ReportMetric m;
    manager_.FillMigrationReport(m);
    return json::parse(m.ToJSON());
  }

  encryption::system::testing::TestVolume vol_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<mode::Manager> modes_;
  model::DriveMigrationSummary summary_;
  bool summary_fails_ = false;
  // Declared last because its initialiser uses log_, and so that it is destroyed first, while the
  // members its aggregator's sources point to still exist.
  Manager manager_{log_.Logger(), std::make_shared<NullSender>(), Settings{}};
};

TEST_F(MigrationReportTest, CarriesTheFailedMigrationOfTheDrivesStillInHybridMode) {
  InitModeList();
  summary_.need_migration = true;
  // One code per drive. The expected report drops the empty one but keeps both equal codes, so the
  // list is not reduced to distinct values.
  Fail({"E_NO_SPACE", "", "E_NO_SPACE"}, {"E_COPY"});
  json r = Report();
  EXPECT_EQ(r["need_encryption_migration"], true);
  // The drive count is 2 personal plus 1 shared. The snapshot count of 2 matches the drives that
  // have hybrid snapshots, not the four snapshots listed.
  EXPECT_EQ(r["encryption_migration_report"], (json{{"drive_count", 3},
                                                     {"snapshot_count", 2},
                                                     {"status", "failed"},
                                                     {"personal_drive_failed_error_codes", {"E_NO_SPACE", "E_NO_SPACE"}},
                                                     {"shared_drive_failed_error_codes", {"E_COPY"}}}))
      << r.dump();

  // Each report reads the mode list afresh.
  modes_->UnsetHybridModeForPersonalDrive("p1", kBob);
  // The failed last migration is still set, so this shows that a running migration takes
  // precedence over it in the status. The drive count falls from 3 to 2 with the drive removed
  // above.
  summary_.migrating = true;
  r = Report();
  EXPECT_EQ(r["encryption_migration_report"]["drive_count"], 2);
  EXPECT_EQ(r["encryption_migration_report"]["status"], "in-progress");
}

TEST_F(MigrationReportTest, PendingWhileNoMigrationHasFailed) {
  InitModeList();
  summary_.need_migration = true;
  json r = Report();
  EXPECT_EQ(r["need_encryption_migration"], true);
  EXPECT_EQ(r["encryption_migration_report"]["status"], "pending");
  // With no last migration the codes are an empty array, not null.
  EXPECT_EQ(r["encryption_migration_report"]["personal_drive_failed_error_codes"], json::array());
  EXPECT_EQ(r["encryption_migration_report"]["drive_count"], 3);
}

TEST_F(MigrationReportTest, NothingToMigrateLeavesTheReportOut) {
  InitModeList();
  summary_.need_migration = false;
  // Three drives are still in hybrid mode and an old failure is stored, yet need_migration being
  // false is enough to leave the report null.
  Fail({"E_OLD"}, {});
  json r = Report();
  EXPECT_EQ(r["need_encryption_migration"], false);
  EXPECT_TRUE(r["encryption_migration_report"].is_null()) << r.dump();
}

TEST_F(MigrationReportTest, FailingSummaryIsLoggedAndLeavesTheFieldsAlone) {
  InitModeList();
  summary_.need_migration = true;
  // need_migration is true here, so the false expected below can only be the metric's untouched
  // default. The exception has to be caught and logged inside FillMigrationReport; otherwise
  // Report() would throw.
  summary_fails_ = true;
  json r = Report();
  EXPECT_EQ(r["need_encryption_migration"], false);
  EXPECT_TRUE(r["encryption_migration_report"].is_null());
  EXPECT_TRUE(log_.Contains("get encryption migration report err: storage pool not ready"));
}

TEST(MigrationReportWithoutAggregatorTest, ReportLeavesTheMigrationOut) {
  vask::logger::testing::LogCapture log;
  // No aggregator is set, which must be accepted quietly and look the same as having nothing to
  // migrate.
  Manager m(log.Logger(), std::make_shared<NullSender>(), Settings{});
  model::ReportMetric metric;
  m.FillMigrationReport(metric);
  json r = json::parse(metric.ToJSON());
  EXPECT_EQ(r["need_encryption_migration"], false);
  EXPECT_TRUE(r["encryption_migration_report"].is_null());
}

}  // namespace
}  // namespace sundrel::analytics
