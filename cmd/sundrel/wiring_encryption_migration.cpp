// The encryption family's encrypted drive migrator (encryption_family.h):
// built once the engine and the mode list exist (its status goes to the
// shared-drive listing), then its pool, user and shared-drive hooks once
// their owners exist.
#include <memory>
#include <string>

#include "client/daemon.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/model/policy.h"
#include "internal/notification/manager.h"
#include "internal/shareddriveevent/event.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::cmd {

namespace {

namespace mig = sundrel::encryption::migration;

// The migration events of the client notifications.
class MigrationNotifications final : public mig::Notifier {
 public:
  explicit MigrationNotifications(std::shared_ptr<sundrel::notification::Manager> m) : m_(std::move(m)) {}
  void Started(bool personal, const sundrel::model::Uuid& id) override {
    auto n = personal ? m_->NewEncryptedPDMigrationStartedNotif(id) : m_->NewEncryptedSDMigrationStartedNotif(id);
    m_->NotifyClients(n->Events());
  }
  void Progress(bool personal, const sundrel::model::Uuid& id, double percent) override {
    auto n = personal ? m_->NewEncryptedPDMigrationProgressNotif(id, percent)
                      : m_->NewEncryptedSDMigrationProgressNotif(id, percent);
    m_->NotifyClients(n->Events());
  }
  void Finished(bool personal, const sundrel::model::Uuid& id, const std::string& code,
                std::int64_t required_space) override {
    auto n = personal ? m_->NewEncryptedPDMigrationFinishedNotif(id, code, required_space)
                      : m_->NewEncryptedSDMigrationFinishedNotif(id, code, required_space);
    m_->NotifyClients(n->Events());
  }

 private:
  std::shared_ptr<sundrel::notification::Manager> m_;
};

// Which shared drive is being migrated, for the shared-drive listing. The
// shared drives outlive the family: once the migrator is gone, none is.
class SharedDriveMigrationStatus final : public sundrel::shareddrive::EncryptionMigrationStatus {
 public:
  explicit SharedDriveMigrationStatus(std::weak_ptr<mig::EncryptedDriveMigrator> m) : m_(std::move(m)) {}
  bool IsSharedDriveMigrating(const sundrel::model::Uuid& drive_id) override {
    auto m = m_.lock();
    return m && m->IsSharedDriveMigrating(drive_id);
  }

 private:
  std::weak_ptr<mig::EncryptedDriveMigrator> m_;
};

}  // namespace

void EncryptionFamily::BuildMigrator(orvane::application::Application& app,
                                     std::shared_ptr<sundrel::notification::Manager> notifications) {
  if (!modes_ || !encryptor_) return;
  mig::MigratorDeps deps;
  deps.db = app.DatabaseService();
  deps.zdc = zdc_;
  deps.status = statuses_;
  deps.encryptor = encryptor_;
  deps.modes = modes_;
  deps.logger = app.Logger("encryptionMigration");
  // The pool-ready work is registered with the engine's start-up already.
  deps.pool_init = pool_init_;
  deps.service_paths = &service_paths_;
  if (notifications) deps.notifier = std::make_shared<MigrationNotifications>(std::move(notifications));
  migrator_ = std::make_shared<mig::EncryptedDriveMigrator>(std::move(deps));
  migration_status_ = std::make_shared<SharedDriveMigrationStatus>(migrator_);
}

void EncryptionFamily::WireMigrationHooks(const LatePeers& peers) {
  if (!migrator_) return;
  if (peers.pools) {
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolRemovedCallback(
        [m = migrator_.get()](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData& d) {
          m->OnStoragePoolRemoved(d.id);
        }));
  }
  if (peers.users) {
    std::weak_ptr<mig::EncryptedDriveMigrator> weak = migrator_;
    user_hooks_.Adopt(peers.users->AddPostSystemTrashDeleteFns([weak](const sundrel::model::Policy& profile) {
      if (auto m = weak.lock()) m->PostSystemTrashDeleteFn()(profile);
    }));
    user_hooks_.Adopt(peers.users->AddPostPersonalDriveTransferFns(
        [weak](const std::string& name, const std::string& other, const sundrel::model::Policy& profile) {
          if (auto m = weak.lock()) m->PostPersonalDriveTransferFn()(name, other, profile);
        }));
    user_hooks_.Adopt(peers.users->AddPostPersonalDriveUpdateFns(
        [weak](const std::string& name, const std::string& other, const sundrel::model::Policy& profile) {
          if (auto m = weak.lock()) m->PostPersonalDriveUpdateFn()(name, other, profile);
        }));
  }
  if (peers.shared_drives) {
    DriveChanges(*peers.shared_drives).Register(vask::observer::subscriber::New(
                                                    [weak = std::weak_ptr(migrator_)](const std::any& v) {
                                                      auto m = weak.lock();
                                                      if (!m) return;
                                                      const auto& e = std::any_cast<const sundrel::shareddriveevent::Event&>(v);
                                                      m->OnSharedDriveChanged(
                                                          std::string(sundrel::shareddriveevent::ToString(e.action)),
                                                          e.shared_drive.settings.storage_pool_id, e.shared_drive.basic.id);
                                                    }));
  }
  // The nightly job gets its function, the pool encryption manager's
  // migration start, once that manager exists (wiring_pool_encryption.cpp).
}

}  // namespace sundrel::cmd
