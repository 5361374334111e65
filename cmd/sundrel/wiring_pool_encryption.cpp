// The storage pool encryption manager of the start-up: built over the section
// "encryption" once the engine, the drive encryption tasks and the pool
// hooks of the drives exist, so that its pool hooks run after theirs; its
// shutdown step saves the unlocked-pool cache when "cache.enable" is on.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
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
#include "pkg/osext/osext.h"
#include "pkg/nlpgo/client.h"
#include "pkg/sealedbox/sealedbox.h"
#include "vask/errors/error.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

namespace {

namespace enc = sundrel::encryption;
namespace multipool = sundrel::storage::multipool;

// The persisted cache's values are sealed under a key of their own, kept
// beside the store's folder (outside every pool) and made at first start.
std::string CacheBoxKeyFile(const std::string& kvstore_dir) {
  std::string dir = kvstore_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Never beside whatever folder the program was started in.
  if (dir.empty() || dir.front() != '/' || dir == "/") {
    throw vask::errors::Invalid("encryption kvstore.dir must be an absolute folder: \"" + kvstore_dir + "\"");
  }
  const std::string path = dir + ".key";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    sundrel::osext::AtomicWriteFile(path, sundrel::sealedbox::Box::GenerateKeyText(), 0600);
  }
  return path;
}

// The pool encryption's client notifications through the notification
// manager's constructors.
class PoolNotices final : public enc::storage::PoolNotifier {
 public:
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
  return std::async(std::launch::deferred, [f = std::move(f)]() mutable {
    auto r = f.get();
    return enc::storage::DriveBatchResult{std::move(r.succeeded_drives), std::move(r.failed_drives)};
  });
}

// The drive rows, the drive tasks, readable drive names and drive quotas.
void WirePasswordOperations(orvane::application::Application& app, Sundrel& s, enc::storage::Deps& d) {
  if (auto notifications = ClientNotifications(s)) d.notifier = std::make_shared<PoolNotices>(notifications);
  if (auto rows = s.drive_encryptions) {
    d.has_protected_drives = [rows](const std::string& id) { return rows->HasProtectedDrives(id); };
    d.has_unencrypted_with_err_drives = [rows](const std::string& id) { return rows->HasUnencryptedWithErrDrives(id); };
    d.clear_all_drive_errors = [rows] { rows->UpdateAllDrives(enc::drive::kUpdateOpClearErr); };
  }
  // The drive hooks (sharing off, snapshots, media generation) join these
  // batches once the pool's drive batches exist.
  if (auto tasks = s.drive_encryption_tasks) {
    d.decrypt_all_drives = [tasks](const std::string& pool, const std::string& password) {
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
      return Batch(tasks->EncryptDrives(pool, password, profiles, shared));
    };
  }
  if (auto db = app.RawDB()) {
    d.personal_drive_owner_name = [db, dir = s.directory](const sundrel::model::Uuid& profile) {
      if (!dir) throw vask::errors::Unavailable("identity directory not set up");
      return dir->GetUser(sundrel::access::GetUserIDByStorageProfileID(*db, profile).String()).Name();
    };
    d.storage_profile_name = [db](const sundrel::model::Uuid& profile) {
      return sundrel::access::GetStorageProfileByID(*db, profile).name;
    };
  }
  if (s.zdc) {
    d.drive_usage = [zdc = s.zdc.get()](const std::string& path) -> std::int64_t {
      const auto quota = zdc->DriveQuotaGet(path, true);
      return quota ? quota->usage : 0;
    };
  }
}

}  // namespace

void WirePoolEncryption(orvane::application::Application& app, Sundrel& s) {
  auto logger = app.Logger("encryption");
  std::shared_ptr<enc::storage::Manager> mgr;
  try {
    const auto section = Section(app, "encryption");
    const enc::storage::Settings settings = enc::storage::ParseSettings(section.Raw());
    enc::storage::Deps d;
    d.logger = logger;
    d.kv_box = std::make_shared<sundrel::sealedbox::Box>(CacheBoxKeyFile(settings.kvstore_dir),
                                                         [&app] { return app.NCore().SysInfoSnapshot().mac; });
    d.pool_provisioned = [pools = s.pools](const std::string& id) {
      return pools && pools->GetProvisionState(id) == multipool::kProvisioned;
    };
    d.get_storage_pool = [pools = s.pools](const std::string& id) -> sundrel::storage::Pool {
      return pools->GetStoragePool(id);
    };
    d.events = s.event_center;
    if (s.encryptor) {
      d.lock_pool_drives = [e = s.encryptor](const std::string& id) {
        e->Lock({enc::system::WithLockStoragePoolDrives(id)});
      };
    }
    // Whether a pool's drives are all out of the older mount mode: a pool
    // with a password stays unlocked at ready only then.
    if (s.encryption_migrator) {
      d.is_migration_completed = [m = s.encryption_migrator](const std::string& id) {
        return m->IsMigrationCompleted(id);
      };
    }
    WirePasswordOperations(app, s, d);
    mgr = enc::storage::New(settings, std::move(d));
  } catch (const std::exception& e) {
    logger.Errorf("failed to initialize storage encryption manager: {}", e.what());
    return;
  }
  mgr->Init();
  // The Microsoft 365 backup hands its handler over once it exists.
  mgr->SetM365EncryptionHandler(nullptr);
  s.pool_encryption = mgr;

  s.pools->AddOnStoragePoolReadyCallback(
      [mgr, fn = mgr->OnStoragePoolReady()](const multipool::Context& ctx, const multipool::StoragePoolReadyData& d) {
        fn(ctx, d);
      });
  s.pools->AddOnStoragePoolNotReadyCallback(
      [mgr, fn = mgr->OnStoragePoolNotReady()](const multipool::Context& ctx,
                                               const multipool::StoragePoolNotReadyData& d) { fn(ctx, d); });
  // After the removal of the pool's shared and personal drives, registered
  // by their families before this one.
  s.pools->AddOnStoragePoolRemovedCallback(
      [mgr, fn = mgr->OnStoragePoolRemoved()](const multipool::Context& ctx,
                                              const multipool::StoragePoolNotReadyData& d) { fn(ctx, d); });
  if (s.users) {
    s.users->AddPostPersonalDriveDeleteFns(
        [mgr, fn = mgr->OnPersonalDriveRemoved()](const std::string& user, const sundrel::model::Policy& policy,
                                                  bool system_trash, const std::exception* err) {
          fn(user, policy, system_trash, err);
        });
  }
  // A deleted shared drive may have been the pool's last encrypted one.
  if (s.shared_drives) mgr->OnSharedDriveDeleted(s.shared_drives->OnChanged());
  s.teardowns.Add("storing unlocked storage pools...", [mgr] { mgr->OnShutdown(); });
}

}  // namespace sundrel::cmd
