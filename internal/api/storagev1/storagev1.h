#pragma once

// The v1 storage routes: the console's storage information; personal and
// shared drives as storage objects (lists, activation, size and properties,
// batches, and what becomes of unused drives: transfer, zip stream,
// archives); and the snapshot storage figures. The copy and move routes of
// resources live beside them (resource_ops.h).
//
//   auto storage = std::make_shared<storagev1::StorageAPIHandler>(std::move(deps));
//   router.GET("/v1/systems/storage", [storage](Context& c) { storage->GetStorageInfo(c); });
//
// Every route but the storage set-up first resolves the signed-in caller
// (403 without one); the set-up route is not offered and answers 501.
// Personal drives are storage profiles with the user who has them applied;
// their id is the storage profile's id. A drive is unused when its profile
// is disabled or no user has it applied any more. A running batch holds its
// personal drives against transfers, and a transfer holds its drive against
// batches, zip streams and archives. An archive belongs to the drive it was
// built from: its download and deletion answer 404 on another drive's route.
// Changes are reported to the event center after the answer, also those of
// a batch that partly failed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/types.h"
#include "internal/api/storagev1/resource_ops.h"
#include "internal/filebrowser/client.h"
#include "internal/drives/drive.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/model/basic.h"
#include "internal/model/sys_event.h"
#include "internal/model/user.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"
#include "internal/userservice/transfer.h"
#include "internal/zdc/quotagroup/quotagroup.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace vask::database {
class Service;
}  // namespace vask::database
namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace sundrel::archive {
class Manager;
}  // namespace sundrel::archive
namespace sundrel::api::shared {
class ClientNotifier;
}  // namespace sundrel::api::shared
namespace sundrel::api::shareddrivemgmt {
class RecycleBin;
}  // namespace sundrel::api::shareddrivemgmt
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::api::storagev1 {

using model::Uuid;

// The user service's personal-drive operations; every one throws on
// failure.
class PersonalDriveManager {
 public:
  virtual ~PersonalDriveManager() = default;
  virtual std::vector<model::PersonalDrive> GetPersonalDrives(
      const std::vector<userservice::GetPersonalDriveOption>& options) = 0;
  // Kind not found when no personal storage profile has the id, invalid
  // when it is no UUID.
  virtual model::PersonalDrive GetPersonalDrive(const std::string& profile_id) = 0;
  virtual void CreatePersonalDrive(const model::Policy& profile, const std::optional<client::Prop>& prop) = 0;
  virtual void UpdatePersonalDriveQuota(const model::Policy& profile) = 0;
  virtual void UpdatePersonalDriveProp(const model::Policy& profile, const client::Prop& prop) = 0;
  virtual userservice::BatchResult OperatePersonalDrives(std::string_view op,
                                                         const std::vector<model::PersonalDrive>& drives) = 0;
};

// The operations over the user service itself.
std::shared_ptr<PersonalDriveManager> NewUserServiceDrives(std::shared_ptr<userservice::UserService> users);

// The shared-drive manager's operations the routes use; every one throws on
// failure.
class SharedDriveOps {
 public:
  virtual ~SharedDriveOps() = default;
  // Every shared drive, NFS-isolated ones too, with usage, snapshot summary,
  // remote backup tasks and encryption state.
  virtual std::vector<model::SharedDrive> GetSharedDrives() = 0;
  // The drive of that name; an empty record (nil id) when none has it.
  virtual model::SharedDrive GetSharedDrive(const std::string& name) = 0;
  virtual shareddrive::OperateResult OperateSharedDrives(std::string_view op,
                                                         const std::vector<std::string>& names) = 0;
};

std::shared_ptr<SharedDriveOps> NewSharedDriveOps(std::shared_ptr<shareddrive::Manager> manager);

// What the storage routes use. An absent collaborator makes the routes that
// need it answer 500.
struct Deps {
  vask::logger::Logger log;
  // The manager check (the built-in managers group).
  std::shared_ptr<vask::database::Service> db_service;
  // Every storage pool with its provision state.
  std::function<std::vector<storage::multipool::StoragePool>()> pools;
  // The quota-group usage of the pool with the lowest number.
  std::function<zdc::quotagroup::PoolGroupUsage()> group_usage;
  // The stored user merged with the directory's record; throws on failure.
  std::function<model::User(const Uuid&)> user_details;
  // The stored user (the handler base's getUserByID): an unknown id throws
  // the access refusal.
  std::function<model::User(const std::string& id)> user_by_id;

  // "ZFS" or "Btrfs".
  std::string file_system_type;
  // Whether the user holds every listed permission on the shared drive of
  // that name; throws on failure.
  std::function<bool(const std::string& name, const std::vector<model::Permission>& permissions, const Uuid& user)>
      shared_drive_permission;
  // A drive of the registry by id; kind not found when no drive has it.
  std::function<drives::Drive(const std::string& id)> get_drive;
  // The snapshot coverage the configuration daemon reports (with its
  // retries): of a user's personal drive by user name, of personal drives by
  // user name, of shared drives by name (names that resolve to no drive are
  // left out), and of one snapshot by its snapshot path.
  std::function<model::SnapshotStorageInfo(const std::string& username)> personal_drive_coverage;
  std::function<std::map<std::string, model::SnapshotStorageInfo>(const std::vector<std::string>& usernames)>
      personal_drives_coverage;
  std::function<std::map<std::string, model::SnapshotStorageInfo>(const std::vector<std::string>& names)>
      shared_drives_coverage;
  std::function<model::SnapshotStorageInfo(const std::string& snapshot_path)> snapshot_coverage;

  // The personal and the shared drives.
  std::shared_ptr<PersonalDriveManager> personal_drives;
  std::shared_ptr<SharedDriveOps> shared_drives;
  // The SMB recycle bin state of each shared drive for the list; absent:
  // left empty.
  std::shared_ptr<shareddrivemgmt::RecycleBin> recycle_bins;
  // The directory's record of one user by id, and every directory user by
  // id (`no_cache`: bypassing the directory cache); both throw on failure.
  std::function<model::NosUser(const std::string& id)> directory_user;
  std::function<std::map<Uuid, model::NosUser>(bool no_cache)> directory_users;
  // The event center's process-and-report of a legacy event with its system
  // event; absent: nothing is reported.
  std::function<void(model::SysEvent, std::unique_ptr<google::protobuf::Message>)> report;
  // The clients' notices of a changed personal drive (by user name) and of
  // a deleted one (user id, storage profile id); absent: none.
  std::function<void(const std::string& username)> personal_drive_updated;
  std::function<void(const std::string& user_id, const std::string& profile_id)> personal_drive_deleted;
  // Runs work after the answer; absent: a detached thread.
  std::function<void(std::function<void()>)> spawn;

  // The hand-over of an unused personal drive to another user.
  std::shared_ptr<userservice::PersonalDriveTransferer> transfer;
  // Zip streams and archive builds of drive folders; the stored archives;
  // the clients' archive notices (absent: none).
  std::shared_ptr<const filebrowser::Client> files;
  std::shared_ptr<archive::Manager> archives;
  std::shared_ptr<shared::ClientNotifier> notifier;
  // Whether the drive data folder's encrypted content is locked; throws on
  // failure.
  std::function<bool(const std::string& data_folder)> data_folder_locked;
  // The pools' service folders, where the personal drive folders the
  // downloads read lie; they outlive the handler.
  const zdpath::ServicePaths* service_paths = nullptr;

  // The copy and move routes' own collaborators (their handler is built
  // beside this one).
  ResourceDeps resources;
};

// The archive entries of a removed personal drive whose folder holds
// ".data" and ".trashcan": the entries of ".data" at the top under their own
// names, and the trash as "<folder name>'s Drive Trash".
struct RemovedDriveFiles {
  std::vector<std::string> files;
  std::map<std::string, std::string> custom_file_paths;
};
RemovedDriveFiles GetRemovedPDV2FilesAndCustomFilePaths(const std::string& folder);

// The personal drives being transferred, each to the user that receives it,
// and the drives a running batch holds. At most one transfer of a drive runs
// at a time, and never beside a batch over it.
class TransferringDrives {
 public:
  // Records the pair and returns true when the drive is neither being
  // transferred nor held by a batch; otherwise changes nothing and returns
  // false.
  bool Add(const std::string& drive_id, const std::string& to_user_id);
  void Delete(const std::string& drive_id);
  // Whether any of the drives is being transferred or held by a batch
  // (false for none).
  bool Exist(const std::vector<std::string>& drive_ids) const;
  // The receiving user of the drive, when it is being transferred.
  std::optional<std::string> GetTransferTo(const std::string& drive_id) const;
  // Holds every drive for a batch and returns true, or, when one of them is
  // being transferred or held already, holds none and returns false.
  bool Reserve(const std::vector<std::string>& drive_ids);
  void Release(const std::vector<std::string>& drive_ids);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
  std::map<std::string, int> reserved_;
};

// The console's storage status (GET "/v1/systems/storage"). The brief form
// has "status", "diskInfo", "estimate" and "progress"; the detail form adds
// "totalQuota" and "usage".
struct StorageUsage {
  std::int64_t my_drives = 0;
  std::int64_t shared_drives = 0;
  std::int64_t system = 0;
  std::int64_t unassigned = 0;
};
struct StorageInfo {
  std::string status;
  StorageUsage usage;
  std::int64_t total_quota = 0;
  std::int64_t estimate = 0;
  std::int64_t progress = 0;

  model::View ToBrief() const;
  model::View ToDetail() const;
};

// The status word of the pool status reported to the console's front end.
std::string StorageStatusWord(std::string_view pool_status);

// Whether the caller may download, archive, transfer or operate on unused
// personal drives of these users (the nil id stands for a drive without a
// user): the console owner always, a manager unless another listed user is a
// manager, nobody else. Throws "get user details failed: ..." and "check
// drive user '<id>' failed: ..."; a refusal is the second value, "not
// allowed".
struct Permission {
  bool allowed = false;
  std::string refusal;
};
Permission CheckUnusedPersonalDriveOperationPermission(const Deps& deps, const std::vector<Uuid>& user_ids,
                                                       const Uuid& caller_id);

class StorageAPIHandler {
 public:
  explicit StorageAPIHandler(Deps deps);

  // GET "/v1/systems/storage": any signed-in user; "type=detail" selects the
  // detail form.
  void GetStorageInfo(vask::http::router::Context& c) const;
  // POST "/v1/systems/storage": 501 "unimplemented" for everybody.
  void SetupStorage(vask::http::router::Context& c) const;

  // Snapshot storage figures, on ZFS consoles only (403 elsewhere). A daemon
  // that cannot tell answers 409 "snapshot coverage calculation is
  // unavailable".
  // GET "/v1/systems/storage/snapshot": 501 with the body null.
  void GetSnapshotStorageInfo(vask::http::router::Context& c) const;
  // GET ".../snapshot/mydrive": the caller's own personal drive.
  void GetPersonalDriveSnapshotStorageInfo(vask::http::router::Context& c) const;
  // GET ".../snapshot/personal/{userId}": managers.
  void GetUserPersonalDriveSnapshotStorageInfo(vask::http::router::Context& c) const;
  // GET ".../snapshot/shared/{sharedDriveName}": managers.
  void GetSharedDriveSnapshotStorageInfo(vask::http::router::Context& c) const;
  // GET ".../snapshot/drives/{driveId}/{snapshotId}": the owner of the
  // personal drive, or a user who may view the shared drive; 403 for a USB
  // drive, which has no snapshots.
  void GetDriveSingleSnapshotStorageInfo(vask::http::router::Context& c) const;

  // Personal drives as storage objects, for managers (the read of one
  // also for its own user).
  // GET "/v1/systems/storage/personal" ("noPersonalDrive" also lists the
  // profiles without a drive).
  void GetPersonalDrives(vask::http::router::Context& c) const;
  // GET ".../personal/{storageProfileId}".
  void GetPersonalDrive(vask::http::router::Context& c) const;
  // POST ".../personal": activates the drive of a storage profile.
  void CreatePersonalDrive(vask::http::router::Context& c) const;
  // PATCH ".../personal": the size and, on ZFS, the properties.
  void UpdatePersonalDrive(vask::http::router::Context& c) const;
  // POST ".../personal/batch-operation": activates, deactivates or deletes
  // several drives; the console owner, or a manager when no other
  // manager's drive is among them.
  void OperateBatchPersonalDrives(vask::http::router::Context& c) const;

  // Shared drives as storage objects, for managers.
  // GET "/v1/systems/storage/shared".
  void GetSharedDrives(vask::http::router::Context& c) const;
  // POST ".../shared/batch-operation": activates, deactivates or deletes
  // drives by name.
  void OperateBatchSharedDrives(vask::http::router::Context& c) const;

  // What becomes of unused drives.
  // POST ".../personal/transfer": the content of an unused personal drive
  // into another user's drive (the unused-drive rule over both users).
  void TransferPersonalDrive(vask::http::router::Context& c) const;
  // GET ".../personal/{storageProfileId}/files": the unused drive as a zip
  // stream (the unused-drive rule).
  void DownloadPersonalDrive(vask::http::router::Context& c) const;
  // POST ".../personal/{storageProfileId}/archives": 202 with the archive's
  // "Location" (managers, under the unused-drive rule); GET and DELETE of
  // ".../archives/{archivePath}": the archive of that drive only.
  void CreatePersonalDriveArchive(vask::http::router::Context& c) const;
  void DownloadPersonalDriveArchive(vask::http::router::Context& c) const;
  void DeletePersonalDriveArchive(vask::http::router::Context& c) const;
  // The same for deactivated shared drives, for managers.
  void DownloadSharedDrive(vask::http::router::Context& c) const;
  void CreateSharedDriveArchive(vask::http::router::Context& c) const;
  void DownloadSharedDriveArchive(vask::http::router::Context& c) const;
  void DeleteSharedDriveArchive(vask::http::router::Context& c) const;

  TransferringDrives& Transferring() { return *transferring_; }
  const Deps& deps() const { return deps_; }

 private:
  bool IsZFS() const;
  // The manager check of the caller; false when it has answered.
  bool RequireManager(vask::http::router::Context& c, const Uuid& caller) const;
  // The caller's id; none when it has answered 403.
  std::optional<Uuid> Caller(vask::http::router::Context& c) const;
  // The manager check with its log texts (`refused` gets the refusal);
  // answers 500 with `internal_text` or the error itself, and 403.
  bool CheckManagerOr(vask::http::router::Context& c, const Uuid& caller, const char* refused,
                      bool fixed_internal) const;
  void Report(model::SysEvent event, std::unique_ptr<google::protobuf::Message> message) const;
  // The manager check, the body and its rules of a personal drive's create
  // or update; none after answering.
  struct ProfileBody;
  std::optional<ProfileBody> ProfileRequest(vask::http::router::Context& c, const Uuid& who, const char* what,
                                            bool create) const;
  // The "asyncId" and the format of an archive creation, after the manager
  // check; none after answering.
  std::optional<std::pair<Uuid, std::string>> ArchiveCreation(vask::http::router::Context& c, const Uuid& who,
                                                              const std::string& what) const;
  void Spawn(std::function<void()> work) const;

  // The folder of an unused personal drive with what its download takes;
  // none after answering 500.
  struct DriveFolder {
    std::string path;
    std::string data;  // the data folder whose lock counts
    filebrowser::ArchiveOpt opt;
    bool check_lock = false;  // the data's lock is checked first
  };
  std::optional<DriveFolder> PersonalDriveFolder(vask::http::router::Context& c,
                                                 const model::PersonalDrive& drive) const;
  // The folder of the unused personal drive `id` that the caller may
  // download: not in transfer, under the unused-drive rule, not enabled,
  // its data unlocked; none after answering.
  std::optional<DriveFolder> UnusedDriveFolder(vask::http::router::Context& c, const Uuid& who, const std::string& id,
                                               const std::string& what) const;
  // The data folder of a deactivated, unlocked shared drive; none after
  // answering.
  std::optional<std::string> DeactivatedSharedDriveFolder(vask::http::router::Context& c, const std::string& name,
                                                          const char* what) const;
  // False after answering 500 or 423.
  bool CheckUnlocked(vask::http::router::Context& c, const std::string& data_folder, const std::string& what) const;
  void Download(vask::http::router::Context& c, const std::string& folder, const filebrowser::ArchiveOpt& opt) const;
  // The "asyncId" parameter (nil when absent); none after answering 400.
  std::optional<Uuid> AsyncID(vask::http::router::Context& c) const;
  void BuildArchive(vask::http::router::Context& c, const Uuid& caller, const Uuid& id, const std::string& algo,
                    const std::string& folder, filebrowser::ArchiveOpt opt, std::string owner) const;
  // The download or deletion of the route's archive recorded under `owner`.
  void ServeArchive(vask::http::router::Context& c, const std::string& owner, bool remove) const;

  Deps deps_;
  std::shared_ptr<TransferringDrives> transferring_ = std::make_shared<TransferringDrives>();
  // The background work started without a spawner; joined when the handler
  // goes.
  mutable vask::workers::TaskGroup background_;
};

}  // namespace sundrel::api::storagev1
