/*
 * Turns alarm events into mails and hands them to the mail sender. A mail's variables start with
 * those of the console and are then filled from one of three sources: a custom text, an older
 * event record translated through a fixed table, or a flat JSON object. For events, the remote
 * access check comes first, then the variables, then the choice of recipients, and last the
 * sending; a failure in an earlier step throws and nothing is sent. Direct mails take their
 * recipients and variables from the caller and skip the translation. The device type table, parsed
 * separately, must know the console's hardware, or no mail can be composed.
 */
#include "internal/alarm/composition.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/alarm/errors.h"
#include "internal/alarm/triggers.h"
#include "internal/model/sys_event.h"
#include "vask/errors/error.h"

namespace sundrel::alarm {

namespace {

// Compared as a whole with each scope of a user; a longer or shorter scope that merely resembles
// it does not make the user a recipient.
inline constexpr std::string_view kManagerScope = "manage:controller:drive";
inline constexpr const char* kGenericTemplate = "drive-app-generic";

// How an event parameter becomes a mail variable. The modes differ mostly in what a missing
// parameter does, because CheckNoEmpty later rejects variables that are set but empty. A mode that
// stores an empty text therefore makes the parameter required, while a mode that leaves the
// variable unset lets the mail go out without it.
enum class Mode {
  kText,        // the parameter's text; a missing parameter gives an empty text
  kOptional,    // set only when the parameter is present
  kTrueFlag,    // "true" when the parameter's text is "true", otherwise unset
  kIPAddress,   // set only when the text parses as an IP address
  kJoinedPath,  // the texts of two parameters joined as a path
  kID,          // the parameter's id
};

// One variable of a mail: `var` is its name in the mail and `key` the event parameter it is read
// from. `key2` is read only by kJoinedPath and stays "" in the other rules.
struct VarRule {
  const char* var;
  const char* key;
  const char* key2;
  Mode mode;
};

struct TemplateRow {
  const char* name;
  std::vector<VarRule> vars;
};

// Maps the event type to its mail template and variable rules. The table is built on the first
// call and not changed afterwards, so iterators into it stay valid. A type without a row is
// answered with an unsupported error by TemplateAndVars. Keys must be unique: std::map keeps the
// first of two equal keys and drops the second without notice.
const std::map<std::string, TemplateRow, std::less<>>& TemplateTable() {
  // Several types may share a template and differ only in the parameter they read: driveEncrypted
  // fills drive_names from "drive", drivesEncrypted from "drives". As an example of a full row,
  // storagePoolAtRisk with pool "P1", no disks and isPlural "false" yields just pool_name = "P1",
  // since the other two rules leave their variables unset.
  static const std::map<std::string, TemplateRow, std::less<>> table = {
      {"storageAtRisk", {"drive-app-storage-at-risk", {}}},
      {"storageFailed", {"drive-app-storage-failed", {}}},
      {"remoteBackupDstDirRenameFailed", {"drive-app-remote-backup-dst-dir-rename-failed", {}}},
      {"remoteBackupDstDirConflictDetected", {"drive-app-remote-backup-dst-dir-conflict-detected", {}}},
      {"storagePoolRemoved", {"drive-app-storage-pool-removed", {{"pool_name", "pool", "", Mode::kText}}}},
      {"storageCacheRemoved", {"drive-app-storage-ssd-cache-removed", {{"pool_name", "pool", "", Mode::kText}}}},
      {"storagePoolNotFound", {"drive-app-storage-pool-not-found", {{"pool_name", "pool", "", Mode::kText}}}},
      {"storageCacheNotFound", {"drive-app-ssd-cache-not-found", {{"pool_name", "pool", "", Mode::kText}}}},
      {"storagePoolCacheRemoved", {"drive-app-storage-pool-cache-removed", {{"pool_name", "pool", "", Mode::kText}}}},
      {"storagePoolNoDataProtection", {"drive-app-storage-no-protection", {{"pool_name", "pool", "", Mode::kText}}}},
      {"storagePoolAtRisk", {"drive-app-storage-pool-array-at-risk-v2", {{"pool_name", "pool", "", Mode::kText}, {"disk_name", "disks", "", Mode::kOptional}, {"is_plural", "isPlural", "", Mode::kTrueFlag}}}},
      {"storagePoolFailed", {"drive-app-storage-pool-array-failed-v2", {{"pool_name", "pool", "", Mode::kText}, {"drives", "disks", "", Mode::kOptional}, {"is_plural", "isPlural", "", Mode::kTrueFlag}}}},
      {"storageDriveAtRisk", {"drive-app-storage-drive-at-risk", {{"disk_name", "disk", "", Mode::kText}}}},
      {"storageDriveFailed", {"drive-app-storage-drive-failed", {{"disk_name", "disk", "", Mode::kText}}}},
      {"storageDriveRemoved", {"drive-app-storage-drive-removed", {{"disk_name", "disk", "", Mode::kText}}}},
      {"storageGlobalSpareAtRisk", {"drive-app-storage-global-hot-spare-at-risk", {{"disk_name", "disk", "", Mode::kText}, {"required_disk_type", "requiredDiskType", "", Mode::kText}, {"required_disk_size", "requiredDiskSize", "", Mode::kText}}}},
      {"storageGlobalSpareFailed", {"drive-app-storage-global-hot-spare-failed", {{"disk_name", "disk", "", Mode::kText}, {"required_disk_type", "requiredDiskType", "", Mode::kText}, {"required_disk_size", "requiredDiskSize", "", Mode::kText}}}},
      {"storageGlobalSpareRemoved", {"drive-app-storage-global-hot-spare-removed", {{"disk_name", "disk", "", Mode::kText}}}},
      {"storageDiskEnclosureDisconnected", {"drive-app-disk-enclosure-disconnected", {{"enclosure_name", "diskEnclosure", "", Mode::kText}}}},
      {"storagePoolUsageApproachingLimit", {"drive-app-storage-approaching-pool-size", {{"pool_name", "pool", "", Mode::kText}, {"used_storage", "used", "", Mode::kText}, {"total_storage", "limit", "", Mode::kText}}}},
      {"storagePoolUsageLimitReached", {"drive-app-storage-pool-size-reached", {{"pool_name", "pool", "", Mode::kText}, {"total_storage", "limit", "", Mode::kText}}}},
      {"consoleStorageUsageApproachingLimit", {"drive-app-storage-usage-approaching-limit", {{"used_storage", "used", "", Mode::kText}, {"total_storage", "limit", "", Mode::kText}}}},
      {"consoleStorageUsageLimitReached", {"drive-app-storage-usage-limit-reached", {{"total_storage", "limit", "", Mode::kText}}}},
      {"myDriveStorageUsageApproachingLimit", {"drive-app-personal-drive-storage-usage-approaching-limit", {{"user_name", "user", "", Mode::kText}, {"used_storage", "used", "", Mode::kText}, {"total_storage", "limit", "", Mode::kText}}}},
      {"myDriveStorageUsageLimitReached", {"drive-app-personal-drive-storage-usage-limit-reached", {{"user_name", "user", "", Mode::kText}, {"total_storage", "limit", "", Mode::kText}}}},
      {"sharedDriveStorageUsageApproachingLimit", {"drive-app-shared-drive-storage-usage-approaching-limit", {{"drive_name", "sharedDrive", "", Mode::kText}, {"used_storage", "used", "", Mode::kText}, {"total_storage", "limit", "", Mode::kText}}}},
      {"sharedDriveStorageUsageLimitReached", {"drive-app-shared-drive-storage-usage-limit-reached", {{"drive_name", "sharedDrive", "", Mode::kText}, {"total_storage", "limit", "", Mode::kText}}}},
      {"myDriveActivated", {"drive-app-personal-drive-activated", {{"admin_name", "admin", "", Mode::kText}, {"user_name", "user", "", Mode::kText}, {"total_storage", "after", "", Mode::kText}}}},
      {"myDriveDeleted", {"drive-app-personal-drive-deleted", {{"admin_name", "admin", "", Mode::kText}, {"user_name", "user", "", Mode::kText}}}},
      {"myDriveLimitChanged", {"drive-app-personal-drive-storage-limit-changed", {{"admin_name", "admin", "", Mode::kText}, {"user_name", "user", "", Mode::kText}, {"total_storage", "after", "", Mode::kText}}}},
      {"sharedDriveAdded", {"drive-app-shared-drive-created", {{"admin_name", "admin", "", Mode::kText}, {"drive_name", "sharedDrive", "", Mode::kText}, {"total_storage", "after", "", Mode::kText}}}},
      {"sharedDriveDeleted", {"drive-app-shared-drive-deleted", {{"admin_name", "admin", "", Mode::kText}, {"drive_name", "sharedDrive", "", Mode::kText}}}},
      {"sharedDriveLimitChanged", {"drive-app-shared-drive-storage-limit-changed", {{"admin_name", "admin", "", Mode::kText}, {"drive_name", "sharedDrive", "", Mode::kText}, {"total_storage", "after", "", Mode::kText}}}},
      {"sharedDriveSnapshotRestored", {"drive-app-snapshot-restored", {{"admin_name", "admin", "", Mode::kText}, {"article", "article", "", Mode::kText}, {"drive_name", "sharedDrive", "", Mode::kText}, {"time", "timestamp", "", Mode::kText}}}},
      {"sharedDriveSnapshotRestorationFailed", {"drive-app-snapshot-restored-failed", {{"admin_name", "admin", "", Mode::kText}, {"article", "article", "", Mode::kText}, {"drive_name", "sharedDrive", "", Mode::kText}, {"time", "timestamp", "", Mode::kText}}}},
      {"sharedDriveSnapshotGenerationFailed", {"drive-app-snapshot-creation-failed", {{"admin_name", "admin", "", Mode::kText}, {"article", "article", "", Mode::kText}, {"drive_name", "sharedDrive", "", Mode::kText}}}},
      {"scheduledSharedDriveSnapshotFailedAllLocked", {"drive-app-snapshot-failed-all-locked", {{"drive_name", "sharedDrive", "", Mode::kText}}}},
      {"scheduledPersonalDriveSnapshotFailedAllLocked", {"drive-app-snapshot-failed-all-locked", {{"drive_name", "personalDrive", "", Mode::kText}}}},
      {"scheduledSharedDriveSnapshotFailedStorageFull", {"drive-app-snapshot-failed-storage-full", {{"drive_name", "sharedDrive", "", Mode::kText}}}},
      {"scheduledPersonalDriveSnapshotFailedStorageFull", {"drive-app-snapshot-failed-storage-full", {{"drive_name", "personalDrive", "", Mode::kText}}}},
      {"iscsiLunCreated", {"drive-app-iscsi-lun-created", {{"admin_name", "admin", "", Mode::kText}, {"lun_name", "lun", "", Mode::kText}, {"storage_pool", "storagePool", "", Mode::kText}, {"lun_size", "lunSize", "", Mode::kText}}}},
      {"iscsiLunRemoved", {"drive-app-iscsi-lun-removed", {{"admin_name", "admin", "", Mode::kText}, {"lun_name", "lun", "", Mode::kText}}}},
      {"iscsiLunSizeChanged", {"drive-app-iscsi-lun-size-changed", {{"admin_name", "admin", "", Mode::kText}, {"lun_name", "lun", "", Mode::kText}, {"lun_size", "lunSize", "", Mode::kText}}}},
      {"iscsiLunUnmappedFromHostGroup", {"drive-app-iscsi-lun-unmapped-from-host-group", {{"admin_name", "admin", "", Mode::kText}, {"lun_name", "lun", "", Mode::kText}, {"host_group", "hostGroup", "", Mode::kText}}}},
      {"iscsiHostGroupCreated", {"drive-app-iscsi-host-group-created", {{"admin_name", "admin", "", Mode::kText}, {"host_group", "hostGroup", "", Mode::kText}}}},
      {"iscsiHostGroupDeleted", {"drive-app-iscsi-host-group-deleted", {{"admin_name", "admin", "", Mode::kText}, {"host_group", "hostGroup", "", Mode::kText}}}},
      {"iscsiHostGroupDisabled", {"drive-app-iscsi-host-group-disabled", {{"admin_name", "admin", "", Mode::kText}, {"host_group", "hostGroup", "", Mode::kText}}}},
      {"webAccessUnauthenticated", {"drive-app-web-access-unauthenticated", {{"user_name", "user", "", Mode::kText}, {"ip_address", "address", "", Mode::kIPAddress}, {"os_name", "platform", "", Mode::kText}}}},
      {"sharedLinkAccessFailed", {"drive-app-shared-link-access-failed", {{"shared_resource_path", "resourceDir", "resourceFile", Mode::kJoinedPath}, {"ip_address", "address", "", Mode::kText}}}},
      {"sharedLinkRemovedDueToTooManyFailedAttempts", {"drive-app-shared-link-removed-after-failed-attempts", {{"shared_resource_path", "resourceDir", "resourceFile", Mode::kJoinedPath}, {"ip_address", "address", "", Mode::kText}, {"max_failed_attempts", "limit", "", Mode::kText}}}},
      {"smbConnectivityDisabled", {"drive-app-smb-connectivity-disable", {{"admin_name", "admin", "", Mode::kText}}}},
      {"nfsConnectivityDisabled", {"drive-app-nfs-connectivity-disable", {{"admin_name", "admin", "", Mode::kText}}}},
      {"driveEncrypted", {"drive-app-drives-encrypted", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drive", "", Mode::kText}}}},
      {"drivesEncrypted", {"drive-app-drives-encrypted", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drives", "", Mode::kText}}}},
      {"m365TaskEncrypted", {"drive-app-drives-encrypted", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "task", "", Mode::kText}}}},
      {"m365TaskEncryptedMultiple", {"drive-app-drives-encrypted", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "tasks", "", Mode::kText}}}},
      {"driveDecrypted", {"drive-app-drives-decrypted", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drive", "", Mode::kText}}}},
      {"drivesDecrypted", {"drive-app-drives-decrypted", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drives", "", Mode::kText}}}},
      {"m365TaskDecrypted", {"drive-app-drives-decrypted", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "task", "", Mode::kText}}}},
      {"m365TaskDecryptedMultiple", {"drive-app-drives-decrypted", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "tasks", "", Mode::kText}}}},
      {"driveEncryptionFailedFileNameTooLong", {"drive-app-drives-encryption-failed-file-name-too-long", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drive", "", Mode::kText}, {"number", "number", "", Mode::kText}}}},
      {"driveEncryptionFailedNotEnoughStorageSpace", {"drive-app-drives-encryption-failed-not-enough-storage-space", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drive", "", Mode::kText}, {"size", "size", "", Mode::kText}}}},
      {"driveDecryptionFailedNotEnoughStorageSpace", {"drive-app-drives-decryption-failed-not-enough-storage-space", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drive", "", Mode::kText}, {"size", "size", "", Mode::kText}}}},
      {"driveEncryptionFailedNotEnoughDriveSpace", {"drive-app-drives-encryption-failed-not-enough-drive-space", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drive", "", Mode::kText}}}},
      {"driveDecryptionFailedNotEnoughDriveSpace", {"drive-app-drives-decryption-failed-not-enough-drive-space", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drive", "", Mode::kText}}}},
      {"driveEncryptionFailedOtherFailedReason", {"drive-app-drives-encryption-failed-other-failed-reason", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drive", "", Mode::kText}}}},
      {"driveDecryptionFailedOtherFailedReason", {"drive-app-drives-decryption-failed-other-failed-reason", {{"admin_name", "admin", "", Mode::kText}, {"drive_names", "drive", "", Mode::kText}}}},
      {"allDrivesDecrypted", {"drive-app-all-drives-decrypted", {{"admin_name", "admin", "", Mode::kText}, {"storage_pool", "storagePool", "", Mode::kText}}}},
      {"encryptionKeyUpdated", {"drive-app-encryption-key-updated", {{"admin_name", "admin", "", Mode::kText}, {"storage_pool", "storagePool", "", Mode::kText}}}},
      {"allEncryptedDrivesUnlocked", {"drive-app-all-encrypted-drives-unlocked", {{"admin_name", "admin", "", Mode::kText}, {"storage_pool", "storagePool", "", Mode::kText}}}},
      {"allEncryptedDrivesLocked", {"drive-app-all-encrypted-drives-locked", {{"storage_pool", "storagePool", "", Mode::kText}}}},
      {"remoteBackupTaskRunFailed", {"drive-app-remote-backup-task-run-failed", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunAuthFailed", {"drive-app-remote-backup-task-run-auth-failed", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunConnFailed", {"drive-app-remote-backup-task-run-connection-failed", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunDstNotFound", {"drive-app-remote-backup-task-run-destination-not-found", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunSrcNotFound", {"drive-app-remote-backup-task-run-source-not-found", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunMultiErrors", {"drive-app-remote-backup-task-run-multiple-errors", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunDrivesLocked", {"drive-app-remote-backup-task-run-drives-locked", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunDstStorageFull", {"drive-app-remote-backup-task-run-destination-storage-full", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunDstDriveLocked", {"drive-app-remote-backup-task-run-dst-drive-locked", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunDstDriveDeactivated", {"drive-app-remote-backup-task-run-dst-drive-deactivated", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunDstDriveEjected", {"drive-app-remote-backup-task-run-dst-drive-ejected", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunB2LimitExceeded", {"drive-app-remote-backup-task-run-b2-limit-exceeded", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunRateLimitExceeded", {"drive-app-remote-backup-task-run-rate-limit-exceeded", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunPartiallySuccessful", {"drive-app-remote-backup-task-run-partially-successful", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunInvalidCloudCredentials", {"drive-app-remote-backup-task-run-invalid-cloud-credentials", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"remoteBackupTaskRunInvalidServerCredentials", {"drive-app-remote-backup-task-run-invalid-server-credentials", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}, {"server_type", "server_type", "", Mode::kOptional}}}},
      {"remoteBackupTaskRunRsyncSrcServerInaccessible", {"drive-app-remote-backup-task-run-rsync-source-server-inaccessible", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}, {"source_server", "source_server", "", Mode::kOptional}}}},
      {"m365BackupTaskFailedOther", {"drive-app-m365-backup-task-failed-other", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"m365BackupTaskFailedStorageFull", {"drive-app-m365-backup-task-failed-storage-full", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
      {"m365BackupTaskFailedStorageLocked", {"drive-app-m365-backup-task-failed-storage-locked", {{"task_id", "task", "", Mode::kID}, {"task_name", "task", "", Mode::kText}}}},
  };
  return table;
}

bool IsIPAddress(const std::string& text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // The slash is added only between two non-empty parts, so a lone relative name does not turn
  // into an absolute path. Plain text joining also keeps `a` when `b` starts with a slash, where
  // the path operator would drop it: "docs" and "/x" give "docs//x", later cleaned to "docs/x".
  std::string joined = a.empty() ? b : b.empty() ? a : a + "/" + b;
  if (joined.empty()) return joined;
  // Works on the text alone and does not touch the file system, so links are not resolved and the
  // path need not exist. Normalizing keeps a trailing slash, which the loop then removes: "docs/"
  // becomes "docs". The size test keeps the root "/" from becoming empty.
  auto clean = std::filesystem::path(joined).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Gives null both for an absent key and for a key stored without a value, so callers need not tell
// the two apart. The pointer refers to the event's own data and must not be used after the event
// is gone.
const model::SysEventDataParam* Param(const model::SysEventData& data, const std::string& key) {
  auto it = data.params.find(key);
  if (it == data.params.end() || !it->second) return nullptr;
  return &*it->second;
}

// Throws for the first empty variable it meets; a non-empty context is put in front, as in
// "invalid mail variables: var pool_name is empty". The map also holds the console's variables, so
// an empty console name stops the mail as well. Variables that were never set go unnoticed here,
// which the optional modes rely on.
void CheckNoEmpty(const MailVars& vars, std::string_view context) {
  for (const auto& [name, value] : vars) {
    if (!value.empty()) continue;
    auto message = "var " + name + " is empty";
    if (!context.empty()) message = std::string(context) + ": " + message;
    throw vask::errors::Invalid(message);
  }
}

}  // namespace

// Expects a JSON list whose rows have an integer "sysid" and a text "code"; "shortName" may be
// missing or null. One bad row fails the whole parse, and no partial table is returned. The order
// of the rows is kept, because DeviceTypeCode takes the first match.
std::vector<DeviceType> ParseDeviceTypes(const std::string& text) {
  std::vector<DeviceType> table;
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_array()) throw vask::errors::Invalid("alarm device types are not a list");
    for (const auto& row : doc) {
      DeviceType t;
      t.sys_id = row.at("sysid").get<int>();
      // Null has to be tested separately, since reading it as a text would throw. Both forms leave
      // short_name unset, which later means that the row fits every short name.
      if (row.contains("shortName") && !row.at("shortName").is_null()) {
        t.short_name = row.at("shortName").get<std::string>();
      }
      t.code = row.at("code").get<std::string>();
      table.push_back(std::move(t));
    }
  } catch (const nlohmann::json::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "parse alarm device types", e);
  } catch (const vask::errors::Error& e) {
    // Also receives the "not a list" error thrown above, so callers see the same kind and leading
    // text whether the syntax or the shape was wrong.
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "parse alarm device types", e);
  }
  return table;
}

// The first fitting row wins, and a row without a short name fits all hardware with its sys_id.
// Specific rows must therefore stand before the general one: with rows (10, "A") and (10, none),
// hardware 10/"B" gets the second code and 10/"A" the first; in reverse order both would get the
// general code.
std::string DeviceTypeCode(const std::optional<orvane::hardware::Hardware>& hardware,
                           const std::vector<DeviceType>& table) {
  if (hardware) {
    for (const auto& row : table) {
      if (row.sys_id != hardware->sys_id) continue;
      if (row.short_name && *row.short_name != hardware->short_name) continue;
      return row.code;
    }
  }
  // Reached for unknown hardware as well as for hardware that no row fits; callers cannot tell the
  // two apart.
  throw vask::errors::Error(vask::errors::Kind::kUnsupported, kErrUnknownDeviceType, kErrUnknownDeviceType);
}

std::string SysEventTypeTitle(std::string_view type) {
  // Types listed here return an empty title at once, without asking for a trigger title.
  static const std::set<std::string, std::less<>> untitled = {
      "m365TaskEncrypted",         "m365TaskEncryptedMultiple",           "m365TaskDecrypted",
      "m365TaskDecryptedMultiple", "m365TaskEncryptionFailedOtherReason", "m365TaskDecryptionFailedOtherReason"};
  // These titles take precedence over the one of the trigger, which is looked up only when a type
  // is in neither set.
  static const std::map<std::string, std::string, std::less<>> own = {
      {"remoteBackupTaskRunB2LimitExceeded", "Backup Task Failed - Backblaze B2 Transaction or Storage Cap Exceeded"},
      {"remoteBackupTaskRunDstDriveLocked", "Backup Task Failed - Destination Locked"},
      {"remoteBackupTaskRunDstDriveDeactivated", "Backup Task Failed - Destination Deactivated"},
      {"remoteBackupTaskRunDstDriveEjected", "Backup Task Failed - USB Not Plugged In"},
  };
  if (untitled.count(type)) return {};
  if (auto it = own.find(type); it != own.end()) return it->second;
  auto trigger = model::ToAlarmEventID(type);
  return trigger.empty() ? std::string() : TriggerTitle(trigger);
}

Composer::Composer(vask::logger::Logger logger, Console& console, UserDirectory& users, email::Sender& sender,
                   std::vector<DeviceType> device_types)
    : logger_(std::move(logger)),
      console_(console),
      users_(users),
      sender_(sender),
      device_types_(std::move(device_types)) {}

// Both send methods call this before anything else, so with remote access off neither the hardware
// nor the user directory is asked.
void Composer::CheckRemoteAccess() {
  if (!console_.IsRemoteAccessEnabled()) {
    throw vask::errors::Error(vask::errors::Kind::kUnavailable, kErrRemoteAccessNotEnabled,
                              kErrRemoteAccessNotEnabled);
  }
}

// The variables that every mail carries, read from the console anew on each call. Hardware that
// the device table does not know makes this throw, and so stops the mail.
MailVars Composer::ConsoleVars() {
  auto device_type = DeviceTypeCode(console_.Hardware(), device_types_);
  return {{"console_name", console_.ConsoleName()},
          {"device_id", console_.DeviceID()},
          {"device_type", std::move(device_type)}};
}

// Picks the source of the variables in a fixed order. A custom text wins even when a template name
// is given, and the event data is then not read. Without it, an empty template name means an older
// event record, whose type selects the template. Otherwise the given template is used and the
// event data must be a JSON object of texts.
std::pair<std::string, MailVars> Composer::TemplateAndVars(const std::string& event_id,
                                                           const std::string& template_name,
                                                           const std::string& event_data,
                                                           const std::string& custom_content) {
  // Comes first so that later assignments win: event data with its own "console_name" replaces the
  // value of the console.
  auto vars = ConsoleVars();
  if (!custom_content.empty()) {
    vars["subject"] = custom_content;
    vars["description"] = custom_content;
    // An unknown trigger id costs the mail only its title variable; it is logged and the mail
    // still goes out. A known type may also have an empty title, and this branch does not run
    // CheckNoEmpty.
    auto type = model::TriggerIDToSysEventType().find(event_id);
    if (type != model::TriggerIDToSysEventType().end()) {
      vars["title"] = SysEventTypeTitle(type->second);
    } else {
      logger_.Warnf("no sys event type found for trigger ID {}", event_id);
    }
    return {kGenericTemplate, std::move(vars)};
  }
  if (template_name.empty()) {
    model::SysEvent event;
    try {
      event = model::UnmarshalSysEvent(event_data);
    } catch (const std::exception& e) {
      throw vask::errors::Error(vask::errors::Kind::kInvalid, "failed to unmarshal event data to legacy format", e);
    }
    auto row = TemplateTable().find(event.type);
    if (row == TemplateTable().end()) {
      throw vask::errors::Error(vask::errors::Kind::kUnsupported, std::string("event type ") + kErrNotSupported,
                                kErrNotSupported);
    }
    for (const auto& rule : row->second.vars) {
      const auto* p = Param(event.data, rule.key);
      switch (rule.mode) {
        case Mode::kText:
          // Storing the empty text on purpose lets the check after the loop name the gap:
          // storagePoolFailed without "pool" ends in "var pool_name is empty".
          vars[rule.var] = p ? p->text : std::string();
          break;
        case Mode::kOptional:
          // Only absence is tolerated; a parameter that is present with an empty text is stored
          // and then rejected below.
          if (p) vars[rule.var] = p->text;
          break;
        case Mode::kTrueFlag:
          // Other texts, "false" and "TRUE" included, leave the variable unset instead of storing
          // them.
          if (p && p->text == "true") vars[rule.var] = "true";
          break;
        case Mode::kIPAddress:
          // A text that is no address is left out and does not fail the mail. The shared link rows
          // read the same "address" key as plain text and have no such filter.
          if (p && IsIPAddress(p->text)) vars[rule.var] = p->text;
          break;
        case Mode::kJoinedPath: {
          // Either part may be missing: a directory "Docs" without a file gives "Docs". With both
          // missing the result is empty, which the check below rejects.
          const auto* q = Param(event.data, rule.key2);
          vars[rule.var] = JoinPath(p ? p->text : std::string(), q ? q->text : std::string());
          break;
        }
        case Mode::kID:
          // The backup rows read the same "task" parameter twice, its id for task_id and its text
          // for task_name.
          vars[rule.var] = p ? p->id : std::string();
          break;
      }
    }
    CheckNoEmpty(vars, "");
    return {row->second.name, std::move(vars)};
  }
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(event_data);
    if (!data.is_object()) throw vask::errors::Invalid("mail data is not a JSON object");
    // All values are checked before the first one is copied, so the later loop can read them as
    // texts without a type error. {"pool": "P1"} passes, while {"count": 3} is rejected with the
    // key in the message.
    for (const auto& [key, value] : data.items()) {
      if (!value.is_string()) throw vask::errors::Invalid("mail data value of " + key + " is not a text");
    }
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "failed to unmarshal event data", e);
  }
  for (const auto& [key, value] : data.items()) vars[key] = value.get<std::string>();
  CheckNoEmpty(vars, "invalid mail variables");
  return {template_name, std::move(vars)};
}

// Maps the wanted user ids to SSO ids, in the order of the directory and not of the argument.
// Repeated ids collapse in the set, and an id that the directory does not list is dropped without
// a log line.
std::vector<std::string> Composer::Recipients(const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return {};
  const std::set<std::string> wanted(user_ids.begin(), user_ids.end());
  std::vector<std::string> sso_ids;
  for (const auto& user : users_.ListUsers()) {
    if (!wanted.count(user.id)) continue;
    bool is_admin = std::find(user.scopes.begin(), user.scopes.end(), kManagerScope) != user.scopes.end();
    // Both conditions are needed. A skip logged with IsAdmin=true therefore means that the user
    // has the scope but no SSO id.
    if (is_admin && !user.sso_id.empty()) {
      sso_ids.push_back(user.sso_id);
    } else {
      logger_.Warnf("User({}) is skipped for email notification: IsAdmin={}", user.id, is_admin);
    }
  }
  return sso_ids;
}

void Composer::SendEventEmail(const std::vector<std::string>& user_ids, const std::string& event_id,
                              const std::string& template_name, const std::string& event_data,
                              const std::string& custom_content) {
  CheckRemoteAccess();
  // Runs before the recipients are known, so bad event data is reported even when nobody would
  // have received the mail.
  auto [name, vars] = TemplateAndVars(event_id, template_name, event_data, custom_content);
  auto recipients = Recipients(user_ids);
  // Having no recipients is not an error: the call returns normally, without sending and without
  // the log line below.
  if (recipients.empty()) return;
  // The recipients and variables are moved into the mail and must not be read after this line. The
  // template name travels as the message type.
  auto mail = email::NewGeneralTopicEmail(std::move(recipients), std::move(vars), {email::WithMessageType(name)});
  auto payload = mail->Payload();
  email::Send(sender_, *mail);
  // Reached only when Send returns without throwing, since errors from it pass through to the
  // caller.
  logger_.Infof("email for event {} has been sent, payload: {}", event_id, payload.dump());
}

// Sends to exactly the SSO ids given: the caller chooses the recipients, and neither the directory
// nor the manager scope is consulted. The variables are likewise taken as they come, without the
// check for empty values.
void Composer::SendEmail(const std::vector<std::string>& sso_ids, const std::string& template_name,
                         const MailVars& vars) {
  CheckRemoteAccess();
  auto all = ConsoleVars();
  // Assignment lets the caller's value replace a console variable of the same name; an insert
  // would keep the console's.
  for (const auto& [k, v] : vars) all[k] = v;
  auto mail = email::NewGeneralTopicEmail(sso_ids, std::move(all), {email::WithMessageType(template_name)});
  email::Send(sender_, *mail);
}

}  // namespace sundrel::alarm
