#pragma once

// The encryption family of the start-up. Built early: the mode list with
// its operation center, the engine of the storage type, the drive
// encryption status rows and their views (the locked-drive check, the
// shared-drive and personal-drive records), the pool-ready migration
// set-up and the encrypted drive migrator. Later, once their owners exist:
// the drive encryption tasks with the engine's hooks, the migrator's hooks,
// then the storage pool encryption manager. Members are destroyed in
// reverse; the hooks the family left with the managers that outlive it are
// taken back (the pools', the shared drives' change subscribers) or do
// nothing once it is gone (the users', the cleaners', the console backup's).
//
//   s.encryption = WireEncryption(app, s.zdc.get(), s.console, s.storage.get());
//   WireEncryptionEngines(app, *s.encryption, {.zdc = s.zdc.get(), .console = s.console, ...});
//   if (auto* m = s.encryption->PoolEncryption()) m->IsStoragePoolUnlocked(pool_id);

#include <memory>
#include <string>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::userservice {
class PersonalDriveEncryption;
}  // namespace sundrel::userservice
namespace sundrel::api::shareddrivemgmt {
class PoolEncryption;
}  // namespace sundrel::api::shareddrivemgmt
namespace sundrel::api::drivefiles {
class DriveUnlocker;
}  // namespace sundrel::api::drivefiles
namespace sundrel::shareddrive {
class DriveEncryptionGetter;
class EncryptionMigrationStatus;
}  // namespace sundrel::shareddrive
namespace sundrel::usershare {
class Manager;
}  // namespace sundrel::usershare
namespace sundrel::shadowuser {
class Manager;
}  // namespace sundrel::shadowuser
namespace sundrel::archive {
class Manager;
}  // namespace sundrel::archive
namespace sundrel::snapshot::cleaner {
class ResourceCleaner;
}  // namespace sundrel::snapshot::cleaner
namespace sundrel::snapshot::manager {
class Manager;
}  // namespace sundrel::snapshot::manager
namespace sundrel::subvol {
class Cleaner;
}  // namespace sundrel::subvol
namespace sundrel::streaming {
class Manager;
}  // namespace sundrel::streaming
namespace sundrel::thumbnail {
class Manager;
}  // namespace sundrel::thumbnail
namespace sundrel::encryption::system {
class Encryptor;
}  // namespace sundrel::encryption::system
namespace sundrel::encryption::drive {
class StatusStore;
}  // namespace sundrel::encryption::drive
namespace sundrel::encryption::migration {
class PoolInit;
class EncryptedDriveMigrator;
}  // namespace sundrel::encryption::migration
namespace sundrel::encryption::migration::mode {
class Manager;
}  // namespace sundrel::encryption::migration::mode
namespace sundrel::encryption::task {
class Manager;
}  // namespace sundrel::encryption::task
namespace sundrel::encryption::storage {
class Manager;
struct Deps;
}  // namespace sundrel::encryption::storage
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class AlarmsFamily;
class EventsFamily;
class FilesFamily;
class MediaFamily;
class SharedDrivesFamily;
class SnapshotFamily;
class StorageFamily;
class SystemServicesFamily;
class Teardowns;
class UsersFamily;

class EncryptionFamily {
 public:
  // What the early part is built over. The pools and the service paths
  // must outlive the family.
  struct Peers {
    sundrel::client::Daemon* zdc = nullptr;
    // The console context's.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
    std::string file_system_type;
    // The folder of the drives' share configurations.
    std::string share_dir;
    sundrel::storage::multipool::Manager* pools = nullptr;
  };
  // The managers of the families built before the later parts; each may be
  // null when its family is not there. All are built before the family's
  // later parts; all but the snapshot cleaners go after the family (the
  // snapshot family goes first), and those two are used only while the
  // later parts are built.
  struct LatePeers {
    sundrel::client::Daemon* zdc = nullptr;
    std::string file_system_type;
    sundrel::storage::multipool::Manager* pools = nullptr;
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
    std::shared_ptr<sundrel::notification::Manager> notifications;
    std::shared_ptr<sundrel::userservice::UserService> users;
    std::shared_ptr<sundrel::shareddrive::Manager> shared_drives;
    sundrel::usershare::Manager* user_shares = nullptr;
    sundrel::shadowuser::Manager* shadow_users = nullptr;
    sundrel::consolebackup::ConsoleBackup* console_backup = nullptr;
    sundrel::archive::Manager* archives = nullptr;
    sundrel::snapshot::cleaner::ResourceCleaner* snapshot_cleaner = nullptr;
    sundrel::subvol::Cleaner* subvol_cleaner = nullptr;
    // The media caches the pool encryption holds back while it works on a
    // drive, and the snapshots' controllers and settings.
    std::shared_ptr<sundrel::thumbnail::Manager> thumbnails;
    std::shared_ptr<sundrel::streaming::Manager> streaming;
    std::shared_ptr<sundrel::snapshot::manager::Manager> snapshots;
  };

  // The mode list, the engine (logged when the storage type has none), the
  // status rows with their views and the pool-ready migration set-up, from
  // section "encryption".
  EncryptionFamily(orvane::application::Application& app, const Peers& peers);
  ~EncryptionFamily();
  EncryptionFamily(const EncryptionFamily&) = delete;
  EncryptionFamily& operator=(const EncryptionFamily&) = delete;

  // The encrypted drive migrator, when the engine and the mode list exist.
  void BuildMigrator(orvane::application::Application& app,
                     std::shared_ptr<sundrel::notification::Manager> notifications);
  // The drive encryption tasks, then the engine's hooks with their owners.
  void StartEngines(orvane::application::Application& app, const LatePeers& peers);
  // The migrator's pool, user and shared-drive hooks.
  void WireMigrationHooks(const LatePeers& peers);
  // The storage pool encryption manager with its hooks and its teardown;
  // logged and left out when its settings or key files are unusable.
  void StartPoolEncryption(orvane::application::Application& app, const LatePeers& peers, Teardowns& teardowns);

  sundrel::encryption::migration::mode::Manager& Modes() const { return *modes_; }
  // Null without an engine for the storage type.
  sundrel::encryption::system::Encryptor* Encryptor() const { return encryptor_.get(); }
  sundrel::encryption::drive::StatusStore& Statuses() const { return *statuses_; }
  // Null until built, or when they could not be.
  sundrel::encryption::migration::EncryptedDriveMigrator* Migrator() const { return migrator_.get(); }
  sundrel::encryption::task::Manager* DriveTasks() const { return tasks_.get(); }
  sundrel::encryption::storage::Manager* PoolEncryption() const { return pool_encryption_.get(); }

  // Shared with the managers and routes that keep them: the snapshots' and
  // the users' views, the drive lock checks of the file families, the
  // shared drives' and the users' records, the encryption routes.
  const std::shared_ptr<sundrel::encryption::migration::mode::Manager>& SharedModes() const { return modes_; }
  const std::shared_ptr<sundrel::encryption::drive::StatusStore>& SharedStatuses() const { return statuses_; }
  const std::shared_ptr<sundrel::filebrowser::DriveLockChecker>& DriveLocks() const { return drive_locks_; }
  const std::shared_ptr<sundrel::shareddrive::DriveEncryptionGetter>& SharedDriveEncryptions() const {
    return shared_drive_encryptions_;
  }
  const std::shared_ptr<sundrel::userservice::PersonalDriveEncryption>& PersonalDriveEncryptions() const {
    return personal_drive_encryptions_;
  }
  // Null without the migrator; answers "not migrating" once it is gone.
  const std::shared_ptr<sundrel::shareddrive::EncryptionMigrationStatus>& MigrationStatus() const {
    return migration_status_;
  }
  const std::shared_ptr<sundrel::encryption::migration::EncryptedDriveMigrator>& SharedMigrator() const {
    return migrator_;
  }
  const std::shared_ptr<sundrel::encryption::storage::Manager>& SharedPoolEncryption() const {
    return pool_encryption_;
  }
  // The pool encryption manager as the shared-drive creation and edit, and
  // as the drive-files and snapshot-resource handlers use it; each made anew
  // at each call (wiring_pool_encryption.cpp), null without the manager.
  std::shared_ptr<sundrel::api::shareddrivemgmt::PoolEncryption> PoolEncryptionForSharedDrives() const;
  std::shared_ptr<sundrel::api::drivefiles::DriveUnlocker> UnlockerForDriveFiles() const;

  // The lifetimes, for the checks that they go with the family.
  std::weak_ptr<const void> EncryptorLifetime() const { return encryptor_; }
  std::weak_ptr<const void> StatusesLifetime() const { return statuses_; }
  std::weak_ptr<const void> PoolInitLifetime() const { return pool_init_; }
  std::weak_ptr<const void> MigratorLifetime() const { return migrator_; }
  std::weak_ptr<const void> DriveTasksLifetime() const { return tasks_; }
  std::weak_ptr<const void> PoolEncryptionLifetime() const { return pool_encryption_; }

 private:
  void BuildDriveTasks(orvane::application::Application& app, const LatePeers& peers);
  void WirePasswordOperations(orvane::application::Application& app, const LatePeers& peers,
                              sundrel::encryption::storage::Deps& d) const;
  void WireDriveOperations(const LatePeers& peers, sundrel::encryption::storage::Deps& d) const;
  // The shared drives' change subject as the family's managers register
  // with it: what they register is taken back when the family goes.
  vask::observer::subject::Registrations& DriveChanges(sundrel::shareddrive::Manager& drives);

  sundrel::client::Daemon* const zdc_;
  const sundrel::zdpath::ServicePaths& service_paths_;
  // The engine, the pool-ready set-up, the migrator and the snapshots keep it.
  std::shared_ptr<sundrel::encryption::migration::mode::Manager> modes_;
  // The status rows, the drive tasks, the migrator and the pool encryption keep it; the hooks watch it.
  std::shared_ptr<sundrel::encryption::system::Encryptor> encryptor_;
  // The pool-ready set-up, the drive tasks, the migrator and the pool encryption keep it; the views watch it.
  std::shared_ptr<sundrel::encryption::drive::StatusStore> statuses_;
  // The file families, the share links, the HTTP API and the backups keep it.
  std::shared_ptr<sundrel::filebrowser::DriveLockChecker> drive_locks_;
  // The shared drives' manager keeps it.
  std::shared_ptr<sundrel::shareddrive::DriveEncryptionGetter> shared_drive_encryptions_;
  // The user service and its personal-drive transfers keep it.
  std::shared_ptr<sundrel::userservice::PersonalDriveEncryption> personal_drive_encryptions_;
  // The migrator keeps it.
  std::shared_ptr<sundrel::encryption::migration::PoolInit> pool_init_;
  // The encryption routes and the pool encryption keep it; the hooks and its status watch it.
  std::shared_ptr<sundrel::encryption::migration::EncryptedDriveMigrator> migrator_;
  // The shared drives' manager keeps it.
  std::shared_ptr<sundrel::shareddrive::EncryptionMigrationStatus> migration_status_;
  // The pool encryption keeps it; the console backup's step watches it.
  std::shared_ptr<sundrel::encryption::task::Manager> tasks_;
  // The encryption routes and the shared-drive and drive-files views keep it; the hooks watch it.
  std::shared_ptr<sundrel::encryption::storage::Manager> pool_encryption_;
  // The hooks in the lists of the managers that outlive the family; last,
  // so taken back first.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
  vask::observer::hooks::Handle pool_hooks_;
  vask::observer::hooks::Handle user_hooks_;
};

// Encryption (wiring_encryption.cpp): the family of the engine, the drive
// encryption status rows and their views, before the pools start and before
// the families that take the views; over the storage family's pools when it
// has them.
std::unique_ptr<EncryptionFamily> WireEncryption(orvane::application::Application& app, sundrel::client::Daemon* zdc,
                                                 const sundrel::consolecontext::ConsoleContext& console,
                                                 const StorageFamily* storage);
// The encrypted drive migrator (wiring_encryption_migration.cpp): built
// after the engine, before the shared drives that show its status, with the
// alarms family's client notifications when it is there; its hooks once the
// users and shared drives exist (each family may be null).
void WireEncryptionMigrator(orvane::application::Application& app, EncryptionFamily& encryption,
                            const AlarmsFamily* alarms);
void WireEncryptionMigrationHooks(EncryptionFamily& encryption, const StorageFamily* storage, const UsersFamily* users,
                                  const SharedDrivesFamily* shared_drives);
// The encryption engine's hooks with their owners
// (wiring_encryption_engines.cpp), once the users, the cleaners and the
// recycle bins exist. Each pointer may be null.
struct EncryptionEnginesInputs {
  sundrel::client::Daemon* zdc = nullptr;
  const sundrel::consolecontext::ConsoleContext& console;
  const StorageFamily* storage = nullptr;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  // The drive tasks' client notifications.
  const AlarmsFamily* alarms = nullptr;
  const UsersFamily* users = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  // The console backup's post-restore steps.
  const SystemServicesFamily* system_services = nullptr;
  // The download archives' encryptor.
  const FilesFamily& files;
  // The snapshot and subvolume cleaners' release hooks.
  const SnapshotFamily* snapshot = nullptr;
};
void WireEncryptionEngines(orvane::application::Application& app, EncryptionFamily& encryption,
                           const EncryptionEnginesInputs& in);
// The storage pool encryption manager with its pool hooks, personal-drive
// hook and shutdown step (wiring_pool_encryption.cpp), after the engine's.
// Each pointer may be null.
struct PoolEncryptionInputs {
  sundrel::client::Daemon* zdc = nullptr;
  const StorageFamily* storage = nullptr;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const EventsFamily* events = nullptr;
  // The pool notices' client notifications.
  const AlarmsFamily* alarms = nullptr;
  const UsersFamily* users = nullptr;
  const SharedDrivesFamily* shared_drives = nullptr;
  // The media caches held back while a drive is worked on.
  const MediaFamily* media = nullptr;
  // The snapshots' controllers and settings.
  const SnapshotFamily* snapshot = nullptr;
  Teardowns& teardowns;
};
void WirePoolEncryption(orvane::application::Application& app, EncryptionFamily& encryption,
                        const PoolEncryptionInputs& in);

}  // namespace sundrel::cmd
