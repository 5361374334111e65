/*
 * Runs the merge over a ZfsService built from database rows, so that loading the pool cache and
 * merging a parsed report are exercised together. The fixture migrates the schema, stores two zfs
 * pools and one lvm pool and writes a mounts file, all before the test constructs the service. The
 * test then merges the same report twice, first with the import service flag off and then with it
 * on.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/storage/zfs_refresh.h"
#include "internal/storage/zfs_service.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;

// The refresh over a service loaded from stored rows, as start-up loads it.
class ZfsServiceRefreshTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // GoogleTest does not leave this function when the base set-up skips or fails, so it has to
    // return here before it uses the database handle.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR, 39);
    auto pools = NewStoragePoolRepository(handle());
    for (StoragePoolDB p : {StoragePoolDB{.id = "P1", .number = 1, .prefer_raid_level = "mirror", .storage_type = "zfs"},
                            StoragePoolDB{.id = "P2", .number = 2, .prefer_raid_level = "mirror", .storage_type = "zfs"},
                            StoragePoolDB{.id = "L1", .number = 3, .prefer_raid_level = "raid5", .storage_type = "lvm"}}) {
      pools->Create(p);
    }
    // The process id keeps test processes that run side by side from sharing one file.
    mounts_ = fs::temp_directory_path() / ("zfs-refresh-mounts-" + std::to_string(::getpid()));
    // Only P1 has a line here; its second field is the mount point that the merge puts on the
    // pool.
    std::ofstream(mounts_) << "P1 /volume/P1 zfs rw,xattr 0 0\n";
  }
  void TearDown() override {
    fs::remove(mounts_);
    DatabaseTest::TearDown();
  }

  fs::path mounts_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<EventBus> bus_ = NewEventBus();
};

TEST_F(ZfsServiceRefreshTest, AReportedPoolBecomesOperationalAndAnUnreportedOneNotFoundOnceImportIsActive) {
  ZfsSettings settings;
  settings.mounts_path = mounts_.string();
  ZfsService svc(log_.Logger(), handle(), bus_, settings, [](const std::string&) { return false; });
  ASSERT_EQ(svc.PoolCache().GetPool("P1")->ToPool().status, kPoolStatusMounting);
  ASSERT_EQ(svc.PoolCache().GetPool("P2")->ToPool().status, kPoolStatusMounting);

  // The mirror's guid 5 becomes the raid group id "5", its alloc_space 64 the pool's usage and its
  // def_space 4096 the capacity. P2 does not appear in the report.
  const auto status = ParseZstgcorePoolStatus(R"({"P1": {"name": "P1", "state": "ONLINE", "pool_guid": 99,
    "vdevs": {"P1": {"name": "P1", "vdev_type": "root", "state": "ONLINE", "vdevs": {
      "mirror-0": {"name": "mirror-0", "vdev_type": "mirror", "state": "ONLINE", "guid": 5,
                   "alloc_space": 64, "def_space": 4096, "vdevs": {
        "ata-A-part5": {"name": "ata-A-part5", "vdev_type": "disk", "state": "ONLINE"},
        "ata-B-part5": {"name": "ata-B-part5", "vdev_type": "disk", "state": "ONLINE"}}}}}}}})");
  auto result = MergeZfsPoolStatus(svc, status, std::chrono::system_clock::now());
  EXPECT_EQ(result.events.size(), 3u);  // status, mount, usage
  const Pool p1 = svc.PoolCache().GetPool("P1")->ToPool();
  EXPECT_EQ(p1.status, kPoolStatusFullyOperational);
  EXPECT_EQ(p1.mount_point, "/volume/P1");
  EXPECT_EQ(p1.mount_status, kMountStatusMounted);
  EXPECT_EQ(p1.capacity, 4096u);
  EXPECT_EQ(p1.usage, 64u);
  ASSERT_EQ(p1.raid_groups.size(), 1u);
  EXPECT_EQ(p1.raid_groups[0].id, "5");
  EXPECT_EQ(svc.PoolCache().GetPool("P2")->ToPool().status, kPoolStatusMounting);
  // P2 is still unreported, so the initial import does not count as complete.
  EXPECT_FALSE(svc.initial_pools_import_complete.load());
  // The lvm row is stored in the same table, but the zfs pool cache holds no entry for it.
  EXPECT_EQ(svc.PoolCache().GetPool("L1"), nullptr);

  svc.initial_storage_import_service_active = true;
  result = MergeZfsPoolStatus(svc, status, std::chrono::system_clock::now());
  // P1 already matches the report, and P2 moves to not found without an event.
  EXPECT_TRUE(result.events.empty());
  EXPECT_EQ(svc.PoolCache().GetPool("P2")->ToPool().status, kPoolStatusStorageNotFound);
  EXPECT_EQ(svc.PoolCache().GetPool("P1")->ToPool().status, kPoolStatusFullyOperational);
}

}  // namespace
}  // namespace sundrel::storage
