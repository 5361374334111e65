// Encryption of the start-up: the engine for the storage type, the drive
// encryption status rows, and the views the other families take of them
// (locked-drive checks, shared-drive and personal-drive status records).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/migration/pool_init.h"
#include "internal/encryption/system/checks.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/layout.h"
#include "internal/filebrowser/client.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

namespace {

namespace enc = sundrel::encryption;

// The file browser's, the share links' and the trash's question whether a
// path's drive is locked, answered by the rules of the storage type. A
// failure is thrown, which every caller reads as "not usable".
class DriveLocks final : public sundrel::filebrowser::DriveLockChecker {
 public:
  explicit DriveLocks(std::string file_system_type) : file_system_type_(std::move(file_system_type)) {}
  bool CheckIfResourceDriveLocked(const std::string& path) override {
    return enc::system::CheckIfResourceDriveLocked(file_system_type_, path);
  }

 private:
  const std::string file_system_type_;
};

class SharedDriveEncryptions final : public sundrel::shareddrive::DriveEncryptionGetter {
 public:
  explicit SharedDriveEncryptions(std::shared_ptr<enc::drive::StatusStore> store) : store_(std::move(store)) {}
  sundrel::model::SharedDriveEncryption GetSharedDriveEncryption(const sundrel::model::Uuid& drive_id) override {
    return store_->GetSharedDriveEncryption(drive_id);
  }
  std::vector<sundrel::model::SharedDriveEncryption> GetSharedDriveEncryptions() override {
    return store_->GetSharedDriveEncryptions();
  }

 private:
  std::shared_ptr<enc::drive::StatusStore> store_;
};

class PersonalDriveEncryptions final : public sundrel::userservice::PersonalDriveEncryption {
 public:
  void DeletePersonalDriveEncryption(vask::database::Executor& tx, const sundrel::model::Uuid& profile_id) override {
    enc::drive::DeletePersonalDriveEncryption(tx, profile_id);
  }
};

}  // namespace

void WireEncryption(orvane::application::Application& app, Sundrel& s) {
  // The section stays alive for the whole function: the settings are read
  // out of its object.
  const auto section = Section(app, "encryption");
  const nlohmann::json& raw = section.Raw();
  auto setting = [&raw](const char* part, const char* key, std::string fallback) {
    const nlohmann::json sub = raw.value(part, nlohmann::json::object());
    return sub.is_object() ? sub.value(key, fallback) : fallback;
  };
  const std::string snapshot_dir = setting("snapshot", "dir", std::string(enc::system::kDefaultEncryptionSnapshotDir));
  const std::string list_path = setting("migration", "listPath", ".encryption_migration/mode_list.json");

  // The mode list manager with its operation center, one per process.
  s.encryption_modes = enc::migration::mode::Manager::New(list_path, enc::migration::mode::NewDBLookups(app.RawDB()),
                                                          app.Logger("encryptionMigration"));

  s.encryptor = enc::system::New(app.Logger("encryptor"), s.zdc.get(), s.encryption_modes, snapshot_dir,
                                 s.console.file_system_type, s.console.zdc.share_dir);
  if (!s.encryptor) {
    app.Logger("app").Warnf("no encryption engine for storage type {}", s.console.file_system_type);
  }
  s.drive_encryptions = std::make_shared<enc::drive::StatusStore>(app.RawDB(), s.encryptor, app.Logger("driveEncryption"));
  s.drive_locks = std::make_shared<DriveLocks>(s.console.file_system_type);
  s.shared_drive_encryptions = std::make_shared<SharedDriveEncryptions>(s.drive_encryptions);
  s.personal_drive_encryptions = std::make_shared<PersonalDriveEncryptions>();

  // Each pool that becomes ready gets its migration folders and mode list,
  // and its operation center starts.
  // It also removes the pool's old migration backups, on a task of its own.
  s.encryption_pool_init = std::make_shared<enc::migration::PoolInit>(
      app.RawDB(), s.drive_encryptions, s.encryption_modes, app.Logger("encryptionMigration"), s.zdc.get());
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(
      [init = s.encryption_pool_init](const vask::ctx::Context&,
                                      const sundrel::storage::multipool::StoragePoolReadyData& d) {
        init->OnStoragePoolReady(d.id);
      }));
}

}  // namespace sundrel::cmd
