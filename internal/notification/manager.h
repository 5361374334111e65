#pragma once

// The client notification manager: every part of the program tells the
// console's connected web and app clients what happened through it.
//
//   auto n = manager.NewStoragePoolStatusUpdateNotification(std::any(changed));
//   manager.NotifyClients(n->Events());   // ask once, push at once
//
// A push is fire-and-forget: nothing is queued, stored, retried or
// acknowledged, and its failures are logged, never returned. A
// notification whose recipients cannot be read reaches nobody; nothing
// falls back to every client.

#include <any>
#include <chrono>
#include <exception>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/model/file_resource.h"
#include "internal/model/m365_restoration.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "internal/notification/drive/drive.h"
#include "internal/notification/event/event.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace orvane::notification {
class Manager;
}  // namespace orvane::notification
namespace sundrel::group::grouptypes {
struct GroupRoleItem;
}  // namespace sundrel::group::grouptypes
namespace sundrel::deduplication::zfs {
struct Estimation;
}  // namespace sundrel::deduplication::zfs
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::model {
struct Snapshot;
struct PersonalDriveSnapshot;
struct SharedDriveSnapshot;
struct SnapshotDeletionNotif;
struct RemoteBackupTaskRun;
struct M365RestoreNCSNotif;
}  // namespace sundrel::model

namespace sundrel::notification {

// Yields the client events of one happening; built by a constructor of the
// manager, asked once, pushed with NotifyClients.
class Notification {
 public:
  virtual ~Notification() = default;
  // Computes the events; a second call would add them again.
  virtual event::Events Events() = 0;
};
using NotificationPtr = std::unique_ptr<Notification>;

// The shared part of every notification: the manager's logger and the
// events collected so far.
class BaseNotification : public Notification {
 public:
  explicit BaseNotification(vask::logger::Logger logger) : logger_(std::move(logger)) {}
  event::Events Events() override {
    Collect();
    return events_;
  }
  // Appends an event; repeated recipients are dropped (first kept, order
  // kept), empty ones are not.
  void AddEvent(std::string name, bool to_all, std::vector<std::string> to, std::string body);
  // The drive administrators; empty (with one error line naming `what`)
  // when they cannot be read.
  std::vector<std::string> AdminRecipients(vask::database::Executor* db, std::string_view what);
  const vask::logger::Logger& Logger() const { return logger_; }
  // An event built directly: recipients as given, no debug line.
  void Append(event::Event e) { events_.push_back(std::move(e)); }

 protected:
  virtual void Collect() {}
  vask::logger::Logger logger_;
  event::Events events_;
};

// A notification whose events one function computes when asked.
class FnNotification : public BaseNotification {
 public:
  using Fill = std::function<void(FnNotification&)>;
  FnNotification(vask::logger::Logger logger, Fill fill) : BaseNotification(std::move(logger)), fill_(std::move(fill)) {}

 protected:
  void Collect() override {
    if (fill_) fill_(*this);
  }

 private:
  Fill fill_;
};

struct ManagerDeps {
  vask::logger::Logger logger;  // topic "notificationManager"
  // The framework's client hub over the internal websocket server; null:
  // events are built and logged but reach nobody.
  orvane::notification::Manager* hub = nullptr;
  std::shared_ptr<vask::database::DB> db;
  client::Daemon* zdc = nullptr;
  // The pools' service folders; required, and outliving the manager.
  const zdpath::ServicePaths* service_paths = nullptr;
  zdc::drivequota::Service* quota = nullptr;
  drive::ExpandFn expand;
  std::function<std::string()> file_system_type;
  // The console owner's id; the nil id when there is none.
  std::function<model::Uuid()> console_owner;
  // The file browser's record of a file or folder (an OS path), paths as the
  // file system has them; throws when it cannot be read. Absent: none found.
  std::function<model::Resource(const std::string& os_path)> file_resource;
  // The directory's users by account name; throws when it cannot be read.
  std::function<model::OwnerMap()> user_full_names;
  // The directory's record of one user id; throws when it cannot be read.
  std::function<model::NosUser(const std::string& user_id)> directory_user;
  // The configured drive root ("zdc" rootDir; empty: none), for the URL
  // paths of OS paths (model::drivepath::FullPathToURLPath).
  std::string root_dir;
  std::chrono::milliseconds cache_ttl{30000};
  std::chrono::milliseconds cache_query_timeout{2000};
};

class Manager {
 public:
  // Throws (kind invalid) without the service paths.
  explicit Manager(ManagerDeps deps);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The push.
  void NotifyClients(const event::Events& events);
  void SendPersonalDriveUpdatedEvent(const std::string& username);
  void SendPersonalDriveDeletedEvent(const std::string& user_id, const std::string& id);

  // Services, system and uploads.
  NotificationPtr NewUploadNotification(std::string user_id, std::string upload_id, std::string task_id,
                                        std::string upload_err_code, std::string original_path,
                                        std::string actual_path);
  NotificationPtr NewSMBEnabledNotification();
  NotificationPtr NewTimeMachineEnabledNotification();
  NotificationPtr NewNFSEnabledNotification();
  NotificationPtr NewSystemPerfFileOperationStatusNotif(bool busy);
  NotificationPtr NewRemoteAccessOffNotif();

  // Storage pools, disks, caches and expansion units; the `event` is the
  // storage service's published value. Every one goes to the drive
  // administrators (the members of the built-in managers group).
  NotificationPtr NewStoragePoolNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageRaidGroupNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageDiskHotSpareNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageExpansionNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageDiskReplacedNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageDiskOfflinedNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageDiskOnlinedNotification(std::string event_type, std::any event);
  NotificationPtr NewStoragePoolStatusUpdateNotification(std::any event);
  NotificationPtr NewStorageDiskStateUpdateNotification(std::any event);
  NotificationPtr NewStorageCacheNotification(std::any event);
  NotificationPtr NewStorageCacheStatusUpdateNotification(std::any event);
  NotificationPtr NewStorageCacheSlotStateUpdateNotification(std::any event);
  NotificationPtr NewStorageDiskSmartTestUpdatedNotification(std::any event);
  NotificationPtr NewStoragePoolExpandedNotification(int pool_number, std::string pool_id);
  // `state`: 1 in progress, 2 successful, 3 failed, anything else unknown.
  NotificationPtr NewStoragePoolInitStatusUpdateNotification(std::string pool_id, int state);
  NotificationPtr NewStorageDiskIOStatUpdatedNotification(std::any event);

  // Data scrubbing of a pool, to the drive administrators; the statuses are
  // the scrubbing states ("idle", "inProgress", "paused") as given.
  NotificationPtr NewDataScrubbingStatusChangedNotification(int pool_number, std::string pool_id,
                                                            std::string old_status, std::string new_status);
  NotificationPtr NewDataScrubbingScheduleSkippedNotification(int pool_number, std::string pool_id);

  // A drive's storage figures after its files changed: "STORAGE_UPDATED"
  // with the console's usage, then the drive kind's event with the drive's
  // figures, both to the drive's audience; nothing when the drive has no
  // figures.
  NotificationPtr NewStorageUpdateNotification(std::string path);
  event::Events NewStorageUpdateEvents(const zdpath::DriveFilePath& path);
  // A deduplication estimate, to the console owner.
  NotificationPtr NewDeduplicationRatioEstimationUpdatedNotification(const deduplication::zfs::Estimation& estimate);

  // Sharing, groups and the directory.
  NotificationPtr NewSharedDriveNotification(const std::string& storage_pool_id, const model::Uuid& id,
                                             const model::DriveTypeColumn& drive_type, const std::string& name,
                                             std::vector<model::Member> original_members);
  NotificationPtr NewSharedDriveDeletedNotification(const model::Uuid& id, std::string name,
                                                    std::vector<model::Member> original_members);
  NotificationPtr NewDriveGroupRolesNotification(const std::string& storage_pool_id, const model::Uuid& drive_id,
                                                 const std::string& drive_name,
                                                 const model::DriveTypeColumn& drive_type,
                                                 const std::vector<group::grouptypes::GroupRoleItem>& group_roles,
                                                 const std::vector<std::string>& user_ids);
  NotificationPtr NewADIntegrationNotification(std::string event_type);

  // Files and folders (resource.cpp). The Events forms give their events at
  // once; paths in bodies are API URL paths unless said otherwise.
  event::Events NewResCreateEvents(const zdpath::DriveFilePath& path, const model::Resource* res);
  // An OS path: a drive file, or a path in a pool's system trash of removed
  // personal drives (the administrators hear of it); anything else gives no
  // event.
  event::Events NewResCreateEventsWithoutResource(const std::string& os_path);
  event::Events NewResUpdateEvents(const std::string& old_path, const zdpath::DriveFilePath& path,
                                   const model::Resource* res);
  event::Events NewResUpdateEventsWithoutResource(const std::string& old_os_path, const std::string& new_os_path);
  // `path` goes out as given.
  event::Events NewResDeleteEvents(const zdpath::DriveFilePath& file, const std::string& path);
  // The resource and attachment paths go out as given.
  event::Events NewResAttchCreateEvents(const zdpath::DriveFilePath& file, const std::string& resource_path,
                                        const std::string& attachment_path, const std::string& attachment_type,
                                        model::Time modify_time);
  // Paths relative to a pool's service folder.
  NotificationPtr NewResAttchCreateNotification(std::string resource_path, std::string attachment_path,
                                                std::string attachment_type, model::Time modify_time);
  // To the drive administrators only, whoever owned the paths.
  NotificationPtr NewResTransferNotification(std::string old_path, std::string new_path);
  NotificationPtr NewResOperationNotification(std::string user_id, std::string async_id, int err_status_code);
  NotificationPtr NewResBatchOperationNotification(const model::Uuid& user_id, const model::Uuid& async_id,
                                                   std::int64_t total_cnt,
                                                   std::vector<model::ResourceBatchOperationError> failed);
  // The record of an OS path with its owners and API URL paths; none when
  // the file browser cannot read it.
  std::optional<model::Resource> GetResource(const std::string& os_path);

  // Snapshots (snapshot.cpp). A nil triggering user is a scheduled run.
  NotificationPtr NewPDSnapshotCreateNotification(const model::Uuid& triggered_by,
                                                  const model::PersonalDriveSnapshot& snapshot, std::string err_code);
  NotificationPtr NewSDSnapshotCreateNotification(const model::Uuid& triggered_by,
                                                  const model::SharedDriveSnapshot& snapshot, std::string err_code);
  NotificationPtr NewSnapshotDeletionNotification(const model::SnapshotDeletionNotif& notif);
  // A null error: the restore succeeded.
  NotificationPtr NewPDSnapshotRestoreNotification(const model::Uuid& owner, const model::Uuid& personal_drive,
                                                   const model::Snapshot& snapshot, std::exception_ptr err);
  NotificationPtr NewSDSnapshotRestoreNotification(const model::Uuid& shared_drive, const model::Snapshot& snapshot,
                                                   std::exception_ptr err);
  NotificationPtr NewPDSnapshotDeleteRestoreProgressNotification(const model::Uuid& owner,
                                                                 const model::Uuid& personal_drive, int total_cnt,
                                                                 int deleting_cnt, double progress);
  NotificationPtr NewSDSnapshotDeleteRestoreProgressNotification(const model::Uuid& shared_drive, int total_cnt,
                                                                 int deleting_cnt, double progress);
  NotificationPtr NewPDSnapshotsDeletionNotification(const model::Uuid& owner, const model::Uuid& personal_drive,
                                                     int success_cnt, int fail_cnt);
  NotificationPtr NewSDSnapshotsDeletionNotification(const model::Uuid& shared_drive, int success_cnt, int fail_cnt);
  // To every connected client.
  NotificationPtr NewSnapshotRestoreTriggerNotification(bool disabled);

  // Encryption (encryption.cpp). Actions and targets are "encrypt" or
  // "decrypt"; progress and required space go out as given.
  NotificationPtr NewEncryptionCompletedNotification(const model::Uuid& user_id, std::string storage_pool_id,
                                                     std::string action, int succeeded_cnt, int failed_cnt);
  NotificationPtr NewEncryptionKeyUpdateNotification(const model::Uuid& user_id, std::string storage_pool_id,
                                                     bool succeeded);
  NotificationPtr NewAllResourcesDecryptionNotification(const model::Uuid& user_id, std::string storage_pool_id,
                                                        bool succeeded);
  NotificationPtr NewAllEncryptedDrivesUnlockingNotification(std::string storage_pool_id, std::int64_t total,
                                                             std::int64_t unlocked);
  NotificationPtr NewAllEncryptedDrivesUnlockedNotification(std::string storage_pool_id);
  NotificationPtr NewAllEncryptedDrivesUnlockFailedNotification(std::string storage_pool_id);
  NotificationPtr NewStoragePoolLockedNotification(std::string storage_pool_id);
  NotificationPtr NewPDEncryptionStartedNotification(const model::Uuid& storage_profile_id, std::string action,
                                                     std::chrono::nanoseconds eta);
  // An empty error code: succeeded. The metadata goes out unchanged.
  NotificationPtr NewPDEncryptionFinishedNotification(const model::Uuid& storage_profile_id, std::string action,
                                                      std::string err_code, const nlohmann::json& err_metadata);
  NotificationPtr NewPDEncryptionProgressNotification(const model::Uuid& storage_profile_id, std::string action,
                                                      double progress, std::chrono::nanoseconds eta);
  NotificationPtr NewSDEncryptionStartedNotification(const model::Uuid& shared_drive_id, std::string action,
                                                     std::chrono::nanoseconds eta);
  NotificationPtr NewSDEncryptionFinishedNotification(const model::Uuid& shared_drive_id, std::string action,
                                                      std::string err_code, const nlohmann::json& err_metadata);
  NotificationPtr NewSDEncryptionProgressNotification(const model::Uuid& shared_drive_id, std::string action,
                                                      double progress, std::chrono::nanoseconds eta);
  NotificationPtr NewEncryptedPDMigrationStartedNotif(const model::Uuid& storage_profile_id);
  NotificationPtr NewEncryptedPDMigrationFinishedNotif(const model::Uuid& storage_profile_id, std::string err_code,
                                                       std::int64_t required_space);
  NotificationPtr NewEncryptedPDMigrationProgressNotif(const model::Uuid& storage_profile_id, double progress);
  NotificationPtr NewEncryptedSDMigrationStartedNotif(const model::Uuid& shared_drive_id);
  NotificationPtr NewEncryptedSDMigrationFinishedNotif(const model::Uuid& shared_drive_id, std::string err_code,
                                                       std::int64_t required_space);
  NotificationPtr NewEncryptedSDMigrationProgressNotif(const model::Uuid& shared_drive_id, double progress);
  NotificationPtr NewEncryptedPDSnapshotMigrationFailedNotif(const model::Uuid& storage_profile_id,
                                                             std::string err_code, std::int64_t required_space);
  NotificationPtr NewEncryptedSDSnapshotMigrationFailedNotif(const model::Uuid& shared_drive_id, std::string err_code,
                                                             std::int64_t required_space);
  // A null error: restored.
  NotificationPtr NewEncryptedPDSnapshotMigrationRestorationNotif(const model::Uuid& user_id,
                                                                  const model::Uuid& snapshot_id, std::exception_ptr err);
  NotificationPtr NewEncryptedSDSnapshotMigrationRestorationNotif(const model::Uuid& shared_drive_id,
                                                                  const model::Uuid& snapshot_id, std::exception_ptr err);
  // Every connected client hears of these.
  NotificationPtr NewM365EncryptionMigrationProgressNotif(std::string task_id, double progress, std::string status,
                                                          model::EncryptionMigrationTargetState target_state,
                                                          std::int64_t eta_seconds);
  NotificationPtr NewM365EncryptionMigrationCompletedNotif(std::string task_id,
                                                           model::EncryptionMigrationTargetState target_state);
  NotificationPtr NewM365EncryptionMigrationFailedNotif(std::string task_id,
                                                        model::EncryptionMigrationTargetState target_state,
                                                        std::string err_msg);

  // Backups, restores and archives (backup.cpp).
  NotificationPtr NewRemoteBackupTaskRunStartedNotification(std::string task_id, std::string task_name);
  NotificationPtr NewRemoteBackupTaskRunProgressNotification(std::string task_id, std::string task_name,
                                                             std::chrono::nanoseconds eta, double speed,
                                                             double progress);
  NotificationPtr NewRemoteBackupTaskRunSucceededNotification(std::string task_id, std::string task_name);
  NotificationPtr NewRemoteBackupTaskRunFailedNotification(std::string task_id, std::string task_name,
                                                           const model::RemoteBackupTaskRun& run);
  NotificationPtr NewRemoteBackupTaskRunPartiallySuccessfulNotification(std::string task_id, std::string task_name,
                                                                        const model::RemoteBackupTaskRun& run);
  NotificationPtr NewRemoteBackupDeviceAuthSucceededNotification(const model::Uuid& user_id, std::string remote_type,
                                                                 std::string device_auth_id, std::string remote_id,
                                                                 std::string oauth2_account,
                                                                 const model::Uuid& account_id);
  NotificationPtr NewRemoteBackupDeviceAuthFailedNotification(const model::Uuid& user_id, std::string remote_type,
                                                              std::string device_auth_id, std::string err_code);
  NotificationPtr NewRemoteBackupDstDirRenameNotification(bool failed, bool conflict_detected, bool task_skipped);
  // An empty error code: created.
  NotificationPtr NewArchiveCreateCompletedNotification(std::string user_id, std::string archive_id,
                                                        std::string location, std::string err_code);
  NotificationPtr NewArchiveCreateProgressNotification(std::string user_id, std::string archive_id,
                                                       std::chrono::nanoseconds eta, double speed, double progress);
  NotificationPtr NewM365ArchiveCompletedNotification(std::string user_id, std::string archive_id,
                                                      std::string err_msg);
  NotificationPtr NewM365ArchiveProgressNotification(std::string user_id, std::string archive_id, double progress);
  // The OneDrive restore of each status, and the one chosen by a
  // restoration's status (an unknown status reads as failed).
  struct M365RestoreOneDrive {
    std::string id, task_id, restore_type, user_name;
    std::optional<std::string> file_name;
    std::int64_t restored_count = 0, total_count = 0;
  };
  NotificationPtr NewM365RestoreOneDriveIdleNotification(M365RestoreOneDrive r);
  NotificationPtr NewM365RestoreOneDriveInProgressNotification(M365RestoreOneDrive r);
  NotificationPtr NewM365RestoreOneDriveSuccessfulNotification(M365RestoreOneDrive r);
  NotificationPtr NewM365RestoreOneDrivePartiallySuccessfulNotification(M365RestoreOneDrive r);
  NotificationPtr NewM365RestoreOneDriveFailedNotification(M365RestoreOneDrive r);
  NotificationPtr NewM365RestoreOneDriveCancelledNotification(M365RestoreOneDrive r);
  NotificationPtr NewM365RestoreOneDriveNotification(const model::RestorationStatusChangedEvent& e);
  NotificationPtr NewM365RestoreNCSNotification(std::string event_type, const model::M365RestoreNCSNotif& payload);

  // Cloud storage backup (ncsbackup.cpp); the notifiers of ncsbackup.h
  // call these.
  NotificationPtr NewNCSBackupArchiveCompletedNotification(std::string archive_id, std::string archive_name,
                                                           std::string user_id, std::string err_msg);
  NotificationPtr NewNCSBackupArchiveProgressNotification(std::string archive_id, std::string archive_name,
                                                          std::string user_id, int progress);
  NotificationPtr NewNCSBackupDeleteNotification(std::string deletion_id, std::string task_id, std::string task_name,
                                                 std::string error_code, std::string phase);
  struct NCSBackupRestore {
    std::string restore_id, task_id, subject_type, drive_id, drive_type, name, version;
    std::vector<std::string> reason;
    int progress = 0;
    bool has_progress = false;
    std::string error_list_path;
  };
  NotificationPtr NewNCSBackupRestoreNotification(NCSBackupRestore r, std::string phase);

  // Recipient look-ups. Both throw: the database's error, or "get owner ID
  // err" for a console without an owner.
  std::vector<std::string> AdminUserIDs();
  std::vector<std::string> ConsoleOwnerIDList();
  // The audiences' view of the manager's members.
  const drive::Deps& DriveDeps() const { return drive_deps_; }
  const vask::logger::Logger& Logger() const { return deps_.logger; }

 private:
  // One event to the drive administrators, its body computed when asked;
  // `what` names the failed read in the log.
  NotificationPtr AdminNotification(std::string name, std::function<std::string()> body, std::string what);

  struct Caches;
  ManagerDeps deps_;
  std::unique_ptr<Caches> caches_;
  drive::Deps drive_deps_;
};

// The ncp v4 event message of one event, in binme framing.
std::string BuildMessage(const event::Event& e);

}  // namespace sundrel::notification
