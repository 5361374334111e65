// The encryption engine's hooks with their owners: the pools' ready list,
// the user service's post-delete, post-transfer and post-update lists, the
// shared-drive change subject, the snapshot resource cleaner, the subvolume
// cleaner's resource release and the download archives' system folder, for
// the engine of either storage type (the SMB recycle bins' migration after an
// unlock is the recycle wiring's).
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
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {

namespace {

// The engine as the download archives' system-folder encryptor.
class EngineSystemDirs final : public sundrel::archive::SystemDirEncryptor {
 public:
  explicit EngineSystemDirs(std::shared_ptr<sundrel::encryption::system::Encryptor> engine)
      : engine_(std::move(engine)) {}
  void EnsureEncryptedSystemDir(const std::string& password, const std::string& encrypted_dir,
                                const std::string& mount_point) override {
    engine_->EnsureEncryptedSystemDir(password, encrypted_dir, mount_point);
  }
  void LockEncryptedSystemDir(const std::string& mount_point) override { engine_->LockEncryptedSystemDir(mount_point); }

 private:
  std::shared_ptr<sundrel::encryption::system::Encryptor> engine_;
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

void WireDriveEncryptionTasks(orvane::application::Application& app, Sundrel& s) {
  if (!s.encryptor || !s.drive_encryptions) return;
  namespace task = sundrel::encryption::task;
  task::Deps d;
  d.db = app.RawDB();
  d.logger = app.Logger("encryption");
  d.encryptor = s.encryptor;
  d.store = s.drive_encryptions;
  d.zdc = s.zdc.get();
  if (auto notifications = ClientNotifications(s)) d.notifier = std::make_shared<DriveTaskNotifications>(notifications);
  if (s.directory) d.directory_user = [dir = s.directory](const std::string& id) { return dir->GetUser(id); };
  d.provision_state = [pools = s.pools](const std::string& id) { return pools ? pools->GetProvisionState(id) : 0; };
  d.file_system_type = s.console.file_system_type;
  s.drive_encryption_tasks = std::make_shared<task::Manager>(std::move(d));
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(
      [ready = s.drive_encryption_tasks->OnStoragePoolReady()](
          const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData& data) {
        ready(data.id);
      }));
  std::vector<task::PostTerminalSuccessFn> post;
  if (s.shared_drives) post.push_back(s.shared_drives->PostEncryptionTerminalSuccess());
  if (s.user_shares) post.push_back(s.user_shares->PostEncryptionTerminalSuccess());
  if (s.shadow_users) post.push_back(s.shadow_users->PostEncryptionTerminalSuccess());
  s.drive_encryption_tasks->AddPostTerminalSuccessFns(std::move(post));
  if (s.console_backup) {
    s.console_backup->AppendPostRestore({task::PostRestore(s.drive_encryption_tasks, app.Logger("encryption"))});
  }
}

}  // namespace

namespace {

sundrel::encryption::system::StorageProfile Profile(const sundrel::model::Policy& p) {
  return {p.basic.id.String(), p.storage_pool_id, p.quota, p.enable};
}

}  // namespace

void WireEncryptionEngines(orvane::application::Application& app, Sundrel& s) {
  WireDriveEncryptionTasks(app, s);
  if (!s.encryptor) return;
  namespace sys = sundrel::encryption::system;
  auto engine = s.encryptor;
  // Until here the archives used the daemon's requests, which the engine
  // makes the same way.
  if (s.archives) s.archives->SetEncryptor(std::make_shared<EngineSystemDirs>(engine));
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(
      [ready = engine->OnStoragePoolReady()](const vask::ctx::Context&,
                                             const sundrel::storage::multipool::StoragePoolReadyData& d) {
        ready(d.id, d.mount_point);
      }));
  if (s.users) {
    s.users->AddPostUserDeleteFns([fn = engine->PostUserDeleteFn()](const sundrel::model::User& u) {
      std::optional<sys::StorageProfile> applied;
      if (u.applied_policy) applied = Profile(*u.applied_policy);
      fn(u.username, applied);
    });
    s.users->AddPostPersonalDriveTransferFns(
        [fn = engine->PostPersonalDriveTransferFn()](const std::string& name, const std::string& other,
                                                     const sundrel::model::Policy& profile) {
          fn(name, other, Profile(profile));
        });
    s.users->AddPostPersonalDriveUpdateFns(
        [fn = engine->PostPersonalDriveUpdateFn()](const std::string& name, const std::string& other,
                                                   const sundrel::model::Policy& profile) {
          fn(name, other, Profile(profile));
        });
  }
  if (s.shared_drives) {
    engine->OnSharedDriveChanged([&subject = s.shared_drives->OnChanged()](
                                     std::function<void(const sys::SharedDriveChange&)> on_change) {
      subject.Register(vask::observer::subscriber::New([on_change](const std::any& v) {
        const auto* e = std::any_cast<sundrel::shareddriveevent::Event>(&v);
        if (e == nullptr) return;
        on_change({std::string(sundrel::shareddriveevent::ToString(e->action)), e->shared_drive.name,
                   e->shared_drive.settings.storage_pool_id, e->shared_drive.status});
      }));
    });
  }
  if (s.snapshot_cleaner) s.snapshot_cleaner->AddSnapshotResourceDeleteHooks({engine->SnapshotResourceDeleteFn()});
  if (s.subvol_cleaner) {
    s.subvol_cleaner->SetResourceReleaseFn([engine](const std::string& path) { engine->CleanupDeletedResource(path); });
  }
}

}  // namespace sundrel::cmd
