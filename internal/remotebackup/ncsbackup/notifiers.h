#pragma once

// What the cloud storage backup tells the console's clients as its archives,
// deletions and restores move on: three notifier interfaces that its
// service takes among its dependencies, and the reason code of a failure.
//
//   restore->OnDriveFailed(id, task, drive, "personal", "ann", "7", {ClassifyNCSReason(&e)}, log_path);

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/uuid/uuid.h"

namespace sundrel::remotebackup::ncsbackup {

// The drive type text of a backed-up drive.
using DriveType = std::string;
// "drive" for drive-level restore events, the item kind ("folder", ...)
// otherwise.
using RestoreSubjectType = std::string;
inline constexpr std::string_view kRestoreSubjectDrive = "drive";

// Zip archives of backed-up items. `archive_name` is the base name of the
// archive file. A null error is no failure.
class ArchiveNotifier {
 public:
  virtual ~ArchiveNotifier() = default;
  virtual void OnCreated(const model::Uuid& archive_id, const std::string& archive_name,
                         const std::string& user_id) = 0;
  virtual void OnFailed(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id,
                        const std::exception* err) = 0;
  virtual void OnProgress(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id,
                          int progress) = 0;
};

// The deletion of all cloud data of a task.
class DeleteNotifier {
 public:
  virtual ~DeleteNotifier() = default;
  virtual void OnIdle(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name) = 0;
  virtual void OnInProgress(const model::Uuid& deletion_id, const model::Uuid& task_id,
                            const std::string& task_name) = 0;
  virtual void OnSuccessful(const model::Uuid& deletion_id, const model::Uuid& task_id,
                            const std::string& task_name) = 0;
  virtual void OnFailed(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name,
                        const std::exception* err) = 0;
};

// Restores; the drive-level calls are skipped for a restore of items.
// `name` is the display name of the drive or item, `version` the backup
// version's id as text.
class RestoreNotifier {
 public:
  virtual ~RestoreNotifier() = default;
  virtual void OnIdle(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                      const DriveType& drive_type, const std::string& name, const std::string& version) = 0;
  virtual void OnInProgress(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                            const DriveType& drive_type, const std::string& name, const std::string& version,
                            int progress) = 0;
  virtual void OnDriveSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                 const model::Uuid& drive_id, const DriveType& drive_type, const std::string& name,
                                 const std::string& version) = 0;
  virtual void OnDrivePartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                          const model::Uuid& drive_id, const DriveType& drive_type,
                                          const std::string& name, const std::string& version,
                                          const std::vector<std::string>& reasons,
                                          const std::string& error_list_path) = 0;
  virtual void OnDriveFailed(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                             const DriveType& drive_type, const std::string& name, const std::string& version,
                             const std::vector<std::string>& reasons, const std::string& error_list_path) = 0;
  virtual void OnDriveCancelled(const model::Uuid& restore_id, const model::Uuid& task_id,
                                const model::Uuid& drive_id, const DriveType& drive_type, const std::string& name,
                                const std::string& version) = 0;
  virtual void OnItemInProgress(const model::Uuid& restore_id, const model::Uuid& task_id,
                                const model::Uuid& drive_id, const DriveType& drive_type,
                                const RestoreSubjectType& subject_type, const std::string& name,
                                const std::string& version) = 0;
  virtual void OnItemSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                const model::Uuid& drive_id, const DriveType& drive_type,
                                const RestoreSubjectType& subject_type, const std::string& name,
                                const std::string& version) = 0;
  virtual void OnItemPartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                         const model::Uuid& drive_id, const DriveType& drive_type,
                                         const RestoreSubjectType& subject_type, const std::string& name,
                                         const std::string& version, const std::vector<std::string>& reasons,
                                         const std::string& error_list_path) = 0;
  virtual void OnItemFailed(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                            const DriveType& drive_type, const RestoreSubjectType& subject_type,
                            const std::string& name, const std::string& version,
                            const std::vector<std::string>& reasons, const std::string& error_list_path) = 0;
};

// The reason code of a failure, tested in this order: drive locked, drive
// NFS-isolated, storage full (also the system's no-space error), cloud quota
// exceeded, no subscription, subscription expired, device suspended,
// snapshot or item gone, drive not found, cloud unreachable, else
// "E_UNKNOWN". No error gives the empty text.
std::string ClassifyNCSReason(const std::exception* err);

}  // namespace sundrel::remotebackup::ncsbackup
