// The statistics wiring against platformd over a real PostgreSQL: a pool of
// the LVM/Btrfs stand-in that syncs reports growing IO totals, and the pool
// statistics, started in the cumulative mode, write its rates; on a console
// forced to ZFS the pool tool's rates are recorded as they are, each bin
// stamped with its start; both managers have their teardowns.
#include <algorithm>
#include <any>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/io_stats_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/storage/diskstat/manager.h"
#include "internal/storage/iostat/manager.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "platform/control/zfs_pools.h"
#include "platform/testing/eventually.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class IOStatsWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    return {{"log", {{"level", "debug"}, {"folder", (dir_ / "log").string()}}},
            // Short bins, so that a few seconds of syncing close some.
            {"ioStat", {{"binInterval", "2s"}}}};
  }
};

TEST_F(IOStatsWiringTest, ASyncingPoolOfTheStandInWritesRates) {
  if (!Ready()) return;
  // A sync that outlasts the test, reading and writing 2048 KB/s.
  control().ModelPut("/storage/lvm/settings", {{"sync_ms", 600'000}, {"process_kb_per_s", 2048}});
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->io_stats);
  const auto& io_stats = s_->io_stats->SharedIOStats();
  ASSERT_TRUE(io_stats);
  ASSERT_TRUE(s_->io_stats->SharedDiskStats());
  EXPECT_EQ(io_stats->Settings().bin_interval, 2s);
  EXPECT_EQ(s_->io_stats->SharedDiskStats()->Settings().max_history, 745h);
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";

  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty());
  auto rates = [&] {
    return app_->RawDB()->Query(
        "SELECT read_kbytes_per_second, write_kbytes_per_second FROM io_stats WHERE storage_pool_id = $1", {pool});
  };
  ASSERT_TRUE(Eventually([&] { return rates().Size() >= 2; }, 30s)) << Logs();
  // The first row may span the pool's first second; later ones the sync's rate.
  const auto rows = rates();
  const auto last = rows[rows.Size() - 1];
  EXPECT_NEAR(last.Get<double>(0), 2048, 2048 * 0.5);
  EXPECT_NEAR(last.Get<double>(1), 2048, 2048 * 0.5);
  EXPECT_NE(Logs().find("starting iostat manager for BTRFS V2"), std::string::npos);

  // (The pool's temporary id of its creation may be there too.)
  std::vector<std::string> pools;
  for (const auto& s : io_stats->LatestIOStats()) pools.push_back(s.storage_pool_id);
  EXPECT_NE(std::find(pools.begin(), pools.end(), pool), pools.end()) << ::testing::PrintToString(pools);

  const auto names = s_->teardowns.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "stopping iostat manager..."), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "stopping disk stat manager..."), names.end());
  io_stats->Stop();  // the teardown's call; a second one only warns
  EXPECT_TRUE(io_stats->LatestIOStats().empty());
}

class ZfsIOStatsWiringTest : public testing::WiringPlatformdTest {
 protected:
  void SetUp() override {
    WiringPlatformdTest::SetUp();
    if (!Ready()) return;
    for (const char* slot : {"1", "2", "3"}) {
      sundrel::platform::control::Disk d;
      d.device = std::string("sd") + static_cast<char>('a' + (slot[0] - '1'));
      d.serial = std::string("ZSER") + slot;
      d.by_id = std::string("ata-DISK_") + slot;
      d.size = 4ull << 40;
      d.rpm = 7200;
      control().PutDisk({false, slot}, d);
    }
  }
  nlohmann::json ExtraConfig() const override {
    return {{"log", {{"level", "debug"}, {"folder", (dir_ / "log").string()}}},
            {"storage", {{"forceZFS", true},
                         {"grpc", {{"retryInterval", "200ms"}}},
                         {"zfs", {{"storageImportServiceCheckInterval", "1h"}}}}},
            {"ioStat", {{"binInterval", "2s"}}}};
  }
  // The read and write rates, in bytes per second, the pool tool prints next.
  void SetRates(const std::string& pool, int read, int write) {
    const std::string dir = layout().state_dir;
    sundrel::platform::control::ZfsPoolsLock lock(dir);
    nlohmann::json doc = sundrel::platform::control::LoadZfsPools(dir);
    doc["pools"][pool]["iostat"] = {{"read", read}, {"write", write}};
    sundrel::platform::control::SaveZfsPools(dir, doc);
  }
};

TEST_F(ZfsIOStatsWiringTest, ThePoolToolsRatesAreRecordedInBinsStampedWithTheirStart) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_EQ(s_->console.file_system_type, "ZFS");
  ASSERT_TRUE(s_->io_stats);
  s_->post_setup.Run(app_->Logger("app"));
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 3; }, 20s)) << Logs();

  std::mutex mu;
  std::string pool;
  auto sub = vask::observer::subscriber::New([&](const std::any& v) {
    const auto& e = std::any_cast<const sundrel::storage::PoolAddedEvent&>(v);
    std::lock_guard lock(mu);
    pool = e.pool_id;
  });
  s_->storage->Service()->EventObservable(sundrel::storage::kEventPoolAdded)->Register(sub);
  s_->storage->Service()->CreatePool(sundrel::storage::PoolCreateOpts{
      .prefer_level = std::string(sundrel::storage::kRaidLevelZ1), .raid_groups = {{.slot_ids = {"1", "2", "3"}}}});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !pool.empty();
  }, 30s)) << Logs();
  EXPECT_NE(Logs().find("starting iostat manager for ZFS"), std::string::npos);

  // One line of the tool per minute of sandbox time; the backend passes a
  // line on only when its rates changed, so each round sets new ones, and
  // the rounds lie more than a bin apart.
  auto rows = [&] {
    return app_->RawDB()->Query(
        "SELECT \"timestamp\", read_kbytes_per_second FROM io_stats WHERE storage_pool_id = $1", {pool});
  };
  int round = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        ++round;
        SetRates(pool, 1024 * round, 512);
        control().AdvanceClock(61s);
        std::this_thread::sleep_for(2100ms);
        return !rows().Empty();
      },
      60s, 10ms))
      << Logs();
  const auto row = rows()[0];
  const auto stamp = row.Get<sundrel::storage::iostat::Time>(0);
  EXPECT_EQ(stamp.time_since_epoch() % 2s, std::chrono::system_clock::duration::zero())
      << "stamped with its bin's start";
  const double read = row.Get<double>(1);
  EXPECT_EQ(read, std::floor(read)) << "a round's rate as the tool printed it, in KB/s";
  EXPECT_GE(read, 1);
  EXPECT_LE(read, round);
}

}  // namespace
}  // namespace sundrel::cmd
