// The start-up wiring of the pool jobs against platformd over a real
// PostgreSQL: the data-retention cleanup runs as the last hook of a pool that
// becomes ready, with the keepers of the streaming cache, the download
// archives, the upload store and the thumbnails in that order; a shared
// drive close to its quota reaches the alarm service once; a RAID 5 pool
// gets its scrub schedule and a manual scrub ends repaired; the family takes
// its pool hook back when it goes.
#include <fcntl.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/pool_jobs_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/cleanup/errors.h"
#include "internal/cleanup/manager.h"
#include "internal/datascrubbing/manager.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/storage/usage/manager.h"
#include "internal/zdpath/drive_path.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class PoolJobsWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    const auto blacklist = dir_ / "blacklist.txt";
    std::ofstream(blacklist) << "";
    return {
        {"log", {{"level", "debug"}, {"folder", (dir_ / "log").string()}}},
        {"dataRetention", {{"interval", "24h"}, {"usageLimit", 0.9}, {"pruneTargetRate", 0.8}}},
        {"nameBlacklist", {{"path", blacklist.string()}}},
        {"alarm",
         {{"manifestPath", SUNDREL_ALARM_MANIFEST}, {"deviceTypes", {{{"sysid", 42}, {"code", "kelvo-pro"}}}}}},
        {"http",
         {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}}, {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
  }
  nlohmann::json Received() { return control().Call("GET", "/alarm/received"); }
  // The alarm events received with this trigger id.
  int AlarmEvents(const std::string& id) {
    int n = 0;
    const std::string key = "\"id\":\"" + id + "\"";
    const nlohmann::json received = Received();
    for (const auto& batch : received["events"]) {
      const std::string text = batch.get<std::string>();
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
    }
    return n;
  }
  std::int64_t Runs() {
    return app_->RawDB()
        ->MustQueryRow("SELECT count(*) FROM cleanups WHERE finished_at IS NOT NULL")
        .Get<std::int64_t>(0);
  }
};

TEST_F(PoolJobsWiringTest, ReadyPoolIsCleanedByEveryKeeperInOrder) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->pool_jobs);
  auto& cleanup = *s_->pool_jobs->SharedCleanup();
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  EXPECT_EQ(cleanup.Clean(false), std::nullopt) << "no pool is provisioned yet";

  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }, 30s)) << Logs();
  EXPECT_EQ(s_->storage->Pools()->GetProvisionState(id), sundrel::storage::multipool::kProvisioned);

  const std::string logs = Logs();
  std::size_t at = 0;
  for (const char* keeper : {"streaming", "archive", "upload", "thumbnail"}) {
    SCOPED_TRACE(keeper);
    const std::size_t next = logs.find(std::string("clean service ") + keeper, at);
    ASSERT_NE(next, std::string::npos) << logs;
    at = next;
  }

  // A second unforced run right after is refused; a forced one goes ahead.
  try {
    cleanup.Clean(false);
    ADD_FAILURE() << "not refused";
  } catch (const std::exception& e) {
    EXPECT_TRUE(sundrel::cleanup::IsTooSoon(e)) << e.what();
  }
  EXPECT_TRUE(cleanup.Clean(true));
  EXPECT_EQ(Runs(), 2);
}

// The pools outlive the family: once it goes, a pool that becomes ready is
// no longer cleaned, though the settings routes still hold the cleanup; the
// usage alerts, which only the family and its cron job reach, are gone.
TEST_F(PoolJobsWiringTest, TheFamilyTakesItsPoolHookBackWhenItGoes) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->pool_jobs);
  const std::weak_ptr<const void> cleanup = s_->pool_jobs->SharedCleanup();
  const auto usage_alerts = s_->pool_jobs->UsageAlertsLifetime();
  // Registered after the family's hook, so it runs after it.
  std::atomic<bool> ready{false};
  auto after = s_->storage->Pools()->AddOnStoragePoolReadyCallback(
      [&ready](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) { ready = true; });
  s_->pool_jobs.reset();
  ASSERT_FALSE(cleanup.expired()) << "the settings routes keep the cleanup";
  EXPECT_TRUE(usage_alerts.expired());

  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  ASSERT_FALSE(CreatePool().empty()) << Logs();
  ASSERT_TRUE(Eventually([&] { return ready.load(); }, 30s)) << Logs();
  EXPECT_EQ(Runs(), 0) << Logs();
}

TEST_F(PoolJobsWiringTest, AlmostFullSharedDriveReachesTheAlarmServiceOnce) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  StartServers();
  s_->pre_setup.Run(app_->Logger("app"));
  s_->post_setup.Run(app_->Logger("app"));
  ASSERT_TRUE(Eventually([&] { return !Received()["alarms"].empty(); }, 20s)) << Logs();
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty());
  ASSERT_TRUE(
      Eventually([&] { return s_->storage->Pools()->GetProvisionState(pool) == sundrel::storage::multipool::kProvisioned; }, 30s))
      << Logs();

  // "team" with a 1 GB quota holding 950 MB.
  sundrel::model::SharedDrive team;
  team.name = "team";
  team.settings.storage_pool_id = pool;
  team.settings.quota = 1;
  sundrel::model::CreateSharedDrive(*app_->RawDB(), team);
  const std::string path = sundrel::zdpath::NewSharedDrivePath(s_->console.service_paths, pool, "team")->String();
  s_->zdc->DriveCreate(path, "root", "root");
  s_->zdc->DriveQuotaSet(path, "1000000000");
  const int fd = ::open((path + "/.data/blob").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 950'000'000), 0);
  ::close(fd);

  s_->pool_jobs->UsageAlerts().Run();
  s_->pool_jobs->UsageAlerts().Run();
  const std::string trigger = "activity.shared.drive.storage.usage.approaching.limit";
  ASSERT_TRUE(Eventually([&] { return AlarmEvents(trigger) >= 1; }, 15s)) << "no alarm event";
  EXPECT_EQ(AlarmEvents(trigger), 1) << "the second run raises nothing";
  EXPECT_EQ(app_->RawDB()
                ->MustQueryRow("SELECT count(*) FROM ongoing_alerts WHERE key = $1",
                               {"sharedDriveStorageUsageApproachingLimit:" + team.basic.id.String()})
                .Get<std::int64_t>(0),
            1);
}

TEST_F(PoolJobsWiringTest, ARaid5PoolIsScheduledAndAManualScrubEndsRepaired) {
  if (!Ready()) return;
  sundrel::platform::control::Disk d;
  d.device = "sdc";
  d.serial = "SER3";
  d.size = 4ull << 40;
  d.rpm = 7200;
  control().PutDisk({false, "3"}, d);
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->pool_jobs && s_->pool_jobs->DataScrubbing());
  auto& scrubbing = *s_->pool_jobs->DataScrubbing();
  StartServers();
  s_->pre_setup.Run(app_->Logger("app"));
  s_->post_setup.Run(app_->Logger("app"));  // the system event service among them
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 3; }, 15s)) << "the disk stream";

  std::mutex mu;
  std::string pool;
  auto sub = vask::observer::subscriber::New([&](const std::any& v) {
    std::lock_guard lock(mu);
    pool = std::any_cast<sundrel::storage::PoolAddedEvent>(v).pool_id;
  });
  auto added = s_->storage->Service()->EventObservable(sundrel::storage::kEventPoolAdded);
  added->Register(sub);
  s_->storage->Service()->CreatePool(
      sundrel::storage::PoolCreateOpts{.prefer_level = "raid5", .raid_groups = {{.slot_ids = {"1", "2", "3"}}}});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !pool.empty();
  }, 15s)) << Logs();
  added->Unregister(sub);
  const auto ctx = vask::ctx::Background();
  EXPECT_TRUE(scrubbing.GetDataScrubbing(ctx, pool).schedule_enabled) << "no default schedule";

  auto status_of = [&] {
    for (const auto& p : s_->storage->Service()->GetStorage().pools) {
      if (p.id == pool) return p.status;
    }
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] {
    control().AdvanceClock(61s);
    return status_of() == "fullyOperational";
  }, 30s)) << status_of();

  control().ModelPut("/storage/lvm/scrub_stats",
                     {{"md1", {{"discovered_mismatch_bytes", 4096}, {"uncorrectable_mismatch_bytes", 0}}}});
  control().ModelPut("/storage/lvm/settings/scrub_ms", 600000);
  scrubbing.StartScrub(ctx, pool, "manual", "u-1", "Olga");
  EXPECT_EQ(scrubbing.GetDataScrubbing(ctx, pool).schedule_status, "inProgress");
  // The pool itself shows the scrub before the clock runs it to its end, so
  // that its end is seen.
  ASSERT_TRUE(Eventually([&] { return status_of() == "scrubbing"; }, 15s)) << status_of();
  ASSERT_TRUE(Eventually([&] {
    control().AdvanceClock(601s);
    return scrubbing.GetDataScrubbing(ctx, pool).last_finished_run.has_value();
  }, 30s)) << Logs();
  const auto run = *scrubbing.GetDataScrubbing(ctx, pool).last_finished_run;
  EXPECT_EQ(run.run.status, "succeeded");
  EXPECT_EQ(run.scrub_status, "repaired");
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->inconsistency_bytes, 4096);
  auto stored = [&](const char* name) {
    return app_->RawDB()
        ->MustQueryRow("SELECT count(*) FROM system_events WHERE event_name LIKE $1", {std::string("%") + name})
        .Get<std::int64_t>(0);
  };
  EXPECT_TRUE(Eventually([&] { return stored("DataScrubbingCompleteWithRepairsV1") == 1; }, 20s)) << Logs();
  EXPECT_EQ(stored("DataScrubbingManualStartedV1"), 1);
}

}  // namespace
}  // namespace sundrel::cmd
