#pragma once

// The encrypted drive migrator: moves the encrypted drives and snapshots of
// a Btrfs pool that are still mounted in the older "hybrid" mode to the
// "passphrase" mode. Each item is copied file by file from a read-only
// validation snapshot into a writable recovery snapshot, every copy proved
// by its CRC-32, and only then is the item replaced by the recovery
// snapshot. Any failure before that leaves the item and the hybrid list as
// they were.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/encryption/migration/errors.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/migration/pool_init.h"
#include "internal/model/encryption.h"
#include "internal/model/policy.h"
#include "vask/logger/logger.h"

namespace vask::database {
class Service;
}
namespace sundrel::cron {
class Scheduler;
}
namespace sundrel::encryption::system {
class Encryptor;
}

namespace sundrel::encryption::migration {

// The nightly job's schedule: 00:04 local time, five fields.
inline constexpr std::string_view kNightlySchedule = "4 0 * * *";

// The time a migration of `usage` bytes takes: 10 seconds per GiB, in
// whole seconds.
std::chrono::seconds EstimateMigrationTime(std::int64_t usage);

// The error code a migration error is reported with.
std::string ToErrorCode(const std::exception& err);

// The client notifications of a drive's migration; `personal` picks the
// personal-drive events (the id is then the storage profile id).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Started(bool personal, const model::Uuid& id) = 0;
  virtual void Progress(bool personal, const model::Uuid& id, double percent) = 0;
  // An empty code: succeeded.
  virtual void Finished(bool personal, const model::Uuid& id, const std::string& code,
                        std::int64_t required_space) = 0;
};

struct MigratorDeps {
  std::shared_ptr<vask::database::Service> db;
  client::Daemon* zdc = nullptr;  // outlives the migrator
  std::shared_ptr<drive::StatusStore> status;
  std::shared_ptr<system::Encryptor> encryptor;
  std::shared_ptr<mode::Manager> modes;
  std::shared_ptr<mode::Lookups> lookups;  // the database look-ups when absent
  std::shared_ptr<Notifier> notifier;      // none: nothing is sent
  vask::logger::Logger logger;             // topic "encryptionMigration"
  // Called after each file was copied, before its proof, with the target's
  // full path: a test corrupts a copy here.
  std::function<void(const std::string& target)> after_copy;
  // The pool start-up work, when the start-up built it already; else the
  // migrator builds its own.
  std::shared_ptr<PoolInit> pool_init;
  // The pools' service paths; required, outlive the migrator.
  const zdpath::ServicePaths* service_paths = nullptr;
};

class EncryptedDriveMigrator {
 public:
  explicit EncryptedDriveMigrator(MigratorDeps deps);
  ~EncryptedDriveMigrator();
  EncryptedDriveMigrator(const EncryptedDriveMigrator&) = delete;
  EncryptedDriveMigrator& operator=(const EncryptedDriveMigrator&) = delete;

  // Hooks. None of them throws.
  void OnStoragePoolReady(const std::string& pool_id);
  void OnStoragePoolRemoved(const std::string& pool_id);
  // A shared-drive change; only "delete" acts.
  void OnSharedDriveChanged(const std::string& action, const std::string& pool_id, const model::Uuid& drive_id);
  model::PostSystemTrashDeleteFn PostSystemTrashDeleteFn();
  model::PostPersonalDriveTransferFn PostPersonalDriveTransferFn();
  model::PostPersonalDriveUpdateFn PostPersonalDriveUpdateFn();

  // Registers the nightly job when the schedule is on. The job runs until
  // its first success.
  void SetupCronjobFn(std::function<void()> job);
  // Turns the nightly job on. Throws "update schedule settings: ..." or
  // "add schedule job: ...".
  void ScheduleDriveMigration();
  // Whether the nightly job is registered.
  bool CronjobRegistered();

  // Migrates every hybrid drive of the pool, one after another. Single-drive
  // failures are notified and recorded, not thrown; a second run meanwhile
  // throws "migrate drives: system is already being used for migration".
  void MigrateAllDrives(const std::string& pool_id, const std::string& password);
  void MigrateSnapshot(const std::string& password, const model::drivepath::PathHelper& snapshot);
  void UpdateDriveModeAfterMigrationRestoration(const model::drivepath::PathHelper& drive);
  bool IsMigrationCompleted(const std::string& pool_id);

  // Status, estimates and failure records.
  std::pair<std::vector<model::Uuid>, std::vector<model::Uuid>> GetNeedMigrationDrives();
  std::pair<std::vector<model::Uuid>, std::vector<model::Uuid>> GetStoragePoolNeedMigrationDrives(
      const std::string& pool_id);
  model::DriveMigrationSummary GetDriveMigrationSummary();
  model::SnapshotMigration GetPersonalDriveSnapshotMigration(const model::Uuid& profile_id, const model::Uuid& snapshot_id);
  model::SnapshotMigration GetSharedDriveSnapshotMigration(const model::Uuid& drive_id, const model::Uuid& snapshot_id);
  std::chrono::seconds GetDriveMigrationEstimationTime();
  std::chrono::seconds GetSnapshotMigrationEstimationTime(const std::string& snapshot_full_path);
  bool IsPersonalDriveMigrating(const model::Uuid& profile_id) const;
  bool IsSharedDriveMigrating(const model::Uuid& drive_id) const;

  // Migrates one item (drive, system trash or snapshot) from start to end.
  void Migrate(const std::string& password, const model::drivepath::PathHelper& item);

 private:
  struct Walk;
  struct PathHelperMaps {
    std::map<model::Uuid, model::drivepath::PathHelper> personal;
    std::map<model::Uuid, model::drivepath::PathHelper> shared;
  };

  void MigrateDrive(const mode::Entity& entity, const std::string& password, const std::string& drive_path);
  void MigrateDriveSnapshot(const mode::Entity& entity, const std::string& password, const std::string& snapshot_path);
  void MigrateFiles(const mode::Entity& entity, const std::string& source_view, const std::string& target_view);
  void SaveMigration(const mode::Entity& entity);
  std::function<void()> TakeValidationOrRecoverySnapshot(const std::string& drive_path, const std::string& snapshot_path,
                                                         bool writable);
  std::function<void()> MountSnapshot(const std::string& password, const std::string& encrypted_dir, int mount_type,
                                      const std::string& mount_point);
  PathHelperMaps GetPDAndSDPathHelperMap(const std::vector<model::Uuid>& personal, const std::vector<model::Uuid>& shared);
  std::int64_t Usage(const std::string& path);
  void SendFinished(bool personal, const std::string& code, const model::drivepath::PathHelper& helper, const model::Uuid& id);
  void SaveFailedMigration(bool personal, const std::string& code, const model::Uuid& id);
  void AddCronjobLocked();
  model::SnapshotMigration SnapshotState(bool personal, const model::Uuid& drive_id, const model::Uuid& snapshot_id);
  void MigrateList(bool personal, const std::vector<model::Uuid>& ids,
                   const std::map<model::Uuid, model::drivepath::PathHelper>& helpers, const std::string& password,
                   bool& failed);

  MigratorDeps d_;
  std::shared_ptr<PoolInit> pool_init_;

  std::atomic<bool> is_drive_migrating_{false};
  mutable std::mutex ids_mu_;  // the three holders below
  model::Uuid personal_drive_migrating_;
  model::Uuid shared_drive_migrating_;
  model::Uuid snapshot_migrating_;

  std::mutex cron_mu_;  // cronjob_, cronjob_fn_, cronjob_id_
  std::unique_ptr<cron::Scheduler> cronjob_;
  std::function<void()> cronjob_fn_;
  std::optional<std::uint64_t> cronjob_id_;
};

}  // namespace sundrel::encryption::migration
