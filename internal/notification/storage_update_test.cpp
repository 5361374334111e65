/*
 * Checks who receives the storage figures after a file change, and that a deduplication estimate
 * goes to the console owner. The fixture adds a second Manager on the base fixture's database and
 * hub, with a fixed quota stub and no configuration daemon client, so the pool group usage cannot
 * be read while the drive's own figures can. The tests build events from paths or an estimate and
 * compare names, recipients and bodies.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/deduplication/zfs/manager.h"
#include "internal/notification/families_testing.h"
#include "internal/zdc/drivequota/drivequota.h"
#include "internal/zdpath/drive_path.h"

namespace sundrel::notification::testing {
namespace {

// Gives the same figures for any path, and they add up: 8 used and 1 available make the limit of
// 9.
class Quota : public zdc::drivequota::Service {
 public:
  zdc::drivequota::QuotaInfo RealtimeQuota(const std::string&) override { return {.avail = 1, .limit = 9, .usage = 8}; }
};

class StorageFiguresTest : public FamiliesTest {
 protected:
  void SetUp() override {
    FamiliesTest::SetUp();
    // A skip raised in the base SetUp ends that function alone, so it has to be tested here before
    // the base's members are used.
    if (IsSkipped()) return;
    // The same database and hub, with a quota service the audiences read.
    figures_ = std::make_unique<Manager>(ManagerDeps{.logger = log_.Logger(),
                                                     .hub = hub_.get(),
                                                     .db = handle(),
                                                     .service_paths = &paths_,
                                                     .quota = &quota_,
                                                     .expand = [](const std::string&,
                                                                  const std::vector<std::string>& ids) { return ids; },
                                                     .file_system_type = [] { return std::string("Btrfs"); },
                                                     .console_owner = [this] { return owner_; }});
  }
  // Declared before figures_, which keeps its address; members are destroyed in reverse order, so
  // the quota outlives the manager.
  Quota quota_;
  std::unique_ptr<Manager> figures_;
};

TEST_F(StorageFiguresTest, AFailedQuotaGroupReadStillSendsTheSummaryEmptyThenTheDrivesFigures) {
  const auto file = zdpath::NewPersonalDrivePath(paths_, "pool-1", "ann")->GetDataPath("/docs/a.txt");
  const auto events = figures_->NewStorageUpdateEvents(file);
  // The order is fixed: the overall summary first, then the drive's own figures.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "STORAGE_UPDATED");
  EXPECT_EQ(events[0].body, "");  // sent as {}
  EXPECT_EQ(events[1].name, "MY_DRIVE_UPDATED");
  for (const auto& e : events) {
    EXPECT_FALSE(e.to_all);
    EXPECT_EQ(e.to, (std::vector<std::string>{kAnn})) << e.name;
  }
  EXPECT_TRUE(nlohmann::json::parse(events[1].body).is_object());
  EXPECT_TRUE(log_.Contains("[notification] get group quota err: "));

  // A path below the service folder, as the user service gives it.
  auto shared = figures_->NewStorageUpdateNotification("docs/.data/x.txt")->Events();
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[1].name, "SHARED_UPDATED");
  EXPECT_EQ(shared[1].to, (std::vector<std::string>{kAdmin, kAnn}));  // its members and the administrators
}

TEST_F(StorageFiguresTest, APathOfNoDriveSendsNothing) {
  // No drive matches the path, so there is no audience and the notification adds neither event.
  EXPECT_TRUE(figures_->NewStorageUpdateNotification("/etc/passwd")->Events().empty());
}

TEST_F(StorageFiguresTest, AnEstimateGoesToTheOwnerAloneAndNowhereWithoutOne) {
  deduplication::zfs::Estimation e;
  e.task_id = "t1";
  e.drive_id = kDocs;
  e.status = "running";
  e.estimated_savings = 42;
  e.deduplication_ratio = 1.5;
  e.progress = 30;
  EXPECT_TRUE(figures_->NewDeduplicationRatioEstimationUpdatedNotification(e)->Events().empty());
  EXPECT_TRUE(log_.Contains("failed to get console owner ID: "));
  // Takes effect on the manager already built, because its console_owner callback reads owner_ at
  // each call.
  owner_ = model::Uuid::MustParse(kCy);
  const auto events = figures_->NewDeduplicationRatioEstimationUpdatedNotification(e)->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "DRIVE_DEDUP_RATIO_ESTIMATION_UPDATED");
  EXPECT_EQ(events[0].to, (std::vector<std::string>{kCy}));
  const auto body = nlohmann::json::parse(events[0].body);
  EXPECT_EQ(body["taskId"], "t1");
  EXPECT_EQ(body["estimatedSavings"], 42);
  EXPECT_EQ(body["progress"], 30);
  // The estimate was given no finish time, and the key is then left out.
  EXPECT_FALSE(body.contains("finishedAt"));
}

}  // namespace
}  // namespace sundrel::notification::testing
