// The encryption family of the start-up (encryption_family.h): the engine
// for the storage type, the drive encryption status rows, and the views the
// other families take of them (locked-drive checks, shared-drive and
// personal-drive status records); and the program's steps that build the
// family's parts in their places of the start-up.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/media_family.h"
#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"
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
#include "vask/errors/error.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {

namespace {

namespace enc = sundrel::encryption;

// The file browser's, the share links' and the trash's question whether a
// path's drive is locked, answered by the rules of the storage type. A
// failure is thrown, which every caller reads as "not usable".
class DriveLockCheck final : public sundrel::filebrowser::DriveLockChecker {
 public:
  DriveLockCheck(const sundrel::zdpath::ServicePaths& paths, std::string file_system_type)
      : paths_(paths), file_system_type_(std::move(file_system_type)) {}
  bool CheckIfResourceDriveLocked(const std::string& path) override {
    return enc::system::CheckIfResourceDriveLocked(paths_, file_system_type_, path);
  }

 private:
  const sundrel::zdpath::ServicePaths& paths_;
  const std::string file_system_type_;
};

// The shared drives outlive the family: once the rows' store is gone, it
// refuses.
class SharedDriveStatusView final : public sundrel::shareddrive::DriveEncryptionGetter {
 public:
  explicit SharedDriveStatusView(std::weak_ptr<enc::drive::StatusStore> store) : store_(std::move(store)) {}
  sundrel::model::SharedDriveEncryption GetSharedDriveEncryption(const sundrel::model::Uuid& drive_id) override {
    return Store()->GetSharedDriveEncryption(drive_id);
  }
  std::vector<sundrel::model::SharedDriveEncryption> GetSharedDriveEncryptions() override {
    return Store()->GetSharedDriveEncryptions();
  }

 private:
  std::shared_ptr<enc::drive::StatusStore> Store() const {
    auto store = store_.lock();
    if (!store) throw vask::errors::Unavailable("drive encryption statuses are not available");
    return store;
  }

  std::weak_ptr<enc::drive::StatusStore> store_;
};

class PersonalDriveStatusView final : public sundrel::userservice::PersonalDriveEncryption {
 public:
  void DeletePersonalDriveEncryption(vask::database::Executor& tx, const sundrel::model::Uuid& profile_id) override {
    enc::drive::DeletePersonalDriveEncryption(tx, profile_id);
  }
};

}  // namespace

EncryptionFamily::EncryptionFamily(orvane::application::Application& app, const Peers& peers)
    : zdc_(peers.zdc), service_paths_(*peers.service_paths) {
  // The section stays alive for the whole constructor: the settings are
  // read out of its object.
  const auto section = Section(app, "encryption");
  const nlohmann::json& raw = section.Raw();
  auto setting = [&raw](const char* part, const char* key, std::string fallback) {
    const nlohmann::json sub = raw.value(part, nlohmann::json::object());
    return sub.is_object() ? sub.value(key, fallback) : fallback;
  };
  const std::string snapshot_dir = setting("snapshot", "dir", std::string(enc::system::kDefaultEncryptionSnapshotDir));
  const std::string list_path = setting("migration", "listPath", ".encryption_migration/mode_list.json");

  // The mode list manager with its operation center, one per process.
  modes_ = enc::migration::mode::Manager::New(service_paths_, list_path,
                                              enc::migration::mode::NewDBLookups(app.RawDB()),
                                              app.Logger("encryptionMigration"));

  encryptor_ = enc::system::New(service_paths_, app.Logger("encryptor"), peers.zdc, modes_, snapshot_dir,
                                peers.file_system_type, peers.share_dir);
  if (!encryptor_) {
    app.Logger("app").Warnf("no encryption engine for storage type {}", peers.file_system_type);
  }
  statuses_ = std::make_shared<enc::drive::StatusStore>(app.RawDB(), encryptor_, service_paths_,
                                                        app.Logger("driveEncryption"));
  drive_locks_ = std::make_shared<DriveLockCheck>(service_paths_, peers.file_system_type);
  shared_drive_encryptions_ = std::make_shared<SharedDriveStatusView>(statuses_);
  personal_drive_encryptions_ = std::make_shared<PersonalDriveStatusView>();

  // Each pool that becomes ready gets its migration folders and mode list,
  // and its operation center starts.
  // It also removes the pool's old migration backups, on a task of its own.
  pool_init_ = std::make_shared<enc::migration::PoolInit>(service_paths_, app.RawDB(), statuses_, modes_,
                                                          app.Logger("encryptionMigration"), peers.zdc);
  if (peers.pools) {
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolReadyCallback(
        [init = pool_init_.get()](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData& d) {
          init->OnStoragePoolReady(d.id);
        }));
  }
}

EncryptionFamily::~EncryptionFamily() = default;

vask::observer::subject::Registrations& EncryptionFamily::DriveChanges(sundrel::shareddrive::Manager& drives) {
  if (!drive_changes_) drive_changes_ = std::make_unique<vask::observer::subject::Registrations>(drives.OnChanged());
  return *drive_changes_;
}

namespace {

// The later parts' peers that every one of them reads: the pools, the users
// with their shares and shadow accounts, and the shared drives; each null
// when its family is not there.
EncryptionFamily::LatePeers PoolAndDrivePeers(const StorageFamily* storage, const UsersFamily* users,
                                              const SharedDrivesFamily* shared_drives) {
  return {.pools = storage ? storage->Pools().get() : nullptr,
          .users = users ? users->SharedService() : nullptr,
          .shared_drives = shared_drives ? shared_drives->SharedManager() : nullptr,
          .user_shares = users ? users->UserShares().get() : nullptr,
          .shadow_users = users ? users->ShadowUsers().get() : nullptr};
}

}  // namespace

std::unique_ptr<EncryptionFamily> WireEncryption(orvane::application::Application& app, sundrel::client::Daemon* zdc,
                                                 const sundrel::consolecontext::ConsoleContext& console,
                                                 const StorageFamily* storage) {
  return std::make_unique<EncryptionFamily>(app, EncryptionFamily::Peers{.zdc = zdc,
                                                                        .service_paths = &console.service_paths,
                                                                        .file_system_type = console.file_system_type,
                                                                        .share_dir = console.zdc.share_dir,
                                                                        .pools = storage ? storage->Pools().get()
                                                                                         : nullptr});
}

void WireEncryptionMigrator(orvane::application::Application& app, EncryptionFamily& encryption,
                            const AlarmsFamily* alarms) {
  encryption.BuildMigrator(app, alarms ? alarms->Notifications() : nullptr);
}

void WireEncryptionEngines(orvane::application::Application& app, EncryptionFamily& encryption,
                           const EncryptionEnginesInputs& in) {
  EncryptionFamily::LatePeers peers = PoolAndDrivePeers(in.storage, in.users, in.shared_drives);
  peers.zdc = in.zdc;
  peers.file_system_type = in.console.file_system_type;
  peers.directory = in.directory;
  peers.notifications = in.alarms ? in.alarms->Notifications() : nullptr;
  peers.console_backup = in.system_services ? in.system_services->ConsoleBackup().get() : nullptr;
  peers.archives = in.files.Archives().get();
  peers.snapshot_cleaner = in.snapshot ? &in.snapshot->ResourceCleaner() : nullptr;
  peers.subvol_cleaner = in.snapshot ? in.snapshot->SubvolCleaner().get() : nullptr;
  encryption.StartEngines(app, peers);
}

void WireEncryptionMigrationHooks(EncryptionFamily& encryption, const StorageFamily* storage, const UsersFamily* users,
                                  const SharedDrivesFamily* shared_drives) {
  encryption.WireMigrationHooks(PoolAndDrivePeers(storage, users, shared_drives));
}

void WirePoolEncryption(orvane::application::Application& app, EncryptionFamily& encryption,
                        const PoolEncryptionInputs& in) {
  EncryptionFamily::LatePeers peers = PoolAndDrivePeers(in.storage, in.users, in.shared_drives);
  peers.zdc = in.zdc;
  peers.directory = in.directory;
  peers.event_center = in.events ? in.events->SharedCenter() : nullptr;
  peers.notifications = in.alarms ? in.alarms->Notifications() : nullptr;
  peers.thumbnails = in.media ? in.media->SharedThumbnails() : nullptr;
  peers.streaming = in.media ? in.media->SharedStreaming() : nullptr;
  peers.snapshots = in.snapshot ? in.snapshot->Snapshots() : nullptr;
  encryption.StartPoolEncryption(app, peers, in.teardowns);
}

}  // namespace sundrel::cmd
