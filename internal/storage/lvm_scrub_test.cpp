#include "internal/storage/lvm_scrub.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/lvm_service.h"
#include "internal/storage/lvm_space_pool.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "proto/norvi/firmware/storage/v2/space.pb.h"
#include "internal/storage/service.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The operation timeout is global to the process and one test shortens it, so TearDown restores
// the default for the tests that follow.
class ScrubStatTest : public platform::testing::PlatformdTest {
 protected:
  void TearDown() override {
    SetOperationTimeout(kDefaultOperationTimeout);
    PlatformdTest::TearDown();
  }
};

TEST_F(ScrubStatTest, ReturnsTheTwoAmounts) {
  platform::control::ToolBehaviour b;
  b.stdout_text = R"({"discovered_mismatch_bytes":4096,"uncorrectable_mismatch_bytes":512})";
  // Text on standard error must not reach the JSON parser; if the two streams were mixed, this run
  // would fail to parse.
  b.stderr_text = "a warning on standard error\n";
  control().SetToolBehaviour("zstackctl scrub-stat", b);
  auto [found, uncorrectable, errors] = RunScrubStat(vask::ctx::Background(), "vg1");
  EXPECT_EQ(found, 4096);
  EXPECT_EQ(uncorrectable, 512);
  EXPECT_EQ(errors, 0);
  bool ran = false;
  for (const auto& c : control().Commands()) {
    // Compares the whole argument list and then takes over via_sudo, so the test fails both when
    // the command was never run and when it ran without sudo.
    if (c.argv == std::vector<std::string>{"zstackctl", "scrub-stat", "--volume", "vg1"}) ran = c.via_sudo;
  }
  EXPECT_TRUE(ran);
}

TEST_F(ScrubStatTest, StandInAnswersACleanScrubByItself) {
  control().ClearToolBehaviour("zstackctl scrub-stat");
  auto [found, uncorrectable, errors] = RunScrubStat(vask::ctx::Background(), "vg1");
  EXPECT_EQ(found, 0);
  EXPECT_EQ(uncorrectable, 0);
}

// Covers the two ways to fail: a non-zero exit, whose message carries code and output, and a zero
// exit with unusable output. The third case is valid JSON, but a string stands where a number is
// expected. Parse errors are compared by prefix because the rest of the text comes from the JSON
// library.
TEST_F(ScrubStatTest, FailuresAndBadOutput) {
  struct Case {
    std::optional<int> exit_code;
    std::string out;
    std::string prefix;
  } cases[] = {
      {3, "busy", "scrub-stat vg1: exit status 3, busy"},
      {0, "not json", "parse scrub-stat output: "},
      {0, R"({"discovered_mismatch_bytes":"x"})", "parse scrub-stat output: "},
  };
  for (const auto& c : cases) {
    platform::control::ToolBehaviour b;
    b.exit_code = c.exit_code;
    b.stdout_text = c.out;
    control().SetToolBehaviour("zstackctl scrub-stat", b);
    try {
      RunScrubStat(vask::ctx::Background(), "vg1");
      // Reached when nothing was thrown; without it a silent success would pass.
      ADD_FAILURE() << c.out;
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
    }
  }
}

TEST_F(ScrubStatTest, HangingToolIsStoppedAtTheOperationTimeout) {
  platform::control::ToolBehaviour b;
  b.hang = true;
  control().SetToolBehaviour("zstackctl scrub-stat", b);
  SetOperationTimeout(500ms);
  auto start = Clock::now();
  EXPECT_THROW(RunScrubStat(vask::ctx::Background(), "vg1"), vask::errors::Error);
  // The bound is far above the 500 ms timeout so that a slow machine does not fail the test, yet a
  // call that waits for the hanging tool still does.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(FrozenDevices, OnlyParityDataGroupsWhoseArrayReadsFrozen) {
  // The process ID in the name keeps test processes running at the same time out of each other's
  // folder.
  fs::path root = fs::temp_directory_path() / ("sys-block-" + std::to_string(::getpid()));
  auto write = [&](const std::string& dev, const std::string& text) {
    fs::create_directories(root / dev / "md");
    std::ofstream(root / dev / "md" / "sync_action") << text;
  };
  // md2 and md3 read frozen as well, so their absence from the result proves the filter on level
  // and cache flag and not a missing file.
  write("md1", "frozen\n");
  write("md2", "frozen\n");
  write("md3", "frozen\n");
  write("md4", "idle\n");
  Pool p;
  p.raid_groups = {
      RaidGroup{.number = 1, .id = "A", .current_level = "raid5", .device = "md1"},
      RaidGroup{.number = 2, .id = "B", .current_level = "raid1", .device = "md2"},
      RaidGroup{.number = 3, .id = "C", .is_ssd_cache = true, .current_level = "raid5", .device = "md3"},
      RaidGroup{.number = 4, .id = "D", .current_level = "raid6", .device = "md4"},
      RaidGroup{.number = 5, .id = "E", .current_level = "raid6", .device = "md9"},  // no file
  };
  // md1 alone remains: B is raid1, C is a cache group, D reads idle and E has no file.
  EXPECT_EQ(FrozenDevicesForPool(p, root.string()), std::vector<std::string>{"md1"});
  EXPECT_EQ(ReadMDSyncAction("md9", root.string()), "");
  EXPECT_EQ(ReadMDSyncAction("../md1", root.string()), "");
  LvmPool lp;
  lp.raid_groups["A"] = LvmRaidGroup{.id = "A", .device = "md1", .current_level = "raid5"};
  EXPECT_EQ(FrozenDevicesForLvmPool(lp, root.string()), std::vector<std::string>{"md1"});
  fs::remove_all(root);
}

// The cache-policy revert runs the stack tool once a cache has stayed
// "transferring" for the revert delay.
class CachePolicyRevertTest : public platform::testing::PlatformdTest {
 protected:
  // Leaves s_ null when the environment or the database server is not available; the tests check
  // s_ first and skip.
  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR, 39);
    db_ = temp_->Open();
    // The ID P is also the file system UUID in Transferring() and the key the second test looks
    // up, which ties the report to this row.
    db_->Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('P', 1, 'raid1')");
    LvmServiceOptions o;
    // Short enough to wait for, yet long enough for the second test to set its flag before the
    // delay has passed.
    o.cache_policy_revert_after = 300ms;
    o.smart_check = [](const std::string&) { return false; };
    s_ = NewLvmService(vask::logger::Logger(), db_, nullptr, o);
  }
  // A healthy, mounted data volume whose cache is active under the cleaner policy, which is the
  // combination these tests use as a transferring cache.
  PbList<fwv2::Space> Transferring() {
    PbList<fwv2::Space> l;
    auto* s = l.Add();
    s->set_device("vg1");
    s->set_type(fwv2::SPACE_TYPE_DATA);
    s->set_state(fwv2::SPACE_STATE_HEALTHY);
    s->mutable_info()->mutable_filesystem()->set_uuid("P");
    s->mutable_info()->mutable_filesystem()->set_mount_status(fwv2::FILESYSTEM_MOUNT_STATUS_MOUNTED);
    s->mutable_info()->mutable_cache()->set_state(fwv2::CACHE_STATE_ACTIVE);
    s->mutable_info()->mutable_cache()->mutable_cache_info()->set_policy(fwv2::CACHE_POLICY_LVM_CLEANER);
    return l;
  }
  // Counts exact matches of the revert command for vg1, so other tool calls made by the service do
  // not disturb the result.
  int PolicyChanges() {
    int n = 0;
    for (const auto& c : control().Commands()) {
      if (c.argv == std::vector<std::string>{"zstackctl", "change-cache-policy", "--volume", "vg1", "--policy", "smq"})
        ++n;
    }
    return n;
  }
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<LvmService> s_;
};

TEST_F(CachePolicyRevertTest, RevertsOnceAfterTheDelay) {
  if (!s_) GTEST_SKIP();
  // Drops commands recorded during setup, so the count covers the reports sent below.
  control().ClearCommands();
  s_->UpdatePools(Transferring());
  s_->UpdatePools(Transferring());  // a revert is pending: no second one
  // The revert happens in the background after the delay; counting before this returns could read
  // 0.
  s_->WaitBackground();
  EXPECT_EQ(PolicyChanges(), 1);
}

TEST_F(CachePolicyRevertTest, DirtyCleaningWithinTheDelayPreventsIt) {
  if (!s_) GTEST_SKIP();
  control().ClearCommands();
  s_->UpdatePools(Transferring());
  auto pool = s_->PoolCache()->GetPool("P");
  ASSERT_TRUE(pool);
  {
    // The service may read the pool from its background work, so the flag is set under the pool's
    // write lock.
    std::unique_lock l(pool->mu);
    pool->cache_dirty_cleaning = true;
  }
  s_->WaitBackground();
  // The flag was set while the revert was still waiting, so the revert has to look at the pool
  // again after the delay and not rely on what it saw at the start.
  EXPECT_EQ(PolicyChanges(), 0);
}

}  // namespace
}  // namespace sundrel::storage
