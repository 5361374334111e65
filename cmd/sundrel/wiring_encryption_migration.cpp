// The encrypted drive migrator of the start-up: built once the engine and
// the mode list exist (its status goes to the shared-drive listing), then
// its pool, user and shared-drive hooks once their owners exist.
#include <memory>
#include <string>

#include "client/daemon.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/notification/manager.h"
#include "internal/shareddriveevent/event.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "vask/observer/subscriber/subscriber.h"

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

// Which shared drive is being migrated, for the shared-drive listing.
class SharedDriveMigrationStatus final : public sundrel::shareddrive::EncryptionMigrationStatus {
 public:
  explicit SharedDriveMigrationStatus(std::shared_ptr<mig::EncryptedDriveMigrator> m) : m_(std::move(m)) {}
  bool IsSharedDriveMigrating(const sundrel::model::Uuid& drive_id) override { return m_->IsSharedDriveMigrating(drive_id); }

 private:
  std::shared_ptr<mig::EncryptedDriveMigrator> m_;
};

}  // namespace

void WireEncryptionMigrator(orvane::application::Application& app, Sundrel& s) {
  if (!s.encryption_modes || !s.encryptor) return;
  mig::MigratorDeps deps;
  deps.db = app.DatabaseService();
  deps.zdc = s.zdc.get();
  deps.status = s.drive_encryptions;
  deps.encryptor = s.encryptor;
  deps.modes = s.encryption_modes;
  deps.logger = app.Logger("encryptionMigration");
  // The pool-ready work is registered with the engine's start-up already.
  deps.pool_init = s.encryption_pool_init;
  if (auto notifications = ClientNotifications(s)) deps.notifier = std::make_shared<MigrationNotifications>(notifications);
  s.encryption_migrator = std::make_shared<mig::EncryptedDriveMigrator>(std::move(deps));
  s.encryption_migration_status = std::make_shared<SharedDriveMigrationStatus>(s.encryption_migrator);
}

void WireEncryptionMigrationHooks(orvane::application::Application&, Sundrel& s) {
  auto m = s.encryption_migrator;
  if (!m) return;
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolRemovedCallback(
      [m](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData& d) {
        m->OnStoragePoolRemoved(d.id);
      }));
  if (s.users) {
    s.users->AddPostSystemTrashDeleteFns(m->PostSystemTrashDeleteFn());
    s.users->AddPostPersonalDriveTransferFns(m->PostPersonalDriveTransferFn());
    s.users->AddPostPersonalDriveUpdateFns(m->PostPersonalDriveUpdateFn());
  }
  if (s.shared_drives) {
    s.shared_drives->OnChanged().Register(vask::observer::subscriber::New([m](const std::any& v) {
      const auto& e = std::any_cast<const sundrel::shareddriveevent::Event&>(v);
      m->OnSharedDriveChanged(std::string(sundrel::shareddriveevent::ToString(e.action)),
                              e.shared_drive.settings.storage_pool_id, e.shared_drive.basic.id);
    }));
  }
  // The nightly job gets its function, the pool encryption manager's
  // migration start, once that manager exists (wiring_pool_encryption.cpp).
}

}  // namespace sundrel::cmd
