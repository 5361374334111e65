// The encryption family's engine hooks (encryption_family.h) with their
// owners: the pools' ready list, the user service's post-delete,
// post-transfer and post-update lists, the shared-drive change subject, the
// snapshot resource cleaner, the subvolume cleaner's resource release and
// the download archives' system folder, for the engine of either storage
// type (the SMB recycle bins' migration after an unlock is the recycle
// wiring's).
// Before them, on every storage type with an engine, the drive encryption
// task manager with its pool-ready function, the post-success functions of
// the shared drives, the user shares and the shadow users, and its reset
// after a restore.
#include <any>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/archive/encryptor.h"
#include "internal/archive/manager.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/consolebackup/service.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/task/manager.h"
#include "internal/notification/manager.h"
#include "internal/shadowuser/manager.h"
#include "internal/shareddriveevent/event.h"
#include "internal/shareddrive/manager.h"
#include "internal/usershare/manager.h"
#include "orvane/internal/application/application.h"
#include "internal/nlpgo/client.h"
#include "internal/model/policy.h"
#include "internal/model/user.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/storage/multipool/manager.h"
#include "internal/subvol/cleaner.h"
#include "internal/userservice/service.h"
#include "vask/errors/error.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::cmd {

namespace {

// The engine as the download archives' system-folder encryptor. The
// archives outlive the family: once the engine is gone, it refuses.
class EngineSystemDirs final : public sundrel::archive::SystemDirEncryptor {
 public:
  explicit EngineSystemDirs(std::weak_ptr<sundrel::encryption::system::Encryptor> engine)
      : engine_(std::move(engine)) {}
  void EnsureEncryptedSystemDir(const std::string& password, const std::string& encrypted_dir,
                                const std::string& mount_point) override {
    Engine()->EnsureEncryptedSystemDir(password, encrypted_dir, mount_point);
  }
  void LockEncryptedSystemDir(const std::string& mount_point) override { Engine()->LockEncryptedSystemDir(mount_point); }

 private:
  std::shared_ptr<sundrel::encryption::system::Encryptor> Engine() const {
    auto engine = engine_.lock();
    if (!engine) throw vask::errors::Unavailable("encryption engine is gone");
    return engine;
  }

  std::weak_ptr<sundrel::encryption::system::Encryptor> engine_;
};

// The drive tasks' client notifications: the shared-drive family for a
// shared drive, the personal-drive family otherwise.
class DriveTaskNotifications final : public sundrel::encryption::task::Notifier {
 public:
  explicit DriveTaskNotifications(std::shared_ptr<sundrel::notification::Manager> m) : m_(std::move(m)) {}
  void Started(const sundrel::model::drivepath::PathHelper& ph, const sundrel::model::Uuid& id, std::string_view action,
               std::chrono::seconds estimate) override {
    auto n = ph.IsSharedDrive() ? m_->NewSDEncryptionStartedNotification(id, std::string(action), estimate)
                                : m_->NewPDEncryptionStartedNotification(id, std::string(action), estimate);
    m_->NotifyClients(n->Events());
  }
  void Progress(const sundrel::model::drivepath::PathHelper& ph, const sundrel::model::Uuid& id, std::string_view action,
                double progress, std::chrono::seconds eta) override {
    auto n = ph.IsSharedDrive() ? m_->NewSDEncryptionProgressNotification(id, std::string(action), progress, eta)
                                : m_->NewPDEncryptionProgressNotification(id, std::string(action), progress, eta);
    m_->NotifyClients(n->Events());
  }
  void Finished(const sundrel::model::drivepath::PathHelper& ph, const sundrel::model::Uuid& id, std::string_view action,
                const std::string& code, const sundrel::model::JSONMap& metadata) override {
    nlohmann::json meta = nlohmann::json::parse(metadata.ToJSON(), nullptr, false);
    if (meta.is_discarded()) meta = nullptr;
    auto n = ph.IsSharedDrive() ? m_->NewSDEncryptionFinishedNotification(id, std::string(action), code, meta)
                                : m_->NewPDEncryptionFinishedNotification(id, std::string(action), code, meta);
    m_->NotifyClients(n->Events());
  }

 private:
  std::shared_ptr<sundrel::notification::Manager> m_;
};

}  // namespace

void EncryptionFamily::BuildDriveTasks(orvane::application::Application& app, const LatePeers& peers) {
  if (!encryptor_ || !statuses_) return;
  namespace task = sundrel::encryption::task;
  task::Deps d;
  d.db = app.RawDB();
  d.logger = app.Logger("encryption");
  d.service_paths = &service_paths_;
  d.encryptor = encryptor_;
  d.store = statuses_;
  d.zdc = peers.zdc;
  if (peers.notifications) d.notifier = std::make_shared<DriveTaskNotifications>(peers.notifications);
  if (peers.directory) d.directory_user = [dir = peers.directory](const std::string& id) { return dir->GetUser(id); };
  d.provision_state = [pools = peers.pools](const std::string& id) { return pools ? pools->GetProvisionState(id) : 0; };
  d.file_system_type = peers.file_system_type;
  tasks_ = std::make_shared<task::Manager>(std::move(d));
  if (peers.pools) {
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolReadyCallback(
        [ready = tasks_->OnStoragePoolReady()](const vask::ctx::Context&,
                                               const sundrel::storage::multipool::StoragePoolReadyData& data) {
          ready(data.id);
        }));
  }
  std::vector<task::PostTerminalSuccessFn> post;
  if (peers.shared_drives) post.push_back(peers.shared_drives->PostEncryptionTerminalSuccess());
  if (peers.user_shares) post.push_back(peers.user_shares->PostEncryptionTerminalSuccess());
  if (peers.shadow_users) post.push_back(peers.shadow_users->PostEncryptionTerminalSuccess());
  tasks_->AddPostTerminalSuccessFns(std::move(post));
  // The console backup keeps its steps after the family goes: this one then
  // does nothing.
  if (peers.console_backup) {
    peers.console_backup->AppendPostRestore(
        {[weak = std::weak_ptr(tasks_), log = app.Logger("encryption")] {
          if (auto tasks = weak.lock()) task::PostRestore(std::move(tasks), log)();
        }});
  }
}

namespace {

sundrel::encryption::system::StorageProfile Profile(const sundrel::model::Policy& p) {
  return {p.basic.id.String(), p.storage_pool_id, p.quota, p.enable};
}

}  // namespace

void EncryptionFamily::StartEngines(orvane::application::Application& app, const LatePeers& peers) {
  BuildDriveTasks(app, peers);
  if (!encryptor_) return;
  namespace sys = sundrel::encryption::system;
  sys::Encryptor& engine = *encryptor_;
  // The managers below outlive the family and keep these hooks: they hold
  // the engine weakly and do nothing once it is gone.
  std::weak_ptr<sys::Encryptor> weak = encryptor_;
  // Until here the archives used the daemon's requests, which the engine
  // makes the same way.
  if (peers.archives) peers.archives->SetEncryptor(std::make_shared<EngineSystemDirs>(weak));
  if (peers.pools) {
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolReadyCallback(
        [ready = engine.OnStoragePoolReady()](const vask::ctx::Context&,
                                              const sundrel::storage::multipool::StoragePoolReadyData& d) {
          ready(d.id, d.mount_point);
        }));
  }
  if (peers.users) {
    user_hooks_.Adopt(peers.users->AddPostUserDeleteFns([weak](const sundrel::model::User& u) {
      auto e = weak.lock();
      if (!e) return;
      std::optional<sys::StorageProfile> applied;
      if (u.applied_policy) applied = Profile(*u.applied_policy);
      e->PostUserDeleteFn()(u.username, applied);
    }));
    user_hooks_.Adopt(peers.users->AddPostPersonalDriveTransferFns(
        [weak](const std::string& name, const std::string& other, const sundrel::model::Policy& profile) {
          if (auto e = weak.lock()) e->PostPersonalDriveTransferFn()(name, other, Profile(profile));
        }));
    user_hooks_.Adopt(peers.users->AddPostPersonalDriveUpdateFns(
        [weak](const std::string& name, const std::string& other, const sundrel::model::Policy& profile) {
          if (auto e = weak.lock()) e->PostPersonalDriveUpdateFn()(name, other, Profile(profile));
        }));
  }
  if (peers.shared_drives) {
    sundrel::shareddrive::Manager& drives = *peers.shared_drives;
    engine.OnSharedDriveChanged([this, &drives](std::function<void(const sys::SharedDriveChange&)> on_change) {
      DriveChanges(drives).Register(vask::observer::subscriber::New([on_change](const std::any& v) {
                              const auto* e = std::any_cast<sundrel::shareddriveevent::Event>(&v);
                              if (e == nullptr) return;
                              on_change({std::string(sundrel::shareddriveevent::ToString(e->action)),
                                         e->shared_drive.name, e->shared_drive.settings.storage_pool_id,
                                         e->shared_drive.status});
                            }));
    });
  }
  if (peers.snapshot_cleaner) {
    peers.snapshot_cleaner->AddSnapshotResourceDeleteHooks({[weak](const std::string& snapshot_path) {
      if (auto e = weak.lock()) e->SnapshotResourceDeleteFn()(snapshot_path);
    }});
  }
  if (peers.subvol_cleaner) {
    peers.subvol_cleaner->SetResourceReleaseFn([weak](const std::string& path) {
      if (auto e = weak.lock()) e->CleanupDeletedResource(path);
    });
  }
}

}  // namespace sundrel::cmd
