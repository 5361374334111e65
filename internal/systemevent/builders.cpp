#include "internal/systemevent/builders.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/systemevent/storage_texts.h"
#include "internal/systemevent/texts.h"
#include "internal/zdpath/utils.h"
#include "vask/strings/strings.h"

namespace sundrel::systemevent {
namespace {

using model::OptParam;
using model::SysEventDataParam;
using model::SysEventDataTextID;

constexpr std::string_view kActionLearnMore = "Learn More";
constexpr std::string_view kActionViewSnapshots = "View Snapshots";
constexpr std::string_view kActionStorage = "Control Plane / Storage";
constexpr std::string_view kTypePlain = "plain";

OptParam Param(std::string id, std::string text, std::string type = "") {
  return SysEventDataParam{std::move(id), std::move(text), std::move(type), {}};
}
OptParam Text(std::string text) { return Param("", std::move(text)); }

OptParam UserRef(const model::NosUser& user) { return Param(user.id.String(), user.Name()); }
OptParam DriveRef(const model::SharedDrive& drive) { return Param(drive.basic.id.String(), drive.name); }
OptParam TaskRef(const model::RemoteBackupTask& task) { return Param(task.basic.id.String(), task.name); }

// The data of a remote backup event: the task and the action offered.
template <class Record>
Record TaskWithAction(const model::RemoteBackupTask& task, std::string_view action = kActionLearnMore) {
  Record data;
  data.task = TaskRef(task);
  data.action = Text(std::string(action));
  return data;
}

std::string SizeTextOfLimit(std::int64_t limit_gb) {
  constexpr std::int64_t kGB = 1'000'000'000;
  if (limit_gb <= 0) return "the same size as the console";
  // Beyond what bytes can hold in 64 bits the text is formed from the GB
  // count itself, so the product never overflows.
  if (limit_gb > std::numeric_limits<std::int64_t>::max() / kGB) {
    std::string text = fmt::format("{:.2f}", static_cast<double>(limit_gb) / 1e3);
    if (text.ends_with(".00")) text.resize(text.size() - 3);
    return text + " TB";
  }
  return GetHumanReadableSizeForLimit(limit_gb * kGB);
}

std::string ArticleOf(std::string_view text) {
  if (text.empty()) return "";
  return std::string_view("aeiou").find(text.front()) != std::string_view::npos ? "an" : "a";
}

// Items joined by ", ", the last by ", and ", with a "plain" separator entry
// between every two items.
OptParam JoinedList(const std::vector<SysEventDataTextID>& items) {
  SysEventDataParam param;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      const std::string separator = i + 1 == items.size() ? ", and " : ", ";
      param.text += separator;
      param.sub_text_ids.push_back({"", separator, std::string(kTypePlain)});
    }
    param.text += items[i].text;
    param.sub_text_ids.push_back(items[i]);
  }
  return param;
}

// Disks of pool and hot-spare events: two disks are joined by a bare " and ".
OptParam DiskList(const std::vector<storage::DiskName>& disks) {
  std::vector<SysEventDataTextID> items;
  items.reserve(disks.size());
  for (const auto& disk : disks) items.push_back({disk.slot_id, disk.String(), ""});
  if (items.size() != 2) return JoinedList(items);
  SysEventDataParam param;
  param.text = items[0].text + " and " + items[1].text;
  param.sub_text_ids = {items[0], {"", " and ", ""}, items[1]};
  return param;
}

std::string DriveIDType(const model::EncryptionDrive& drive) {
  return drive.path_helper ? GetTextIDType(*drive.path_helper) : "";
}
OptParam EncryptionDriveRef(const model::EncryptionDrive& drive) {
  return Param(drive.id.String(), drive.name, DriveIDType(drive));
}

std::string PoolTextForEncryption(const storage::Pool& pool) {
  return pool.number == 0 ? "Storage Pool" : PoolDisplayName(pool.number);
}

const model::Snapshot& FirstOf(const std::vector<model::Snapshot>& snapshots) {
  static const model::Snapshot kNone{};
  return snapshots.empty() ? kNone : snapshots.front();
}

bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

}  // namespace

SysEvent GenAdminSysEvent(const SysEventType& type, std::optional<std::int64_t> limit_gb,
                          const model::NosUser& admin) {
  model::SysEventDataAdmin data;
  data.admin = UserRef(admin);
  SysEventType final_type = type;
  if (limit_gb) {
    if (type == "adminAdded") {
      final_type = "adminAddedWithPersonalDrive";
      data.quota = Text(SizeTextOfLimit(*limit_gb));
    } else if (type == "adminDeleted") {
      final_type = "adminDeletedWithPersonalDrive";
    } else if (type == "adminActivatedWithPersonalDrive") {
      data.quota = Text(SizeTextOfLimit(*limit_gb));
    }
  }
  return model::NewSysEvent(final_type, data);
}

SysEvent GenUserSysEvent(const SysEventType& type, std::optional<std::int64_t> limit_gb, const model::NosUser& admin,
                         const model::NosUser& user) {
  model::SysEventDataUser data;
  data.admin = admin.id.IsNil() ? Text("Host Admin") : UserRef(admin);
  data.user = UserRef(user);
  SysEventType final_type = type;
  if (limit_gb) {
    data.quota = Text(SizeTextOfLimit(*limit_gb));
    if (IsOneOf(type, {"userAdded", "userDeleted", "userActivated", "userDeactivated"})) {
      final_type += "WithPersonalDrive";
    }
  }
  return model::NewSysEvent(final_type, data);
}

SysEvent GenMyDriveSysEvent(const SysEventType& type, std::int64_t limit_gb, const model::NosUser& admin,
                            const model::NosUser& user) {
  model::SysEventDataMyDrive data;
  data.admin = UserRef(admin);
  data.user = UserRef(user);
  data.after = Text(SizeTextOfLimit(limit_gb));
  return model::NewSysEvent(type, data);
}

SysEvent GenMyDriveLimitChangedSysEvent(std::int64_t old_limit_gb, std::int64_t new_limit_gb,
                                        const model::NosUser& admin, const model::NosUser& user) {
  model::SysEventDataMyDrive data;
  data.admin = UserRef(admin);
  data.user = UserRef(user);
  data.before = Text(SizeTextOfLimit(old_limit_gb));
  data.after = Text(SizeTextOfLimit(new_limit_gb));
  return model::NewSysEvent("myDriveLimitChanged", data);
}

SysEvent GenPersonalDriveTransferredSysEvent(const model::NosUser& receiver, const model::PersonalDrive& drive) {
  model::SysEventDataMyDrive data;
  data.admin = UserRef(receiver);
  const auto& owner_id = drive.user.basic.id;
  data.user = Param(owner_id.IsNil() ? "" : owner_id.String(), drive.storage_profile.name);
  return model::NewSysEvent("personalDriveTransferred", data);
}

SysEvent GenSharedDriveSysEvent(const SysEventType& type, std::int64_t limit_gb, const model::NosUser& admin,
                                const model::SharedDrive& drive) {
  model::SysEventDataSharedDrive data;
  data.admin = UserRef(admin);
  data.shared_drive = DriveRef(drive);
  data.after = Param(drive.basic.id.String(), SizeTextOfLimit(limit_gb));
  return model::NewSysEvent(type, data);
}

SysEvent GenSharedDriveRenamedSysEvent(std::string_view old_name, std::string_view new_name,
                                       const model::NosUser& admin, const model::SharedDrive& drive) {
  model::SysEventDataSharedDrive data;
  data.admin = UserRef(admin);
  data.shared_drive = DriveRef(drive);
  data.before = Param(drive.basic.id.String(), std::string(old_name));
  data.after = Param(drive.basic.id.String(), std::string(new_name));
  return model::NewSysEvent("sharedDriveRenamed", data);
}

SysEvent GenSharedDriveLimitChangedSysEvent(std::int64_t old_limit_gb, std::int64_t new_limit_gb,
                                            const model::NosUser& admin, const model::SharedDrive& drive) {
  model::SysEventDataSharedDrive data;
  data.admin = UserRef(admin);
  data.shared_drive = DriveRef(drive);
  data.before = Text(SizeTextOfLimit(old_limit_gb));
  data.after = Text(SizeTextOfLimit(new_limit_gb));
  return model::NewSysEvent("sharedDriveLimitChanged", data);
}

SysEvent GenSharedDrivePermSysEvent(const model::UserSharedDrive& member, const SysEventType& type,
                                    const model::NosUser& admin, const model::NosUser& user) {
  model::SysEventDataSharedDrivePermission data;
  data.admin = UserRef(admin);
  data.user = UserRef(user);
  data.shared_drive = Param(member.id.String(), member.name);
  std::string role = member.role;
  if (!role.empty()) role[0] = vask::strings::UpperAscii(role[0]);
  data.role = Text(role);
  if (type == "sharedDrivePermissionAdded") data.article = Text(ArticleOf(member.role));
  return model::NewSysEvent(type, data);
}

SysEvent GenSharedDriveUserGroupPermissionSysEvent(const SysEventType& type, std::string_view role,
                                                   const model::NosUser& admin, const model::SharedDrive& drive,
                                                   const model::Group& group) {
  model::SysEventDataSharedDriveUserGroupPermission data;
  data.admin = UserRef(admin);
  data.shared_drive = DriveRef(drive);
  data.user_group = Param(group.basic.id.String(), group.name);
  data.role = Text(std::string(role));
  return model::NewSysEvent(type, data);
}

SysEvent GenPersonalDriveSnapshotSysEvent(const SysEventType& type, const std::vector<model::Snapshot>& snapshots,
                                          const model::NosUser& admin, const model::NosUser& user) {
  const model::Snapshot& first = FirstOf(snapshots);
  model::SysEventDataPersonalDriveSnapshot data;
  data.user = UserRef(user);
  bool stamped = false;
  if (type == "personalDriveSnapshotDeleted") {
    data.admin = UserRef(admin);
    data.timestamp = Text(GetSnapshotTimestampText(first.basic.created_at));
  } else if (type == "personalDriveSnapshotsDeleted") {
    data.admin = UserRef(admin);
    data.number = Text(std::to_string(snapshots.size()));
  } else if (type == "scheduledPersonalDriveSnapshotTaken") {
    data.timestamp = Text(GetSnapshotTimestampText(first.basic.created_at));
    stamped = true;
  } else if (type == "scheduledPersonalDriveSnapshotFailedAllLocked" ||
             type == "scheduledPersonalDriveSnapshotFailedStorageFull") {
    data.personal_drive = Text(GetPersonalDriveText(user.Name()));
  }
  SysEvent event = model::NewSysEvent(type, data);
  if (stamped) event.timestamp = first.basic.created_at;
  return event;
}

SysEvent GenSharedDriveSnapshotSysEvent(const SysEventType& type, const std::vector<model::Snapshot>& snapshots,
                                        const model::NosUser& admin, const model::SharedDrive& drive,
                                        std::string_view file_system_type) {
  const model::Snapshot& first = FirstOf(snapshots);
  const auto time_text = [&] { return Text(GetSnapshotTimestampText(first.basic.created_at)); };
  const auto label_text = [&] {
    return Text(GetSnapshotTimestampTextFromTimeAndName(file_system_type, first.basic.created_at, first.name));
  };
  model::SysEventDataSharedDriveSnapshot data;
  data.shared_drive = DriveRef(drive);
  const OptParam article = Text(ArticleOf(drive.name));
  bool stamped = false;
  if (type == "sharedDriveSnapshotTaken") {
    data.admin = UserRef(admin);
    data.timestamp = time_text();
    data.article = article;
    stamped = true;
  } else if (type == "sharedDriveSnapshotDeleted") {
    data.admin = UserRef(admin);
    data.timestamp = label_text();
    data.action = Text(std::string(kActionViewSnapshots));
    data.article = article;
  } else if (type == "sharedDriveSnapshotRestored" || type == "sharedDriveSnapshotRestorationFailed") {
    data.admin = UserRef(admin);
    data.timestamp = label_text();
    data.article = article;
  } else if (type == "sharedDriveSnapshotsDeleted") {
    data.admin = UserRef(admin);
    data.number = Text(std::to_string(snapshots.size()));
    data.action = Text(std::string(kActionViewSnapshots));
  } else if (type == "scheduledSharedDriveSnapshotTaken") {
    data.timestamp = time_text();
    stamped = true;
  } else if (type == "sharedDriveSnapshotGenerationFailed") {
    data.admin = UserRef(admin);
    data.article = article;
  }
  SysEvent event = model::NewSysEvent(type, data);
  if (stamped) event.timestamp = first.basic.created_at;
  return event;
}

SysEvent GenRemoteBackupTaskSysEvent(const SysEventType& type, const model::NosUser& admin,
                                     const model::RemoteBackupTask& task) {
  model::SysEventDataRemoteBackupTask data;
  data.admin = UserRef(admin);
  data.task = TaskRef(task);
  return model::NewSysEvent(type, data);
}

SysEvent GenRemoteBackupTaskRunSysEvent(const SysEventType& type, const model::RemoteBackupTask& task) {
  model::SysEventDataRemoteBackupTaskRun data;
  data.task = TaskRef(task);
  if (IsOneOf(type, {"remoteBackupTaskRunFailed", "remoteBackupTaskRunAuthFailed", "remoteBackupTaskRunConnFailed",
                     "remoteBackupTaskRunDstNotFound", "remoteBackupTaskRunSrcNotFound",
                     "remoteBackupTaskRunMultiErrors", "remoteBackupTaskRunDrivesLocked",
                     "remoteBackupDstDirRenameSucceeded", "remoteBackupTaskRunDstStorageFull",
                     "remoteBackupTaskDstDirRenameFailed", "remoteBackupTaskRunB2LimitExceeded",
                     "remoteBackupTaskDstDirRenameSkipped", "remoteBackupTaskRunRateLimitExceeded",
                     "remoteBackupTaskDstDirConflictDetected", "remoteBackupTaskRunRemoteAccessDisabled",
                     "remoteBackupTaskRunInvalidCloudCredentials"})) {
    data.action = Text(std::string(kActionLearnMore));
  }
  return model::NewSysEvent(type, data);
}

SysEvent GenRemoteBackupTaskRunPartiallySuccessfulSysEvent(const model::RemoteBackupTask& task) {
  return model::NewSysEvent("remoteBackupTaskRunPartiallySuccessful",
                            TaskWithAction<model::SysEventDataRemoteBackupTaskRun>(task));
}

SysEvent GenRemoteBackupTaskRunDrivesLockedSysEvent(const SysEventType& type, const model::RemoteBackupTask& task) {
  auto data = TaskWithAction<model::SysEventDataRemoteBackupTaskRunDrivesLocked>(task, "Verify permission");
  data.second_action = Text(std::string(kActionLearnMore));
  return model::NewSysEvent(type, data);
}

SysEvent GenRemoteBackupTaskRunRsyncSrcServerInaccessibleSysEvent(const model::RemoteBackupTask& task) {
  auto data = TaskWithAction<model::SysEventDataRemoteBackupTaskRunRsyncSrcServerInaccessible>(task);
  data.source_server = Text(task.remote.ip);
  return model::NewSysEvent("remoteBackupTaskRunRsyncSrcServerInaccessible", data);
}

SysEvent GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(const model::RemoteBackupTask& task) {
  auto data = TaskWithAction<model::SysEventDataRemoteBackupTaskRunInvalidServerCredentials>(task);
  data.server_type = Text(task.remote.type == "rsync" ? "Rsync" : "CIFS/SMB");
  return model::NewSysEvent("remoteBackupTaskRunInvalidServerCredentials", data);
}

SysEvent GenRemoteBackupTaskDstDirRenameFailedSysEvent(const model::RemoteBackupTask& task) {
  return model::NewSysEvent("remoteBackupTaskDstDirRenameFailed",
                            TaskWithAction<model::SysEventDataRemoteBackupTaskDstDirRename>(task));
}
SysEvent GenRemoteBackupTaskDstDirConflictDetectedSysEvent(const model::RemoteBackupTask& task) {
  return model::NewSysEvent("remoteBackupTaskDstDirConflictDetected",
                            TaskWithAction<model::SysEventDataRemoteBackupTaskDstDirRename>(task));
}
SysEvent GenRemoteBackupTaskDstDirRenameSkippedSysEvent(const model::RemoteBackupTask& task) {
  return model::NewSysEvent("remoteBackupTaskDstDirRenameSkipped",
                            TaskWithAction<model::SysEventDataRemoteBackupTaskDstDirRename>(task));
}

SysEvent GenDriveEncryptionSysEvent(const SysEventType& type, const std::vector<model::EncryptionDrive>& drives,
                                    const model::NosUser& admin) {
  if (drives.size() == 1) {
    model::SysEventDataDriveEncryption data;
    data.admin = UserRef(admin);
    data.drive = EncryptionDriveRef(drives[0]);
    return model::NewSysEvent(type, data);
  }
  std::vector<SysEventDataTextID> items;
  for (const auto& drive : drives) items.push_back({drive.id.String(), drive.name, DriveIDType(drive)});
  model::SysEventDataDriveEncryptions data;
  data.admin = UserRef(admin);
  data.drives = JoinedList(items);
  return model::NewSysEvent(type, data);
}

SysEvent GenDriveEncryptionFileNameErrorSysEvent(const SysEventType& type, std::int64_t file_count,
                                                 const model::NosUser& admin, const model::EncryptionDrive& drive) {
  model::SysEventDataDriveEncryptionFileNameError data;
  data.admin = UserRef(admin);
  data.drive = EncryptionDriveRef(drive);
  data.number = Text(std::to_string(file_count));
  return model::NewSysEvent(type, data);
}

SysEvent GenDriveEncryptionNotEnoughSpaceErrorSysEvent(const SysEventType& type, std::string_view size,
                                                       const model::NosUser& admin,
                                                       const model::EncryptionDrive& drive) {
  model::SysEventDataDriveEncryptionNotEnoughSpaceError data;
  data.admin = UserRef(admin);
  data.drive = EncryptionDriveRef(drive);
  data.size = Text(std::string(size));
  return model::NewSysEvent(type, data);
}

SysEvent GenM365TaskEncryptionSysEvent(const SysEventType& type, const std::vector<M365TaskInfo>& tasks,
                                       const model::NosUser& admin) {
  const std::string task_type(model::kTextIDTypeM365Task);
  if (tasks.size() == 1) {
    model::SysEventDataM365TaskEncryption data;
    data.admin = UserRef(admin);
    data.task = Param(tasks[0].id, tasks[0].name, task_type);
    return model::NewSysEvent(type, data);
  }
  std::vector<SysEventDataTextID> items;
  for (const auto& task : tasks) items.push_back({task.id, task.name, task_type});
  model::SysEventDataM365TasksEncryption data;
  data.admin = UserRef(admin);
  data.tasks = JoinedList(items);
  return model::NewSysEvent(type, data);
}

SysEvent GenM365TaskEncryptionOtherErrorSysEvent(const SysEventType& type, std::string_view task_id,
                                                 std::string_view task_name, const model::NosUser& admin) {
  model::SysEventDataM365TaskEncryption data;
  data.admin = UserRef(admin);
  data.task = Param(std::string(task_id), std::string(task_name), std::string(model::kTextIDTypeM365Task));
  return model::NewSysEvent(type, data);
}

SysEvent GenEncryptionAdminSysEvent(const SysEventType& type, const model::NosUser& admin,
                                    const storage::Pool& pool) {
  model::SysEventDataEncryptionAdmin data;
  data.admin = UserRef(admin);
  data.storage_pool = Param(pool.id, PoolTextForEncryption(pool));
  return model::NewSysEvent(type, data);
}

SysEvent GenEncryptionVerifyPermissionActionSysEvent(const SysEventType& type, const storage::Pool& pool) {
  model::SysEventDataEncryptionAction data;
  data.storage_pool = Param(pool.id, PoolTextForEncryption(pool));
  data.action = Text("verify permission");
  return model::NewSysEvent(type, data);
}

SysEvent GenNFSResolveHostnameFailedSysEvent(const std::vector<std::string>& hostnames) {
  const std::string client_type(model::kTextIDTypeNFSClient);
  if (hostnames.empty()) return {};
  if (hostnames.size() == 1) {
    model::SysEventDataNFSResolveHostnameFailed data;
    data.hostname = Param(hostnames[0], hostnames[0], client_type);
    return model::NewSysEvent("nfsResolveHostnameFailed", data);
  }
  std::vector<SysEventDataTextID> items;
  for (const auto& name : hostnames) items.push_back({name, name, client_type});
  model::SysEventDataNFSResolveHostnamesFailed data;
  data.hostnames = JoinedList(items);
  return model::NewSysEvent("nfsResolveHostnamesFailed", data);
}

SysEvent GenPoolActionSysEvent(const SysEventType& type, std::string_view pool_id, int pool_number,
                               const std::vector<storage::DiskName>& disks) {
  if (disks.empty()) return {};
  model::SysEventDataStoragePool data;
  data.pool = Param(std::string(pool_id), PoolDisplayName(pool_number));
  data.disks = DiskList(disks);
  data.action = Text(std::string(kActionStorage));
  return model::NewSysEvent(type, data);
}

SysEvent GenCacheActionSysEvent(const SysEventType& type, std::string_view pool_id, int pool_number,
                                std::string_view cache_mode, bool with_action) {
  model::SysEventDataStorageCache data;
  data.pool = Param(std::string(pool_id), PoolDisplayName(pool_number));
  if (cache_mode == "readOnly") data.mode = Param("read-only", "read-only");
  if (cache_mode == "readWrite") data.mode = Param("read-write", "read-write");
  if (with_action) data.action = Text(std::string(kActionStorage));
  return model::NewSysEvent(type, data);
}

SysEvent GenCacheActionSysEventForZFS(const SysEventType& type, const std::vector<std::string>& pool_ids,
                                      const std::vector<int>& pool_numbers, bool with_action) {
  model::SysEventDataStorageCache data;
  data.pool = Param(pool_ids.empty() ? "" : pool_ids.front(), FormatStoragePoolsText(pool_numbers));
  data.mode = Param("read-only", "read-only");
  if (with_action) data.action = Text(std::string(kActionStorage));
  return model::NewSysEvent(type, data);
}

SysEvent GenGlobalHotSpareSectorFormatNotSupportedSysEvent(const storage::DiskName& spare,
                                                           std::string_view sector_format,
                                                           const std::vector<storage::DiskName>& disks) {
  if (disks.empty()) return {};
  model::SysEventDataStorageGlobalSpare data;
  data.disk = Param(spare.slot_id, spare.String());
  data.sector_format = Text(std::string(sector_format));
  data.disks = DiskList(disks);
  return model::NewSysEvent("storageGlobalSpareSectorNotSupported", data);
}

SysEvent GenSharedLinkAuthAttemptSysEvent(const model::FileSharingWithResource* link, std::string_view address,
                                          bool succeeded, std::optional<std::uint64_t> attempt_limit) {
  if (link == nullptr || link->file_sharing == nullptr) return {};
  const model::FileSharing& sharing = *link->file_sharing;
  SysEventType type = succeeded        ? "sharedLinkAccessed"
                      : attempt_limit ? "sharedLinkRemovedDueToTooManyFailedAttempts"
                                      : "sharedLinkAccessFailed";
  std::string label;
  if (sharing.shared_drive) {
    label = sharing.shared_drive->name;
  } else if (sharing.created_by_user) {
    label = fmt::format("{}'s Drive", sharing.created_by_user->Name());
  } else {
    return {};
  }
  model::SysEventDataSharedLink data;
  data.resource_dir = Text(zdpath::Join({label, zdpath::Dir(sharing.resource_path)}));
  data.resource_file = Param(sharing.id.String(), zdpath::Base(sharing.resource_path));
  data.address = Text(std::string(address));
  if (attempt_limit) data.limit = Text(std::to_string(*attempt_limit));
  return model::NewSysEvent(std::move(type), data);
}

}  // namespace sundrel::systemevent
