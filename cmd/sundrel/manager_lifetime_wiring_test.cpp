// The managers the start-up wiring builds are freed by its teardown: once
// the servers are shut, the teardowns have run and the wiring and the
// application are released, nothing holds the pool manager, the shared-drive
// manager, the recycle manager or the other managers wired around them (no
// hook one stored in another keeps it alive, no thread of theirs still runs
// with them, no source of the process's event registry, no loop between
// the remote backups' schedules, tasks and accounts). The pieces that make
// it so are tried on their own below: the pool manager's and the recycle
// manager's Stop drop the hooks they hold, and the storage services'
// background tasks end before they go.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "cmd/sundrel/ad_family.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/io_stats_family.h"
#include "cmd/sundrel/iscsi_family.h"
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/media_family.h"
#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/nfs_family.h"
#include "cmd/sundrel/nid_family.h"
#include "cmd/sundrel/photo_backup_family.h"
#include "cmd/sundrel/recycle_family.h"
#include "cmd/sundrel/pool_jobs_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/sharing_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/upload_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "cmd/sundrel/zfs_wiring_testing.h"
#include "internal/recycle/manager.h"
#include "internal/userservice/userview/userview.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/event/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/background_tasks.h"
#include "vask/logger/logger.h"

namespace sundrel::cmd {
namespace {

class ManagerLifetimeWiringTest : public testing::WiringDrivesTest {
 protected:
  // Weak references to the managers of the wiring, by name; `required`
  // ones must have been wired.
  template <typename T>
  void Watch(const char* name, const std::shared_ptr<T>& p, bool required = true) {
    if (!p) {
      if (required) ADD_FAILURE() << name << " is not wired";
      return;
    }
    watched_.emplace_back(name, std::weak_ptr<const void>(std::static_pointer_cast<const void>(p)));
  }
  // A manager a family owns, by the lifetime it hands out.
  void Watch(const char* name, std::weak_ptr<const void> lifetime) { watched_.emplace_back(name, std::move(lifetime)); }

  // The pool manager with the managers its hooks reach, and others wired
  // around them. Managers a family owns alone by unique_ptr die with it, so
  // only the shared ones are watched.
  void WatchManagers() {
    Watch("pools", s_->storage ? s_->storage->Pools() : nullptr);
    Watch("shared drives", s_->shared_drives ? s_->shared_drives->SharedManager() : nullptr);
    Watch("storage", s_->storage ? s_->storage->Service() : nullptr);
    Watch("deduplication", s_->storage ? s_->storage->Deduplication() : nullptr, false);
    Watch("users", s_->users ? s_->users->SharedService() : nullptr);
    Watch("personal drive transfer", s_->users ? s_->users->Transfer() : nullptr);
    Watch("nid drive list", s_->users ? s_->users->DriveList() : nullptr);
    if (!s_->groups) ADD_FAILURE() << "groups are not wired";
    if (s_->groups) Watch("groups", s_->groups->SharedService());
    if (!s_->recycle) ADD_FAILURE() << "recycle is not wired";
    if (s_->recycle) Watch("recycle", s_->recycle->SharedManager());
    Watch("shadow users", s_->users ? s_->users->ShadowUsers() : nullptr);
    if (!s_->nfs) ADD_FAILURE() << "nfs is not wired";
    if (s_->nfs) Watch("nfs", s_->nfs->SharedService());
    if (s_->nfs) Watch("nfs exports", s_->nfs->ExportsLifetime());
    if (s_->nfs) Watch("file service", s_->nfs->FileServiceLifetime());
    if (!s_->snapshot) ADD_FAILURE() << "snapshot is not wired";
    if (s_->snapshot) Watch("snapshot resource cleaner", s_->snapshot->ResourceCleanerLifetime());
    if (s_->snapshot) Watch("subvol cleaner", s_->snapshot->SubvolCleaner());
    if (s_->snapshot) Watch("snapshot deletions", s_->snapshot->Deletions());
    if (s_->snapshot) Watch("snapshots", s_->snapshot->Snapshots());
    if (!s_->pool_jobs) ADD_FAILURE() << "pool jobs are not wired";
    if (s_->pool_jobs) Watch("usage alerts", s_->pool_jobs->UsageAlertsLifetime());
    if (s_->pool_jobs) Watch("cleanup", s_->pool_jobs->SharedCleanup());
    if (s_->pool_jobs) Watch("data scrubbing", s_->pool_jobs->DataScrubbing());
    if (!s_->io_stats) ADD_FAILURE() << "io stats are not wired";
    if (s_->io_stats) Watch("io stats", s_->io_stats->SharedIOStats());
    if (s_->io_stats) Watch("disk stats", s_->io_stats->SharedDiskStats());
    Watch("console backup", s_->system_services ? s_->system_services->ConsoleBackup() : nullptr, false);
    Watch("services", s_->system_services ? s_->system_services->SharedServices() : nullptr);
    Watch("message stream", s_->system_services ? s_->system_services->Stream() : nullptr, false);
    if (!s_->encryption) ADD_FAILURE() << "encryption is not wired";
    if (s_->encryption) {
      Watch("pool encryption", s_->encryption->PoolEncryptionLifetime());
      Watch("drive encryption tasks", s_->encryption->DriveTasksLifetime());
      Watch("encryption migrator", s_->encryption->MigratorLifetime());
      Watch("encryption pool init", s_->encryption->PoolInitLifetime());
      Watch("drive encryption statuses", s_->encryption->StatusesLifetime());
    }
    if (s_->iscsi) Watch("iscsi", s_->iscsi->SharedService());
    if (s_->m365) Watch("m365 backup", s_->m365->BackupLifetime());
    if (s_->ncs) {
      for (const auto& [name, lifetime] : s_->ncs->Lifetimes()) Watch(name, lifetime);
    }
    if (!s_->ad) ADD_FAILURE() << "ad is not wired";
    if (s_->ad) Watch("ad", s_->ad->IntegrationLifetime());
    if (!s_->nid) ADD_FAILURE() << "nid is not wired";
    if (s_->nid) Watch("nid", s_->nid->SharedPublisher());
    if (s_->nid) Watch("console status", s_->nid->ConsoleStatusLifetime());
    if (!s_->photo_backup) ADD_FAILURE() << "photo backup is not wired";
    if (s_->photo_backup) Watch("photo backup", s_->photo_backup->SharedManager());
    Watch("user shares", s_->users ? s_->users->UserShares() : nullptr, false);
    if (!s_->housekeeping) ADD_FAILURE() << "housekeeping is not wired";
    if (s_->housekeeping) {
      Watch("trashcan", s_->housekeeping->Trashcan());
      Watch("user states", s_->housekeeping->UserStates());
      Watch("system log queries", s_->housekeeping->LogQueries());
      Watch("device info", s_->housekeeping->DeviceInfo());
    }
    // The file routes' managers, which the API frame and the services of
    // the event sources hold.
    if (!s_->files) ADD_FAILURE() << "files are not wired";
    if (s_->files) Watch("archives", s_->files->Archives());
    if (s_->encryption) Watch("encryptor", s_->encryption->EncryptorLifetime());
    if (!s_->sharing) ADD_FAILURE() << "sharing is not wired";
    if (s_->sharing) Watch("file sharing", s_->sharing->SharedLinks());
    if (s_->sharing) Watch("file sharing tokens", s_->sharing->SharedAccessTokens(), false);
    if (s_->sharing) Watch("attempt guard", s_->sharing->SharedAttemptGuard());
    if (s_->sharing) Watch("pool expire watcher", s_->sharing->ExpireWatcherLifetime());
    if (s_->files) Watch("files", s_->files->Files());
    if (s_->files) Watch("nfs repairer", s_->files->NFSRepairer());
    if (!s_->media) ADD_FAILURE() << "media is not wired";
    if (s_->media) Watch("streaming", s_->media->SharedStreaming());
    if (s_->media) Watch("thumbnails", s_->media->SharedThumbnails());
    if (s_->encryption) Watch("drive locks", s_->encryption->DriveLocks());
    if (s_->encryption) Watch("encryption modes", s_->encryption->SharedModes());
    if (!s_->events) ADD_FAILURE() << "events are not wired";
    if (s_->events) {
      Watch("event center", s_->events->SharedCenter());
      Watch("analytics", s_->events->Analytics());
      Watch("system event service", s_->events->EventService());
      Watch("file activities", s_->events->Journal());
    }
    Watch("client notifications", s_->alarms ? s_->alarms->Notifications() : nullptr);
    Watch("alarm trigger", s_->alarms ? s_->alarms->Trigger() : nullptr);
    Watch("directory", s_->directory);
    if (!s_->http_api) ADD_FAILURE() << "the http api is not wired";
    if (s_->http_api) {
      for (const auto& [name, lifetime] : s_->http_api->Lifetimes()) Watch(name, lifetime);
    }
    if (!s_->uploads) ADD_FAILURE() << "uploads are not wired";
    if (s_->uploads) Watch("upload statuses", s_->uploads->SharedStatuses());
    if (s_->uploads) Watch("upload manager", s_->uploads->CompletionLifetime());
    if (s_->uploads) Watch("uploader", s_->uploads->SharedUploader());
    // The remote-backup group: the tasks and their schedules, the accounts
    // and the credential-injecting clients hold each other.
    if (!s_->remote_backup) ADD_FAILURE() << "remote backup is not wired";
    if (s_->remote_backup) {
      for (const auto& [name, lifetime] : s_->remote_backup->Lifetimes()) Watch(name, lifetime);
    }
  }


  std::vector<std::string> Alive() const {
    std::vector<std::string> out;
    for (const auto& [name, w] : watched_) {
      if (!w.expired()) out.push_back(name + " (held " + std::to_string(w.use_count()) + " times)");
    }
    return out;
  }

  std::vector<std::pair<std::string, std::weak_ptr<const void>>> watched_;
};

// A pool was made, so every pool-ready hook has run and the hooks the
// managers hold of each other are all in place.
TEST_F(ManagerLifetimeWiringTest, TeardownFreesTheManagersAfterAPoolWasReady) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  WatchManagers();
  if (HasFatalFailure()) return;
  RunTeardown();
  EXPECT_EQ(Alive(), std::vector<std::string>{});
}

// A wiring that never saw a pool: the stored hooks alone must not keep the
// managers alive either.
TEST_F(ManagerLifetimeWiringTest, TeardownFreesTheManagersOfAWiringWithoutPools) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  StartServers();
  WatchManagers();
  if (HasFatalFailure()) return;
  RunTeardown();
  EXPECT_EQ(Alive(), std::vector<std::string>{});
}

// On ZFS the storage family also holds the deduplication estimates, which
// follow the shared drives and reach the owner's clients: they go with the
// pools and the storage service once the teardown has run.
class ZfsManagerLifetimeWiringTest : public testing::ZfsWiring<ManagerLifetimeWiringTest> {};

TEST_F(ZfsManagerLifetimeWiringTest, TeardownFreesTheStorageFamily) {
  if (!Ready()) return;
  StartZfs();
  if (HasFatalFailure()) return;
  Watch("deduplication", s_->storage ? s_->storage->Deduplication() : nullptr);
  Watch("pools", s_->storage ? s_->storage->Pools() : nullptr);
  Watch("storage", s_->storage ? s_->storage->Service() : nullptr);
  Watch("shared drives", s_->shared_drives ? s_->shared_drives->SharedManager() : nullptr);
  if (HasFatalFailure()) return;
  RunTeardown();
  EXPECT_EQ(Alive(), std::vector<std::string>{});
}

// With the family cloud storage configured: its clients, the drive backup
// and the backend of "ncs" tasks, which the task manager held, go as well.
class ManagerLifetimeWithCloudStorageWiringTest : public ManagerLifetimeWiringTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    nlohmann::json c = ManagerLifetimeWiringTest::ExtraConfig();
    c["ncs"] = {{"apiBaseUrl", "http://127.0.0.1:11080"},
                {"allowPlainHttp", true},
                {"cacheDir", (dir_ / "ncs-cache").string()},
                {"restoreLogDir", (dir_ / "ncs-restore").string()}};
    return c;
  }
};

TEST_F(ManagerLifetimeWithCloudStorageWiringTest, TeardownFreesTheCloudStorageFamily) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  ASSERT_NE(s_->ncs, nullptr) << "the cloud storage family is not wired";
  ASSERT_NE(s_->ncs->SharedBackup(), nullptr) << "the cloud storage backup is not wired";
  WatchManagers();
  if (HasFatalFailure()) return;
  RunTeardown();
  EXPECT_EQ(Alive(), std::vector<std::string>{});
}

// The recycle manager and the shared drives hold each other through the
// switch's share rewrite and the pool hooks (a pool was ready); the
// encryption engine and the handlers reach it too. None of them keeps it
// after the teardown.
TEST_F(ManagerLifetimeWiringTest, TeardownFreesTheRecycleManager) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  ASSERT_NE(s_->recycle, nullptr);
  Watch("recycle", s_->recycle->SharedManager());
  Watch("shared drives", s_->shared_drives ? s_->shared_drives->SharedManager() : nullptr);
  if (HasFatalFailure()) return;
  RunTeardown();
  EXPECT_EQ(Alive(), std::vector<std::string>{});
}

// The wiring's registrations in the hook lists go with the program even
// when the list's owner outlives it: the share links kept past the teardown
// no longer hold the attempt guard their delete hooks called, nor call it.
TEST_F(ManagerLifetimeWiringTest, TeardownTakesBackTheWiringsHookRegistrations) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  ASSERT_NE(s_->sharing, nullptr);
  std::shared_ptr<sundrel::filesharing::Manager> links = s_->sharing->SharedLinks();
  ASSERT_NE(links, nullptr);
  Watch("attempt guard", s_->sharing->SharedAttemptGuard());
  Watch("file sharing tokens", s_->sharing->SharedAccessTokens(), false);
  if (HasFatalFailure()) return;
  RunTeardown();
  EXPECT_EQ(Alive(), std::vector<std::string>{});
}

// The HTTP API family's subscription in the console core's user changes,
// whose list lives as long as the application, goes with the family: the
// changes no longer reach the owner names it handed on, nor hold them.
TEST_F(ManagerLifetimeWiringTest, TheHTTPAPIFamilyTakesBackItsUserChangeSubscription) {
  if (!Ready()) return;
  int reads = 0;
  auto names = std::make_shared<sundrel::userservice::userview::UserView>(sundrel::userservice::userview::Options{
      .names =
          [&reads] {
            ++reads;
            return sundrel::model::OwnerMap{};
          },
      .account = [](const std::string& uid) { return uid; },
      .ttl = std::chrono::hours(1)});
  const std::weak_ptr<const void> lifetime = names;
  s_->http_api = std::make_unique<HTTPAPIFamily>();
  s_->http_api->FollowUserChanges(app_->Events(), names);
  const auto changes = app_->Events().Subject(orvane::event::kUserChanged);
  ASSERT_NE(changes, nullptr);

  names->Names();
  changes->NotifyAll();
  names->Names();
  EXPECT_EQ(reads, 2) << "a user change did not reach the owner names";

  s_->http_api.reset();
  changes->NotifyAll();
  names->Names();
  EXPECT_EQ(reads, 2) << "a user change reached the owner names after the family went";
  names.reset();
  EXPECT_TRUE(lifetime.expired()) << "the user changes still hold the owner names";
}

// The shared drives' hooks in the pools' lists, which outlive the family, go
// with it: the pools hold none of what they reach once the family is gone,
// even while its manager is still held elsewhere.
TEST_F(ManagerLifetimeWiringTest, TheSharedDrivesFamilyTakesBackItsPoolHooks) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  const auto pools = s_->storage ? s_->storage->Pools() : nullptr;
  ASSERT_NE(pools, nullptr);
  Steps pre_setup;
  Steps post_setup;
  auto family = std::make_unique<SharedDrivesFamily>(*app_,
                                                     SharedDrivesFamily::Peers{.zdc = s_->zdc.get(),
                                                                               .pools = pools,
                                                                               .groups = s_->group_lookups.get(),
                                                                               .late_groups = s_->late_groups,
                                                                               .console = s_->console},
                                                     post_setup);
  auto held = std::make_shared<int>(0);
  family->FollowPools(*app_,
                      {.pools = *pools,
                       .personal_drive_consistency = [held](const std::string&, bool) {},
                       .delete_links = [held](const std::vector<std::string>&) {}},
                      pre_setup);
  ASSERT_EQ(held.use_count(), 3) << "the pools do not hold the shared drives' hooks";
  const auto drives = family->SharedManager();
  family.reset();
  EXPECT_EQ(held.use_count(), 1) << "the pools still hold the shared drives' hooks after the family went";
}

namespace multipool = sundrel::storage::multipool;

// Every hook list of the pool manager lets go of its functions at Stop, also
// for a manager that never started.
TEST(PoolManagerHooksTest, StopDropsEveryHookList) {
  sundrel::client::Client zdc("");  // never dialled: no hook runs
  const sundrel::zdpath::ServicePaths paths;
  multipool::Manager pools(vask::logger::Logger(), zdc, paths);
  auto held = std::make_shared<int>(0);
  // The handles live on: Stop releases the hooks all the same.
  vask::observer::hooks::Handle hooks;
  hooks.Adopt(pools.AddPreProvisionCallback([held](const multipool::Context&, const multipool::ProvisionDetail&) {}));
  hooks.Adopt(pools.AddOnProvisioningCallback([held](const multipool::Context&, const multipool::ProvisionDetail&) {}));
  hooks.Adopt(pools.AddPostProvisionCallback([held](const multipool::Context&, const multipool::ProvisionDetail&) {}));
  hooks.Adopt(pools.AddOnStoragePoolReadyCallback(
      [held](const multipool::Context&, const multipool::StoragePoolReadyData&) {}));
  hooks.Adopt(pools.AddOnStoragePoolNotReadyCallback(
      [held](const multipool::Context&, const multipool::StoragePoolNotReadyData&) {}));
  hooks.Adopt(pools.AddOnStoragePoolRemovedCallback(
      [held](const multipool::Context&, const multipool::StoragePoolNotReadyData&) {}));
  hooks.Adopt(pools.AddOnStoragePoolCreatedCallback(
      [held](const multipool::Context&, const multipool::StoragePoolCreatedData&) {}));
  hooks.Adopt(pools.AddOnProvisionStateUpdatedCallback(
      [held](const multipool::Context&, const multipool::ProvisionStateUpdateData&) {}));
  ASSERT_EQ(held.use_count(), 9);
  pools.Stop();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(RecycleManagerHooksTest, StopDropsThePostSetFunctions) {
  sundrel::zdpath::ServicePaths paths;
  sundrel::recycle::Manager recycle(vask::logger::Logger(), nullptr, paths, nullptr, nullptr, nullptr);
  auto held = std::make_shared<int>(0);
  auto hooks = recycle.AddPostSetSharedDriveFns({[held](vask::database::Executor&, const sundrel::model::SharedDrive&) {}});
  ASSERT_EQ(held.use_count(), 2);
  recycle.Stop();
  EXPECT_EQ(held.use_count(), 1);
}

// The task list of a storage service outlives none of its tasks: going, it
// waits for the running ones.
TEST(BackgroundTasksTest, GoingWaitsForTheRunningTasks) {
  using namespace std::chrono_literals;
  auto tasks = std::make_unique<sundrel::storage::BackgroundTasks>();
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  tasks->Go(vask::logger::Logger(), [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ended = true;
  });
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  tasks.reset();
  const bool ended_first = ended.load();
  releaser.join();
  EXPECT_TRUE(ended_first) << "the task list went while its task still ran";
  while (!ended.load()) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace sundrel::cmd
