#pragma once

// Builders of legacy events: each turns domain records into a SysEvent for
// the event center, fixing the final type name and filling the parameters
// with ids and display texts.
//
//   auto event = GenUserSysEvent("userAdded", 0, admin, user);
//   event.type == "userAddedWithPersonalDrive";
//   event.data.params["quota"]->text == "the same size as the console";
//
// The alarm trigger maps the type names to alarms and reads the parameters
// for its texts, so type names, parameter keys and texts are a contract with
// it and stay exactly as they are. Every builder is pure, never fails and
// never logs; missing inputs give an empty event (empty type, no parameters)
// where a builder says so. Parameters left unset are absent from the event;
// its timestamp is the zero time unless a builder sets it.
//
// Joined lists carry the joined text and one entry per item with separator
// entries between them: "A, B, and C" with ", " and ", and " entries of type
// "plain" (two items give "A, and B"); disk lists of pool and hot-spare
// events join two disks as "A and B" with an untyped " and " entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/encryption.h"
#include "internal/model/file_sharing.h"
#include "internal/model/policy.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/model/shared_drive.h"
#include "internal/model/sys_event.h"
#include "internal/model/user.h"
#include "internal/storage/model.h"

namespace sundrel::systemevent {

using model::SysEvent;
using model::SysEventType;

// A Microsoft 365 backup task as its encryption events name it.
struct M365TaskInfo {
  std::string id;
  std::string name;
};

// Users and personal drives. Limits are in GB; a limit of 0 or less reads
// "the same size as the console".

// With a limit, "adminAdded" becomes "adminAddedWithPersonalDrive" with the
// quota, "adminDeleted" becomes "adminDeletedWithPersonalDrive" without it,
// and "adminActivatedWithPersonalDrive" gets the quota.
SysEvent GenAdminSysEvent(const SysEventType& type, std::optional<std::int64_t> limit_gb, const model::NosUser& admin);
// With a limit, "userAdded", "userDeleted", "userActivated" and
// "userDeactivated" gain "WithPersonalDrive" and every type gets the quota.
// An admin with the nil id is the "Host Admin".
SysEvent GenUserSysEvent(const SysEventType& type, std::optional<std::int64_t> limit_gb, const model::NosUser& admin,
                         const model::NosUser& user);
SysEvent GenMyDriveSysEvent(const SysEventType& type, std::int64_t limit_gb, const model::NosUser& admin,
                            const model::NosUser& user);
SysEvent GenMyDriveLimitChangedSysEvent(std::int64_t old_limit_gb, std::int64_t new_limit_gb,
                                        const model::NosUser& admin, const model::NosUser& user);
SysEvent GenPersonalDriveTransferredSysEvent(const model::NosUser& receiver, const model::PersonalDrive& drive);

// Shared drives and permissions.
SysEvent GenSharedDriveSysEvent(const SysEventType& type, std::int64_t limit_gb, const model::NosUser& admin,
                                const model::SharedDrive& drive);
SysEvent GenSharedDriveRenamedSysEvent(std::string_view old_name, std::string_view new_name,
                                       const model::NosUser& admin, const model::SharedDrive& drive);
SysEvent GenSharedDriveLimitChangedSysEvent(std::int64_t old_limit_gb, std::int64_t new_limit_gb,
                                            const model::NosUser& admin, const model::SharedDrive& drive);
// The role shows with its first letter upper-cased; "sharedDrivePermissionAdded"
// also carries the article of the role as the member record writes it.
SysEvent GenSharedDrivePermSysEvent(const model::UserSharedDrive& member, const SysEventType& type,
                                    const model::NosUser& admin, const model::NosUser& user);
SysEvent GenSharedDriveUserGroupPermissionSysEvent(const SysEventType& type, std::string_view role,
                                                   const model::NosUser& admin, const model::SharedDrive& drive,
                                                   const model::Group& group);

// Snapshots: the first snapshot of the list (an all-zero one when the list is
// empty) gives the time; "taken" events are stamped with its creation time.
SysEvent GenPersonalDriveSnapshotSysEvent(const SysEventType& type, const std::vector<model::Snapshot>& snapshots,
                                          const model::NosUser& admin, const model::NosUser& user);
// A shared drive's unnamed snapshot is labelled as
// GetSnapshotTimestampTextFromTimeAndName does on `file_system_type`.
SysEvent GenSharedDriveSnapshotSysEvent(const SysEventType& type, const std::vector<model::Snapshot>& snapshots,
                                        const model::NosUser& admin, const model::SharedDrive& drive,
                                        std::string_view file_system_type);

// Remote backup.
SysEvent GenRemoteBackupTaskSysEvent(const SysEventType& type, const model::NosUser& admin,
                                     const model::RemoteBackupTask& task);
// The failure outcomes (and the destination rename outcomes) carry a
// "Learn More" action; other outcomes carry none.
SysEvent GenRemoteBackupTaskRunSysEvent(const SysEventType& type, const model::RemoteBackupTask& task);
SysEvent GenRemoteBackupTaskRunPartiallySuccessfulSysEvent(const model::RemoteBackupTask& task);
SysEvent GenRemoteBackupTaskRunDrivesLockedSysEvent(const SysEventType& type, const model::RemoteBackupTask& task);
SysEvent GenRemoteBackupTaskRunRsyncSrcServerInaccessibleSysEvent(const model::RemoteBackupTask& task);
SysEvent GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(const model::RemoteBackupTask& task);
SysEvent GenRemoteBackupTaskDstDirRenameFailedSysEvent(const model::RemoteBackupTask& task);
SysEvent GenRemoteBackupTaskDstDirConflictDetectedSysEvent(const model::RemoteBackupTask& task);
SysEvent GenRemoteBackupTaskDstDirRenameSkippedSysEvent(const model::RemoteBackupTask& task);

// Drive and task encryption. One drive (or task) gives a single parameter,
// any other count a joined list.
SysEvent GenDriveEncryptionSysEvent(const SysEventType& type, const std::vector<model::EncryptionDrive>& drives,
                                    const model::NosUser& admin);
SysEvent GenDriveEncryptionFileNameErrorSysEvent(const SysEventType& type, std::int64_t file_count,
                                                 const model::NosUser& admin, const model::EncryptionDrive& drive);
SysEvent GenDriveEncryptionNotEnoughSpaceErrorSysEvent(const SysEventType& type, std::string_view size,
                                                       const model::NosUser& admin,
                                                       const model::EncryptionDrive& drive);
SysEvent GenM365TaskEncryptionSysEvent(const SysEventType& type, const std::vector<M365TaskInfo>& tasks,
                                       const model::NosUser& admin);
SysEvent GenM365TaskEncryptionOtherErrorSysEvent(const SysEventType& type, std::string_view task_id,
                                                 std::string_view task_name, const model::NosUser& admin);
// The pool shows as "Storage Pool <number>", or "Storage Pool" for number 0.
SysEvent GenEncryptionAdminSysEvent(const SysEventType& type, const model::NosUser& admin,
                                    const storage::Pool& pool);
SysEvent GenEncryptionVerifyPermissionActionSysEvent(const SysEventType& type, const storage::Pool& pool);

// NFS: no host name gives an empty event, one "nfsResolveHostnameFailed",
// several "nfsResolveHostnamesFailed".
SysEvent GenNFSResolveHostnameFailedSysEvent(const std::vector<std::string>& hostnames);

// Storage pools and caches.
// No disk gives an empty event.
SysEvent GenPoolActionSysEvent(const SysEventType& type, std::string_view pool_id, int pool_number,
                               const std::vector<storage::DiskName>& disks);
// Modes "readOnly" and "readWrite" are shown; any other mode is left out.
SysEvent GenCacheActionSysEvent(const SysEventType& type, std::string_view pool_id, int pool_number,
                                std::string_view cache_mode, bool with_action);
SysEvent GenCacheActionSysEventForZFS(const SysEventType& type, const std::vector<std::string>& pool_ids,
                                      const std::vector<int>& pool_numbers, bool with_action);
// No disk in the list gives an empty event.
SysEvent GenGlobalHotSpareSectorFormatNotSupportedSysEvent(const storage::DiskName& spare,
                                                           std::string_view sector_format,
                                                           const std::vector<storage::DiskName>& disks);

// Share links: "sharedLinkAccessed" on success, else "sharedLinkAccessFailed",
// or "sharedLinkRemovedDueToTooManyFailedAttempts" when an attempt limit is
// given. No link, or a link with neither a shared drive nor a creator, gives
// an empty event.
SysEvent GenSharedLinkAuthAttemptSysEvent(const model::FileSharingWithResource* link, std::string_view address,
                                          bool succeeded, std::optional<std::uint64_t> attempt_limit);

}  // namespace sundrel::systemevent
