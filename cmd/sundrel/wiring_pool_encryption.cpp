// The encryption family's storage pool encryption manager
// (encryption_family.h): built over the section "encryption" once the
// engine, the drive encryption tasks and the pool hooks of the drives exist,
// so that its pool hooks run after theirs; its shutdown step saves the
// unlocked-pool cache when "cache.enable" is on.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/streaming/manager.h"
#include "internal/thumbnail/manager.h"
#include "internal/access/lookups.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/storage/manager.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/task/manager.h"
#include "internal/notification/manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "pkg/osext/osext.h"
#include "internal/nlpgo/client.h"
#include "pkg/sealedbox/sealedbox.h"
#include "vask/errors/error.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {

namespace {

namespace enc = sundrel::encryption;
namespace multipool = sundrel::storage::multipool;

// The persisted cache's values are sealed under a key of their own, kept
// beside the store's folder (outside every pool) and made at first start.
std::string CacheBoxKeyFile(const std::string& kvstore_dir) {
  // Trailing slashes go first: "/srv/kv//" gives "/srv/kv.key", while a plain append would put
  // ".key" inside the store's own folder. The loop keeps at least one character, so "/" is still
  // there to be refused below.
  std::string dir = kvstore_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Never beside whatever folder the program was started in.
  if (dir.empty() || dir.front() != '/' || dir == "/") {
    // StartPoolEncryption catches this and logs it, so a relative or empty folder leaves the
    // program running without the pool encryption manager.
    throw vask::errors::Invalid("encryption kvstore.dir must be an absolute folder: \"" + kvstore_dir + "\"");
  }
  const std::string path = dir + ".key";
  std::error_code ec;
  // An existing key is kept, because values sealed under it could not be opened with a new one.
  if (!std::filesystem::exists(path, ec)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Mode 0600 lets only the program's own user read the key. The atomic write means that a crash
    // can't leave half a key behind for the next start to pick up.
    sundrel::osext::AtomicWriteFile(path, sundrel::sealedbox::Box::GenerateKeyText(), 0600);
  }
  return path;
}

// The pool encryption's client notifications through the notification
// manager's constructors.
class PoolNotices final : public enc::storage::PoolNotifier {
 public:
  // Shares ownership, so the notification manager lives at least as long as this notifier. Each
  // method below builds a notification with the manager and sends its events to the clients
  // through the same manager.
  explicit PoolNotices(std::shared_ptr<sundrel::notification::Manager> m) : m_(std::move(m)) {}
  void KeyUpdated(const sundrel::model::Uuid& user, const std::string& pool, bool ok) override {
    m_->NotifyClients(m_->NewEncryptionKeyUpdateNotification(user, pool, ok)->Events());
  }
  void AllResourcesDecrypted(const sundrel::model::Uuid& user, const std::string& pool, bool ok) override {
    m_->NotifyClients(m_->NewAllResourcesDecryptionNotification(user, pool, ok)->Events());
  }
  void EncryptionCompleted(const sundrel::model::Uuid& user, const std::string& pool, const std::string& action,
                           int succeeded, int failed) override {
    m_->NotifyClients(m_->NewEncryptionCompletedNotification(user, pool, action, succeeded, failed)->Events());
  }
  void UnlockProgress(const std::string& pool, std::int64_t total, std::int64_t unlocked) override {
    m_->NotifyClients(m_->NewAllEncryptedDrivesUnlockingNotification(pool, total, unlocked)->Events());
  }
  void UnlockCompleted(const std::string& pool, bool ok) override {
    // Success and failure are two different notifications here, while the other methods with an ok
    // flag pass it into a single one.
    m_->NotifyClients((ok ? m_->NewAllEncryptedDrivesUnlockedNotification(pool)
                          : m_->NewAllEncryptedDrivesUnlockFailedNotification(pool))
                          ->Events());
  }
  void PoolLocked(const std::string& pool) override {
    m_->NotifyClients(m_->NewStoragePoolLockedNotification(pool)->Events());
  }

 private:
  std::shared_ptr<sundrel::notification::Manager> m_;
};

// A batch of the drive encryption tasks as the pool manager takes it; the
// conversion runs in the thread that waits for it.
std::future<enc::storage::DriveBatchResult> Batch(std::future<enc::task::Result> f) {
  // Deferred means that no thread is started: the lambda runs inside the first get or wait on the
  // returned future. A timed wait on it reports deferred and never ready, so callers have to use
  // get or wait. An exception stored in the task's future comes out of that get. The lambda is
  // mutable because it owns the future and get changes it.
  return std::async(std::launch::deferred, [f = std::move(f)]() mutable {
    auto r = f.get();
    return enc::storage::DriveBatchResult{std::move(r.succeeded_drives), std::move(r.failed_drives)};
  });
}

// The drive rows, the drive tasks, readable drive names and drive quotas.
}  // namespace

// Fills the slots of d that need the status rows, the tasks, the database and the console client.
// A slot is set only when its peer exists and otherwise keeps its default, so the manager can tell
// what is available. The callbacks capture copies of what they use and not this family.
// StartPoolEncryption calls this before it moves d into the manager.
void EncryptionFamily::WirePasswordOperations(orvane::application::Application& app, const LatePeers& peers,
                                              enc::storage::Deps& d) const {
  // Without a notification manager the notifier stays unset, and no client is told of the pool's
  // progress.
  if (auto notifications = peers.notifications) d.notifier = std::make_shared<PoolNotices>(notifications);
  if (auto rows = statuses_) {
    d.has_protected_drives = [rows](const std::string& id) { return rows->HasProtectedDrives(id); };
    d.has_unencrypted_with_err_drives = [rows](const std::string& id) { return rows->HasUnencryptedWithErrDrives(id); };
    d.clear_all_drive_errors = [rows] { rows->UpdateAllDrives(enc::drive::kUpdateOpClearErr); };
  }
  // Without the engine these stay as they are; with it the manager sends
  // its batches, these too, through the hooked ones (WireDriveOperations).
  if (auto tasks = tasks_) {
    d.decrypt_all_drives = [tasks](const std::string& pool, const std::string& password) {
      // The call gives back two things: a future for the outcome and the ids of the drives it
      // affects. The ids are handed on right away, so the caller knows which drives are involved
      // before the batch has finished.
      auto [result, affected] = tasks->DecryptAllDrives(pool, password);
      enc::storage::PoolDecryption out;
      out.result = Batch(std::move(result));
      out.storage_profile_ids = std::move(affected.storage_profile_ids);
      out.shared_drive_ids = std::move(affected.shared_drive_ids);
      return out;
    };
    d.encrypt_drives = [tasks](const std::string& pool, const std::string& password,
                               const std::vector<sundrel::model::Uuid>& profiles,
                               const std::vector<sundrel::model::Uuid>& shared) {
      // Personal drives are named by their storage profile ids and shared drives by their own, in
      // this order throughout the batch callbacks. Both lists have the same type, so the compiler
      // would not notice a swap.
      return Batch(tasks->EncryptDrives(pool, password, profiles, shared));
    };
  }
  if (auto db = app.RawDB()) {
    // Goes from the profile to the user who applies it, and from that user to the name in the
    // directory. The database and the directory are both needed.
    d.personal_drive_owner_name = [db, dir = peers.directory](const sundrel::model::Uuid& profile) {
      // The directory is checked on use and not at wiring, so the slot is set even without one and
      // the caller gets an Unavailable error in place of an empty name.
      if (!dir) throw vask::errors::Unavailable("identity directory not set up");
      return dir->GetUser(sundrel::access::GetUserIDByStorageProfileID(*db, profile).String()).Name();
    };
    d.storage_profile_name = [db](const sundrel::model::Uuid& profile) {
      return sundrel::access::GetStorageProfileByID(*db, profile).name;
    };
  }
  if (peers.zdc) {
    d.drive_usage = [zdc = peers.zdc](const std::string& path) -> std::int64_t {
      const auto quota = zdc->DriveQuotaGet(path, true);
      // A path without a quota record counts as 0 bytes used and is not an error.
      return quota ? quota->usage : 0;
    };
  }
}

// The drive batches, pool and drive locks, migration start and overview.
void EncryptionFamily::WireDriveOperations(const LatePeers& peers, enc::storage::Deps& d) const {
  d.encryptor = encryptor_;
  if (auto tasks = tasks_) {
    // Same batch as encrypt_drives, with the caller's hook added as a task option. The hook is
    // taken by value and moved on, so each batch has the one given for it.
    d.encrypt_drives_hooked = [tasks](const std::string& pool, const std::string& password,
                                      const std::vector<sundrel::model::Uuid>& profiles,
                                      const std::vector<sundrel::model::Uuid>& shared,
                                      std::shared_ptr<enc::task::Hook> hook) {
      return Batch(tasks->EncryptDrives(pool, password, profiles, shared, {enc::task::WithHook(std::move(hook))}));
    };
    d.decrypt_drives_hooked = [tasks](const std::string& pool, const std::string& password,
                                      const std::vector<sundrel::model::Uuid>& profiles,
                                      const std::vector<sundrel::model::Uuid>& shared,
                                      std::shared_ptr<enc::task::Hook> hook) {
      return Batch(tasks->DecryptDrives(pool, password, profiles, shared, {enc::task::WithHook(std::move(hook))}));
    };
    d.decrypt_all_drives_hooked = [tasks](const std::string& pool, const std::string& password,
                                          std::shared_ptr<enc::task::Hook> hook) {
      // As in the variant without a hook, the affected ids are returned at once and only the
      // result is awaited.
      auto [result, affected] = tasks->DecryptAllDrives(pool, password, {enc::task::WithHook(std::move(hook))});
      enc::storage::PoolDecryption out;
      out.result = Batch(std::move(result));
      out.storage_profile_ids = std::move(affected.storage_profile_ids);
      out.shared_drive_ids = std::move(affected.shared_drive_ids);
      return out;
    };
    d.err_list_path = [tasks](const std::string& pool, const sundrel::model::Uuid& id) {
      return tasks->GetDriveEncryptionErrListPath(pool, id);
    };
  }
  if (auto rows = statuses_) {
    d.clear_drive_errors = [rows](const std::vector<sundrel::model::Uuid>& profiles,
                                  const std::vector<sundrel::model::Uuid>& shared) {
      rows->UpdateDrives(profiles, shared, enc::drive::kUpdateOpClearErr);
    };
    // Personal records come first in the pair and shared ones second. Each call reads the rows
    // anew, so the caller gets its own snapshot of them.
    d.drive_encryption_records = [rows] {
      auto all = rows->GetDriveEncryptions();
      return std::make_pair(std::move(all.personal), std::move(all.shared));
    };
  }
  if (auto users = peers.users) {
    // flush selects one of the two usage options, never both; the snapshot option is requested
    // either way.
    d.personal_drives = [users](bool flush) {
      return users->GetPersonalDrives({flush ? sundrel::userservice::WithUsageFlush() : sundrel::userservice::WithUsage(),
                                       sundrel::userservice::WithSnapshot()});
    };
    d.disable_personal_samba = [users](const std::string& name) { users->DisableSambaConnection(name); };
    d.enable_personal_samba = [users](const std::string& name) { users->EnableSambaConnection(name); };
  }
  if (auto drives = peers.shared_drives) {
    // Works like personal_drives, but also asks for the NFS isolation of each drive, which has no
    // counterpart in the personal listing.
    d.shared_drives = [drives](bool flush) {
      return drives->GetSharedDrives({flush ? sundrel::shareddrive::WithUsageFlush() : sundrel::shareddrive::WithUsage(),
                                      sundrel::shareddrive::WithSnapshot(), sundrel::shareddrive::WithNFSIsolated(true)});
    };
    d.disable_shared_samba = [drives](const std::string& name) { drives->DisableSambaConnection(name); };
    d.enable_shared_samba = [drives](const std::string& name) { drives->EnableSambaConnection(name); };
    // NFS gets a disable slot only, whereas Samba has a pair to turn the connection off and on
    // again.
    d.disable_shared_nfs = [drives](const std::string& name) { drives->DisableNFSConnection(name); };
  }
  if (auto dir = peers.directory) {
    d.directory_user = [dir](const std::string& id) -> std::optional<sundrel::model::NosUser> {
      try {
        return dir->GetUser(id);
      } catch (const std::exception& e) {
        // Only a user the directory doesn't know becomes nullopt. Other errors are thrown on, so a
        // directory that is down is not mistaken for a deleted user.
        if (vask::errors::KindOf(e) == vask::errors::Kind::kNotFound) return std::nullopt;
        throw;
      }
    };
  }
  if (auto thumbs = peers.thumbnails) {
    // Cancels the drive's running work and locks out new work in one call. The lock stays until
    // release_thumbnails is called for the same drive, so each hold needs its release, on failure
    // paths too.
    d.hold_thumbnails = [thumbs](const sundrel::zdpath::DrivePath& dp, const std::string& reason) {
      thumbs->CancelAndLockProcessingByDrive(dp, reason);
    };
    d.release_thumbnails = [thumbs](const sundrel::zdpath::DrivePath& dp) { thumbs->UnlockProcessingByDrive(dp); };
  }
  if (auto streaming = peers.streaming) {
    // The same hold and release pair as for the thumbnails, kept as slots of its own because
    // either peer may be missing.
    d.hold_streaming = [streaming](const sundrel::zdpath::DrivePath& dp, const std::string& reason) {
      streaming->CancelAndLockProcessingByDrive(dp, reason);
    };
    d.release_streaming = [streaming](const sundrel::zdpath::DrivePath& dp) {
      streaming->UnlockProcessingByDrive(dp);
    };
  }
  // One peer fills both slots. It is assigned without a check, so a missing one arrives as null.
  d.snapshot_controllers = peers.snapshots;
  d.snapshot_settings = peers.snapshots;
  if (auto m = migrator_) {
    // The context is accepted to fit the slot but not passed on, so cancelling it doesn't reach
    // the migrator through this call.
    d.migrate_all_drives = [m](const vask::ctx::Context&, const std::string& pool, const std::string& password) {
      m->MigrateAllDrives(pool, password);
    };
    d.migrate_snapshot = [m](const std::string& password, const sundrel::model::drivepath::PathHelper& snapshot) {
      m->MigrateSnapshot(password, snapshot);
    };
  }
}

namespace {

// The manager as the shared-drive creation and edit use it.
class SharedDrivePoolEncryption final : public sundrel::api::shareddrivemgmt::PoolEncryption {
 public:
  // Co-owns the manager, so a handler that still holds this adapter keeps the manager alive after
  // the family has let go of it. The methods only forward.
  explicit SharedDrivePoolEncryption(std::shared_ptr<enc::storage::Manager> m) : m_(std::move(m)) {}
  void VerifyAuth(const std::string& pool_id, const std::string& token) override { m_->VerifyAuth(pool_id, token); }
  void EncryptDrives(const vask::ctx::Context& ctx, const sundrel::model::NosUser& admin, const std::string& pool_id,
                     const std::vector<sundrel::model::Uuid>& personal,
                     const std::vector<sundrel::model::Uuid>& shared) override {
    m_->EncryptDrives(ctx, admin, pool_id, personal, shared);
  }
  void DecryptDrives(const vask::ctx::Context& ctx, const sundrel::model::NosUser& admin, const std::string& pool_id,
                     const std::vector<sundrel::model::Uuid>& personal,
                     const std::vector<sundrel::model::Uuid>& shared) override {
    m_->DecryptDrives(ctx, admin, pool_id, personal, shared);
  }

 private:
  std::shared_ptr<enc::storage::Manager> m_;
};

// The manager as the drive-files and snapshot-resource handlers use it.
class DriveFilesUnlocker final : public sundrel::api::drivefiles::DriveUnlocker {
 public:
  explicit DriveFilesUnlocker(std::shared_ptr<enc::storage::Manager> m) : m_(std::move(m)) {}
  // The drive is passed by non-const reference straight through to the manager, so a change made
  // there is seen by the handler.
  void CheckAndUnlockDriveV2(sundrel::zdpath::DrivePath& drive) override { m_->CheckAndUnlockDriveV2(drive); }

 private:
  std::shared_ptr<enc::storage::Manager> m_;
};

}  // namespace

std::shared_ptr<sundrel::api::shareddrivemgmt::PoolEncryption> EncryptionFamily::PoolEncryptionForSharedDrives()
    const {
  // Null until StartPoolEncryption has succeeded, and for good if it failed. Callers therefore ask
  // after that step and must handle null.
  if (!pool_encryption_) return nullptr;
  return std::make_shared<SharedDrivePoolEncryption>(pool_encryption_);
}

std::shared_ptr<sundrel::api::drivefiles::DriveUnlocker> EncryptionFamily::UnlockerForDriveFiles() const {
  // The same condition as for the shared drives: without a running manager the handlers get no
  // unlocker.
  if (!pool_encryption_) return nullptr;
  return std::make_shared<DriveFilesUnlocker>(pool_encryption_);
}

// Runs in two parts. The first gathers the dependencies and builds the manager; an error there is
// logged and ends the method with nothing registered. The second initializes the manager,
// publishes it in pool_encryption_ and only then connects the hooks of pools, users and shared
// drives, the shutdown step and the nightly job. Errors in the second part are not caught here.
void EncryptionFamily::StartPoolEncryption(orvane::application::Application& app, const LatePeers& peers,
                                           Teardowns& teardowns) {
  auto logger = app.Logger("encryption");
  std::shared_ptr<enc::storage::Manager> mgr;
  try {
    // Read inside the try, so a faulty "encryption" section costs the program this manager and not
    // its start.
    const auto section = Section(app, "encryption");
    const enc::storage::Settings settings = enc::storage::ParseSettings(section.Raw());
    enc::storage::Deps d;
    d.logger = logger;
    // The lambda reads mac from the core's snapshot whenever it is called, not once at wiring. It
    // holds a plain pointer to the application's core, so the application has to outlive the
    // manager.
    d.kv_box = std::make_shared<sundrel::sealedbox::Box>(CacheBoxKeyFile(settings.kvstore_dir),
                                                         [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().mac; });
    d.pool_provisioned = [pools = peers.pools](const std::string& id) {
      // Without a pool manager no pool counts as provisioned. The question gets a plain false,
      // while get_storage_pool below throws, since it has no pool to return.
      return pools && pools->GetProvisionState(id) == multipool::kProvisioned;
    };
    d.get_storage_pool = [pools = peers.pools](const std::string& id) -> sundrel::storage::Pool {
      if (!pools) throw vask::errors::Unavailable("storage pool manager is not available");
      return pools->GetStoragePool(id);
    };
    d.events = peers.event_center;
    if (encryptor_) {
      // Captures a raw pointer, so the encryptor has to live for as long as the manager may call
      // this. The same goes for the migrator below.
      d.lock_pool_drives = [e = encryptor_.get()](const std::string& id) {
        e->Lock({enc::system::WithLockStoragePoolDrives(id)});
      };
    }
    // Whether a pool's drives are all out of the older mount mode: a pool
    // with a password stays unlocked at ready only then.
    if (migrator_) {
      d.is_migration_completed = [m = migrator_.get()](const std::string& id) { return m->IsMigrationCompleted(id); };
    }
    WirePasswordOperations(app, peers, d);
    WireDriveOperations(peers, d);
    // Passed by address, so the family's service_paths_ must stay in place while the manager uses
    // it.
    d.service_paths = &service_paths_;
    // Moves d away, so each slot has to be filled before this line.
    mgr = enc::storage::New(settings, std::move(d));
  } catch (const std::exception& e) {
    logger.Errorf("failed to initialize storage encryption manager: {}", e.what());
    // pool_encryption_ stays unset, so both adapter getters return null, and no hook, shutdown
    // step or nightly job is registered.
    return;
  }
  // Comes before the hooks are registered, so no pool event reaches a manager that is not yet
  // initialized.
  mgr->Init();
  // The Microsoft 365 backup hands its handler over once it exists.
  mgr->SetM365EncryptionHandler(nullptr);
  // From here on the getters for the shared drives and the drive files return working adapters.
  pool_encryption_ = mgr;

  if (peers.pools) {
    // The manager's handler is fetched once, here, and the wrapper only forwards to it. The
    // registration is handed to pool_hooks_, like the two that follow.
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolReadyCallback(
        [fn = mgr->OnStoragePoolReady()](const multipool::Context& ctx, const multipool::StoragePoolReadyData& d) {
          fn(ctx, d);
        }));
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolNotReadyCallback(
        [fn = mgr->OnStoragePoolNotReady()](const multipool::Context& ctx, const multipool::StoragePoolNotReadyData& d) {
          fn(ctx, d);
        }));
    // After the removal of the pool's shared and personal drives, registered
    // by their families before this one.
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolRemovedCallback(
        [fn = mgr->OnStoragePoolRemoved()](const multipool::Context& ctx, const multipool::StoragePoolNotReadyData& d) {
          fn(ctx, d);
        }));
  }
  // The user hook, the shutdown step and the nightly job hold only this weak pointer, so none of
  // them keeps the manager alive. Each locks it for the length of one call and does nothing once
  // the manager is gone.
  std::weak_ptr<enc::storage::Manager> weak = mgr;
  if (peers.users) {
    user_hooks_.Adopt(peers.users->AddPostPersonalDriveDeleteFns(
        [weak](const std::string& user, const sundrel::model::Policy& policy, bool system_trash,
               const std::exception* err) {
          // The error pointer is handed on unexamined, so this wrapper also forwards deletions
          // that report an error; telling them apart is left to the manager.
          if (auto m = weak.lock()) m->OnPersonalDriveRemoved()(user, policy, system_trash, err);
        }));
  }
  // A deleted shared drive may have been the pool's last encrypted one.
  if (peers.shared_drives) {
    mgr->OnSharedDriveDeleted(DriveChanges(*peers.shared_drives));
  }
  // Nothing to store once the family is gone (the manager is).
  teardowns.Add("storing unlocked storage pools...", [weak] {
    if (auto m = weak.lock()) m->OnShutdown();
  });
  // The migrator's nightly job starts the migration of every unlocked pool.
  if (migrator_) {
    // The strong pointer taken inside keeps the manager alive until StartDriveMigration returns,
    // even if the family lets go of it in the meantime.
    migrator_->SetupCronjobFn([weak] {
      auto mgr = weak.lock();
      if (!mgr) return;
      mgr->StartDriveMigration();
    });
  }
}

}  // namespace sundrel::cmd
