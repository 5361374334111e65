#pragma once

// The shared-drive manager: it keeps the four forms of every shared drive in
// step (the shared_drives row with its member and group rows, the folder on
// the pool, its quota, and its SMB share document) and announces every
// change on its change subject.
//
//   std::shared_ptr<shareddrive::Manager> drives = shareddrive::NewManager(logger, deps);
//   model::SharedDrive d = drives->Create({.name = "team", .members = {...}, .create_zdc_drive = true,
//                                          .storage_pool_id = pool});
//   drives->OperateSharedDrives(model::kDriveBatchOpDeactivate, {"team"});
//   drives->Delete(d);
//   auto mine = drives->GetSharedDrives({shareddrive::WithUserID(user_id), shareddrive::WithMembers()});
//
// Errors are vask::errors::Error. The distinct ones below carry their text as
// code and are recognised through the wrapping chain (Error::Has); every
// other failure is wrapped with the context of the step that failed
// ("zdc quota set err: ..."). Joined failures (batches, NFS isolation) are
// one model::CombinedError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/types.h"
#include "internal/model/encryption.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/model/shared_drive.h"
#include "internal/shareddrive/errors.h"
#include "internal/shareddriveevent/event.h"
#include "internal/zdchelper/config.h"
#include "internal/zdpath/drive_path.h"
#include "internal/storage/model.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/observer/hooks/hooks.h"

namespace vask::database {
class Executor;
class Service;
}  // namespace vask::database

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client

namespace sundrel::model::drivepath {
class PathHelper;
}  // namespace sundrel::model::drivepath

namespace sundrel::group {
class HelperSlot;
}  // namespace sundrel::group

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::shareddrive {

using model::Uuid;

// The fixed role ids of table roles: "admin", "owner", "editor", "viewer";
// any other name gives the nil id.
Uuid RoleID(std::string_view role_name);

// A hook around a deletion, given the drive's location (the shared drive's
// name on the service path of its pool). It reports nothing.
using DeleteFn = std::function<void(const zdpath::DrivePathPtr&)>;

// The hook of the drive encryption task manager run after an encryption or
// decryption task succeeded: (action, the drive's path helper, drive id).
// Throws on failure.
using PostTerminalSuccessFn =
    std::function<void(std::string_view action, const model::drivepath::PathHelper& path, const Uuid& drive_id)>;

struct CreateOptions {
  std::string name;
  // Gigabytes (10^9 bytes); absent: the pool's whole capacity; negative: unlimited.
  std::optional<std::int64_t> quota;
  // The user id and role name of each member are used.
  std::vector<model::Member> members;
  // Check the pool and create the folder; false: the folder exists already.
  bool create_zdc_drive = false;
  std::string storage_pool_id;
  std::vector<model::SharedDriveGroup> groups;
  // Properties of the new folder.
  std::optional<client::Prop> prop;
  bool samba_recycle_enabled = false;
};

// Listing options; each sets one field of a fresh GetConfig.
struct GetConfig {
  std::optional<Uuid> user_id;     // only drives visible to that user; absent or nil: everyone
  std::optional<std::string> status;
  bool usage = false;
  bool usage_flush = false;        // usage without uncommitted writes
  bool members = false;
  bool snapshot = false;
  bool remote_backup = false;
  bool encryption = false;
  bool groups = false;
  bool include_nfs_isolated = false;
};
using GetOption = std::function<void(GetConfig&)>;

GetOption WithUserID(const Uuid& user_id);
GetOption WithStatus(std::string status);
GetOption WithUsage();
GetOption WithUsageFlush();  // sets WithUsage too
GetOption WithMembers();
GetOption WithSnapshot();
GetOption WithRemoteBackup();
GetOption WithEncryption();
GetOption WithGroups();
GetOption WithNFSIsolated(bool include);

// The outcome of a batch: the drives that succeeded, the names that failed
// and, when any failed, their errors joined.
struct OperateResult {
  std::vector<model::SharedDrive> succeeded;
  std::vector<std::string> failed;
  std::optional<vask::errors::Error> error;
};

// The shared-drive operations, in the order of their slots.
class Manager {
 public:
  virtual ~Manager() = default;

  // 1, 2: append hooks in the order given (empty functions are dropped);
  // the handle takes them back. A deletion under way when they are taken
  // back finishes the hook it is running.
  [[nodiscard]] virtual vask::observer::hooks::Handle AddPostDeleteFn(std::vector<DeleteFn> fns) = 0;
  [[nodiscard]] virtual vask::observer::hooks::Handle AddPreDeleteFn(std::vector<DeleteFn> fns) = 0;
  // 3: removes the SMB share of each drive, clears its quota and publishes
  // one "update" event per drive found; throws the joined failures.
  virtual void ApplyNFSIsolation(const std::vector<Uuid>& drive_ids) = 0;
  // 4: an empty id passes; else kErrStoragePoolNotFound or
  // kErrStoragePoolNotReady, other lookup failures unchanged.
  virtual void CheckPoolReady(const std::string& pool_id) = 0;
  // 5: the record as stored. A failure undoes every step done before it.
  virtual model::SharedDrive Create(const CreateOptions& opts) = 0;
  // 6: the default drive's row ("Shared_Drive", unlimited, no pool), unless
  // it exists (pool_hooks.h).
  virtual void CreateDefaultSharedDrive() = 0;
  // 7, 8: the record needs its name; its pool id is looked up when empty.
  // Delete needs a ready pool and a deactivated drive; the storage-removed
  // form needs neither and leaves the folder to the pool's removal.
  // Delete gives the drive as it was deleted, with the members it removed,
  // both read inside the deleting transaction: a member added just before
  // the deletion is among them.
  virtual model::SharedDrive Delete(const model::SharedDrive& drive) = 0;
  virtual void DeleteOnStorageRemoved(const model::SharedDrive& drive) = 0;
  // 9, 10, 11.
  virtual void DisableNFSConnection(const std::string& name) = 0;
  virtual void DisableSambaConnection(const std::string& name) = 0;
  virtual void EnableSambaConnection(const std::string& name) = 0;
  // 12: a name without row gives an empty record (nil id), no error. Only
  // members, encryption, usage (flush) and groups apply.
  virtual model::SharedDrive GetSharedDrive(const std::string& name, const std::vector<GetOption>& opts = {}) = 0;
  // 13: shared drives (never USB rows), NFS-isolated ones only on request.
  virtual std::vector<model::SharedDrive> GetSharedDrives(const std::vector<GetOption>& opts = {}) = 0;
  // 14: the registration side of the change subject.
  virtual shareddriveevent::Observable& OnChanged() = 0;
  // 15: "delete", "activate" or "deactivate" of each name; a batch never
  // stops at a failing name. Another operation with at least one name gives
  // kErrInvalidBatchOperation as the result's error and empty lists.
  virtual OperateResult OperateSharedDrives(std::string_view op, const std::vector<std::string>& names) = 0;
  // 16: the hook for the drive encryption task manager.
  virtual PostTerminalSuccessFn PostEncryptionTerminalSuccess() = 0;
  // 17, 18, 20: the SMB share documents (samba_share.h).
  virtual void RegenAllSharedDriveSambaConfig() = 0;
  virtual void RemoveInvalidSambaConfigs() = 0;
  // 19: an id without row changes nothing and is no error.
  virtual void SetDeduplicationEverEnabled(const std::string& drive_id) = 0;
  // 20: `db` may be null (the raw handle is used then).
  virtual void UpdateSharedDriveSambaConfig(vask::database::Executor* db, const model::SharedDrive& drive) = 0;
};

// Publishes the event on the manager's change subject in the caller's task
// (the API's updates). A manager not made by NewManager publishes nothing.
void TriggerUpdateEvent(Manager& manager, const shareddriveevent::Event& e);

// Collaborators of other subsystems. Each may be absent until its subsystem
// exists; absent means: no snapshot summaries, no backup tasks, every drive
// "unencrypted" and not migrating.
class SnapshotOverview {
 public:
  virtual ~SnapshotOverview() = default;
  virtual std::vector<model::SharedDriveSnapshotSummary> GetSharedDriveSnapshotOverview() = 0;
};

class RemoteBackupTasks {
 public:
  virtual ~RemoteBackupTasks() = default;
  // Every task, with its creator loaded.
  virtual std::vector<model::RemoteBackupTask> GetTasks() = 0;
};

class DriveEncryptionGetter {
 public:
  virtual ~DriveEncryptionGetter() = default;
  // Throws the record-not-found error when the drive has no record.
  virtual model::SharedDriveEncryption GetSharedDriveEncryption(const Uuid& drive_id) = 0;
  virtual std::vector<model::SharedDriveEncryption> GetSharedDriveEncryptions() = 0;
};

class EncryptionMigrationStatus {
 public:
  virtual ~EncryptionMigrationStatus() = default;
  virtual bool IsSharedDriveMigrating(const Uuid& drive_id) = 0;
};

// The provision state of a pool (storage::multipool states); a pool the pool
// manager does not list throws its kErrPoolIDNotFound error.
using PoolStateFn = std::function<int(const std::string& pool_id)>;

struct Dependencies {
  // The database service; its raw handle (postgres::RawDB) runs the
  // transactions.
  std::shared_ptr<vask::database::Service> db;
  client::Daemon* zdc = nullptr;  // outlives the manager
  PoolStateFn pool_state;
  std::shared_ptr<SnapshotOverview> snapshots;
  std::shared_ptr<RemoteBackupTasks> remote_backups;
  std::shared_ptr<DriveEncryptionGetter> encryption;
  std::shared_ptr<EncryptionMigrationStatus> migration_status;
  // The group look-ups; outlives the manager. Null: no group resolves.
  group::HelperSlot* groups = nullptr;
  // The storage file system ("ZFS", "Btrfs").
  storage::FileSystemType file_system_type;
  // The account that owns the drives' folders (section "zdc").
  std::string drive_user = zdchelper::Config{}.drive_user;
  // The configured drive root (section "zdc"), for the tasks' URL paths.
  std::string root_dir = zdchelper::Config{}.root_dir;
  // The service paths of the pools (the console's); required, outlives the
  // manager.
  const zdpath::ServicePaths* service_paths = nullptr;
};

// The logger should carry the topic "sharedDriveManager". Event tasks still
// running when the manager goes are waited for by its destructor.
std::shared_ptr<Manager> NewManager(vask::logger::Logger logger, Dependencies deps);

}  // namespace sundrel::shareddrive
