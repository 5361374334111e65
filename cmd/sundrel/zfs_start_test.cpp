// The program's start on a console forced to ZFS, in this process against
// the sandbox's stand-ins (the pool tool's model, the OpenZFS tools and
// platformd's firmware streams) over a real PostgreSQL: start-up picks the
// ZFS backend, the storage service creates a raidz1 pool on the stand-in,
// and the pool's creation is stored as a system event; a console meant for
// ZFS whose ZFS is of an unsupported version does not start.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <any>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/deduplication/zfs/manager.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/errors.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "internal/storage/zfs_detect.h"
#include "platform/testing/eventually.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class ZfsStartTest : public testing::WiringPlatformdTest {
 protected:
  void SetUp() override {
    WiringPlatformdTest::SetUp();
    if (!Ready()) return;
    for (const char* slot : {"1", "2", "3"}) {
      sundrel::platform::control::Disk d;
      // Slot "1" gives "sda", "2" gives "sdb" and "3" gives "sdc". Only the first character of the
      // slot is read, so this holds for single-digit slots.
      d.device = std::string("sd") + static_cast<char>('a' + (slot[0] - '1'));
      d.serial = std::string("ZSER") + slot;
      d.by_id = std::string("ata-DISK_") + slot;
      d.size = 4ull << 40;
      d.rpm = 7200;
      control().PutDisk({false, slot}, d);
    }
  }
  // The one-hour import check is longer than any wait in these tests, so its timer does not fire
  // during them. Port 0 lets the system pick a free port, which is why Get reads the bound address
  // back.
  nlohmann::json ExtraConfig() const override {
    return {{"storage", {{"forceZFS", true},
                         {"grpc", {{"retryInterval", "200ms"}}},
                         {"zfs", {{"storageImportServiceCheckInterval", "1h"}}}}},
            {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
  }
  // Sends a request to the internal server as the given user, who is named only by the X-UserId
  // header. StartServers has to run first, because the port is taken from the bound address.
  vask::http::server::testing::ClientResponse Get(const std::string& target, const sundrel::model::User& as) {
    vask::http::server::Headers h;
    h.Set("X-UserId", as.basic.id.String());
    const std::string addr = app_->InternalAddr();
    return vask::http::server::testing::Do(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))),
                                           "GET", target, h, "");
  }
};

TEST_F(ZfsStartTest, TheEstimationRoutesServeTheOwnerAndTheManagerStopsAfterTheStorage) {
  if (!Ready()) return;
  const auto owner = AddUser("olga", true);
  const auto other = AddUser("nina", false);
  InitApplication(*app_, *s_);
  StartServers();
  auto r = Get("/api/v2/drives/deduplication-ratio-estimations", owner);
  EXPECT_EQ(r.status, 200) << r.body;
  // With exceptions off, a malformed body parses to a discarded value, so the comparison fails
  // instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), nlohmann::json::parse(R"({"estimations": []})"));
  EXPECT_EQ(Get("/api/v2/drives/deduplication-ratio-estimations", other).status, 403);
  EXPECT_EQ(Get("/api/v2/drives/not-a-uuid/deduplication-ratio-estimations", owner).status, 404);
  const auto names = s_->teardowns.Names();
  const auto storage = std::find(names.begin(), names.end(), "disconnecting Storage Service...");
  const auto dedup = std::find(names.begin(), names.end(), "stopping deduplication manager...");
  // This must be an assertion: if the name were absent, dedup would be end() and any storage entry
  // found would pass the comparison below.
  ASSERT_NE(dedup, names.end());
  // A missing storage entry fails here too, since end() is not less than a found position.
  EXPECT_LT(storage, dedup);
}

TEST_F(ZfsStartTest, AConsoleForcedToZfsStartsAndCreatesARaidz1Pool) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  EXPECT_EQ(s_->console.file_system_type, "ZFS");
  ASSERT_TRUE(s_->storage && s_->storage->Deduplication()) << "the deduplication estimates exist on ZFS";
  // The ZFS backend answers: an unknown pool is the package's error, where
  // the LVM backend answers nothing.
  try {
    s_->storage->Service()->GetPoolDedupInfo(vask::ctx::Background(), "ghost");
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(sundrel::storage::Is(e, sundrel::storage::ErrPoolNotFound())) << e.what();
  }
  // The disks show up some time after the post-setup steps run, and CreatePool names bays 1 to 3,
  // so the test waits for all three first.
  s_->post_setup.Run(app_->Logger("app"));
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 3; }, 20s)) << Logs();

  // Guards id and status, which the subscriber writes while the test polls them, possibly from
  // another thread.
  std::mutex mu;
  std::string id, status;
  auto sub = vask::observer::subscriber::New([&](const std::any& v) {
    const auto& e = std::any_cast<const sundrel::storage::PoolAddedEvent&>(v);
    std::lock_guard lock(mu);
    id = e.pool_id;
    status = e.status;
  });
  // Registered before CreatePool, so that the event cannot pass before anyone listens.
  s_->storage->Service()->EventObservable(sundrel::storage::kEventPoolAdded)->Register(sub);
  s_->storage->Service()->CreatePool(sundrel::storage::PoolCreateOpts{
      .prefer_level = std::string(sundrel::storage::kRaidLevelZ1), .raid_groups = {{.slot_ids = {"1", "2", "3"}}}});
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        // A non-empty status means the event has arrived. The id is written under the same lock,
        // so it is set by then as well.
        return !status.empty();
      },
      30s))
      << Logs();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(status, "successful") << Logs();
  }
  // Queries afresh on each call, because the row may be written later than the pool event reaches
  // the subscriber.
  auto stored = [&] {
    return app_->RawDB()
        ->Query("SELECT event_name FROM system_events WHERE event_name = 'StoragePoolCreatedV1'")
        .Size();
  };
  EXPECT_TRUE(Eventually([&] { return stored() == 1; }, 20s)) << Logs();
  bool created = false;
  for (const auto& c : control().Commands()) {
    // The size test comes first, so that shorter commands in the log are never indexed past their
    // end.
    if (c.via_sudo && c.argv.size() > 2 && c.argv[0] == "zstgcore" && c.argv[1] == "pool" && c.argv[2] == "create") {
      created = true;
    }
  }
  EXPECT_TRUE(created);
  // The managers started with the service: the new pool's io statistics
  // are followed.
  std::string pool_id;
  {
    std::lock_guard lock(mu);
    pool_id = id;
  }
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& c : control().Commands()) {
          if (c.argv.size() > 3 && c.argv[0] == "zstgcore" && c.argv[1] == "pool" && c.argv[2] == "iostat" &&
              std::find(c.argv.begin(), c.argv.end(), pool_id) != c.argv.end()) {
            return true;
          }
        }
        return false;
      },
      20s))
      << Logs();

  // The OpenZFS tools of the pool: its dedup table, the modules of a ZFS
  // console, and a deduplication estimate on one of its datasets.
  std::string pool;
  {
    std::lock_guard lock(mu);
    pool = id;
  }
  auto info = s_->storage->Service()->GetPoolDedupInfo(vask::ctx::Background(), pool);
  ASSERT_TRUE(info);
  // 4 << 30 is 4 GiB; the fixture's disks have a rotation speed of 7200.
  EXPECT_EQ(info->dedup_table_quota, 4ll << 30) << "the quota of a pool of hard disks";
  EXPECT_DOUBLE_EQ(info->dedup_table_threshold_ratio, 0.9);
  const sundrel::storage::ZfsDetector detector(app_->Logger("app"));
  const auto features = detector.GetSupportedFeatures();
  EXPECT_NE(std::find(features.begin(), features.end(), "feature@fast_dedup"), features.end());
  const auto modules = detector.GetZFSKernelModules();
  EXPECT_NE(std::find(modules.begin(), modules.end(), "zfs"), modules.end());
  EXPECT_NE(std::find(modules.begin(), modules.end(), "spl"), modules.end());

  std::ofstream(std::filesystem::path(layout().state_dir) / "zdb.json")
      << R"({"duration_ms": 200, "progress": [12, 40], "output": )"
      << nlohmann::json(
             " Total 1 800M 800M 800M 2 1G 1G 1G\n"
             "dedup = 1.25, compress = 1.00, copies = 1.00, dedup * compress / copies = 1.25\n")
             .dump()
      << "}";
  auto drive = sundrel::zdpath::NewSharedDrivePath(s_->console.service_paths, pool, "Media");
  auto task = s_->storage->Deduplication()->CreateDeduplicationRatioEstimationTask(pool, "drive-1", drive);
  // Gives an empty Estimation while there is no row or the first one is still running, so an empty
  // status means "not yet". A failed run ends the wait too, and the status check after it tells
  // the two apart.
  auto finished = [&] {
    auto rows = s_->storage->Deduplication()->GetDeduplicationRatioEstimations({.drive_id = "drive-1"});
    return !rows.empty() && rows[0].status != "running" ? rows[0] : sundrel::deduplication::zfs::Estimation{};
  };
  ASSERT_TRUE(Eventually([&] { return !finished().status.empty(); }, 20s)) << Logs();
  EXPECT_EQ(finished().status, "succeeded") << Logs();
  // The savings follow from the Total row: 1G referenced less 800M allocated is 1024 - 800 = 224
  // MiB. The rounded 1.25 ratio would give 200 MiB instead.
  EXPECT_EQ(finished().estimated_savings, 224ll << 20);
  bool ran = false;
  for (const auto& c : control().Commands()) {
    if (c.via_sudo && c.argv.size() == 4 && c.argv[0] == "zdb" && c.argv[1] == "-S" && c.argv[2] == pool + "/.sundrel/TWVkaWE") {
      ran = true;
    }
  }
  EXPECT_TRUE(ran);
}

TEST_F(ZfsStartTest, AnUnsupportedZfsVersionStopsStartUp) {
  if (!Ready()) return;
  sundrel::platform::control::ToolBehaviour b;
  b.stdout_text = "zfs-3.0.0-1\nzfs-kmod-3.0.0-1\n";
  // The tool itself succeeds, so the refusal has to come from the version it prints. The behaviour
  // is set before InitApplication because the version is checked during start-up.
  b.exit_code = 0;
  control().SetToolBehaviour("zfs version", b);
  try {
    InitApplication(*app_, *s_);
    ADD_FAILURE() << "started";
  } catch (const std::exception& e) {
    // rfind with position 0 matches only at the start, so this is a prefix test and the rest of
    // the message is free to vary.
    EXPECT_EQ(std::string(e.what()).rfind("validate ZFS requirements failed: ZFS version 3.0.0 is not compatible", 0),
              0u)
        << e.what();
  }
  // Start-up may stop before the storage family exists or before its service does; both count as
  // no backend.
  EXPECT_FALSE(s_->storage && s_->storage->Service()) << "no backend was built";
}

}  // namespace
}  // namespace sundrel::cmd
