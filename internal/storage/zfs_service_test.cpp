#include "internal/storage/zfs_service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/config/section.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage {
namespace {

namespace db = vask::database;

class ZfsServiceTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR, 39);
  }
  void Rows() {
    auto pools = NewStoragePoolRepository(handle());
    for (StoragePoolDB p : {StoragePoolDB{.id = "P1", .number = 1, .prefer_raid_level = "raidz1", .storage_type = "zfs"},
                            StoragePoolDB{.id = "P4", .number = 4, .prefer_raid_level = "mirror", .storage_type = "zfs"},
                            StoragePoolDB{.id = "L1", .number = 2, .prefer_raid_level = "raid5", .storage_type = "lvm"}}) {
      pools->Create(p);
    }
    std::vector<RaidGroupDB> groups{
        {.id = "G1", .number = 1, .storage_pool_id = "P1", .remnant_reason = "creation"},
        {.id = "M1", .number = 1, .storage_pool_id = "P1", .group_type = "metadata"},
        {.id = "LG", .number = 1, .storage_pool_id = "L1"},
        {.id = "orphan", .number = 1, .storage_pool_id = "ghost"},
    };
    NewRaidGroupRepository(handle())->Create(groups);
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<EventBus> bus_ = NewEventBus();
  SmartSupportProbe no_probe_ = [](const std::string&) { return false; };
};

TEST_F(ZfsServiceTest, LoadsTheStoredZfsPoolsAsMounting) {
  Rows();
  ZfsService svc(log_.Logger(), handle(), bus_, {}, no_probe_);
  EXPECT_EQ(svc.PoolCache().GetPool("L1"), nullptr);
  EXPECT_EQ(svc.PoolCache().GetPool("ghost"), nullptr);
  auto p1 = svc.PoolCache().GetPool("P1");
  ASSERT_NE(p1, nullptr);
  const Pool view = p1->ToPool();
  EXPECT_EQ(view.status, "mounting");
  EXPECT_EQ(view.number, 1);
  EXPECT_EQ(view.prefer_level, "raidz1");
  EXPECT_EQ(view.type, "zpool");
  ASSERT_EQ(view.raid_groups.size(), 1u);
  EXPECT_EQ(view.raid_groups[0].id, "G1");
  EXPECT_EQ(view.raid_groups[0].remnant_reason, "creation");
  ASSERT_EQ(view.metadata_groups.size(), 1u);
  EXPECT_EQ(view.metadata_groups[0].id, "M1");
  EXPECT_EQ(p1->name, "P1");
  EXPECT_EQ(log_.Count("failed to find pool for vdev orphan"), 1);
  EXPECT_EQ(log_.Count("failed to find pool for vdev LG"), 1);

  // The next creation takes the lowest free number.
  auto tmp = svc.CreatePoolCache(std::string(kRaidLevelZ2));
  EXPECT_EQ(tmp->number, 2);
  EXPECT_EQ(tmp->id.size(), 36u);
  EXPECT_NE(std::string("abcdef").find(tmp->id[0]), std::string::npos) << tmp->id;
  EXPECT_EQ(tmp->name, tmp->id);
  EXPECT_EQ(tmp->ToPool().status, "creating");
  EXPECT_EQ(svc.PoolCache().TmpPools().size(), 1u);

  // A restore starts over from the rows, temporary pools and disks dropped.
  ZfsDiskFields disk;
  disk.slot_id = "1";
  svc.DiskCache().UpdateDisks({NewZfsDisk(disk)}, *bus_, {}, {}, {});
  ASSERT_NE(svc.DiskCache().GetDisk("1"), nullptr);
  NewStoragePoolRepository(handle())->Delete("P4");
  svc.InitCache();
  EXPECT_TRUE(svc.PoolCache().TmpPools().empty());
  EXPECT_EQ(svc.PoolCache().GetPool("P4"), nullptr);
  EXPECT_EQ(svc.DiskCache().GetDisk("1"), nullptr);
}

TEST_F(ZfsServiceTest, AFailedDatabaseReadLeavesAnEmptyCache) {
  db().Exec("DROP TABLE storage_pools");
  db().Exec("DROP TABLE raid_groups");
  ZfsService svc(log_.Logger(), handle(), bus_, {}, no_probe_);
  EXPECT_TRUE(svc.PoolCache().Pools().empty());
  EXPECT_EQ(log_.Count("failed to get pools from db: "), 1);
  EXPECT_EQ(log_.Count("failed to get raid groups from db: "), 1);
}

TEST_F(ZfsServiceTest, TheArcstatsFileIsASetting) {
  const std::string path = std::filesystem::temp_directory_path() / ("arcstats-" + std::to_string(::getpid()));
  std::ofstream(path) << "l2_hits 4 9\nl2_misses 4 1\nl2_size 4 77\n";
  const vask::config::Section storage("storage", nlohmann::json{{"zfs", {{"arcstatsPath", path}}}});
  ZfsSettings settings = ZfsSettingsFrom(storage);
  EXPECT_EQ(settings.arcstats_path, path);
  EXPECT_EQ(ZfsSettingsFrom(vask::config::Section("storage", nlohmann::json::object())).arcstats_path,
            "/proc/spl/kstat/zfs/arcstats");

  ZfsService svc(log_.Logger(), handle(), bus_, settings, no_probe_);
  ZstgcorePoolStatus status;
  auto& pool = status["tank"];
  pool.state = "ONLINE";
  pool.vdevs["tank"].vdevs["mirror-0"] = ZstgcoreVdev{.name = "mirror-0", .state = "ONLINE", .vdev_type = "mirror"};
  pool.l2cache["nvme-part1"] = ZstgcoreVdev{.state = "ONLINE", .rep_dev_size = 100};
  const L2ARCStats stats = svc.GetL2ARCStatsIfNeeded(status);
  EXPECT_EQ(stats, (L2ARCStats{9, 1, 77}));
  const auto fresh = svc.ConvertZstgcoreToZFSPool("tank", pool, stats)->Snapshot();
  EXPECT_DOUBLE_EQ(fresh.cache.read_hit_rate, 90);
  EXPECT_EQ(fresh.cache.used_size, 77u);
  EXPECT_EQ(fresh.health_status, "online");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace sundrel::storage
