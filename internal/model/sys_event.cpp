#include "internal/model/sys_event.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::model {

namespace {

// The JSON form of an event.
struct SysEventWire {
  std::string type;
  std::map<std::string, OptParam> data;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("SysEvent", F("Type", "type", &SysEventWire::type),
                              F("Data", "data", &SysEventWire::data));
  }
};

struct AlarmEntry {
  std::string_view group;
  std::string_view type;
};

// Event types that raise an alarm, by group, in table order.
constexpr AlarmEntry kAlarmEntries[] = {
  // activity
  {"activity", "webAccessUnauthenticated"},
  {"activity", "sharedLinkAccessFailed"},
  {"activity", "sharedLinkRemovedDueToTooManyFailedAttempts"},
  {"activity", "myDriveActivated"},
  {"activity", "myDriveDeleted"},
  {"activity", "myDriveLimitChanged"},
  {"activity", "myDriveStorageUsageApproachingLimit"},
  {"activity", "myDriveStorageUsageLimitReached"},
  {"activity", "sharedDriveAdded"},
  {"activity", "sharedDriveDeleted"},
  {"activity", "sharedDriveLimitChanged"},
  {"activity", "sharedDriveStorageUsageApproachingLimit"},
  {"activity", "sharedDriveStorageUsageLimitReached"},
  {"activity", "iscsiLunCreated"},
  {"activity", "iscsiLunUnmappedFromHostGroup"},
  {"activity", "iscsiLunSizeChanged"},
  {"activity", "iscsiLunRemoved"},
  {"activity", "iscsiHostGroupCreated"},
  {"activity", "iscsiHostGroupDeleted"},
  {"activity", "iscsiHostGroupDisabled"},
  // storage
  {"storage", "storagePoolFailed"},
  {"storage", "storagePoolAtRisk"},
  {"storage", "storagePoolUsageApproachingLimit"},
  {"storage", "storagePoolUsageLimitReached"},
  {"storage", "storagePoolNoDataProtection"},
  {"storage", "storagePoolNotFound"},
  {"storage", "storagePoolRemoved"},
  {"storage", "storagePoolCacheRemoved"},
  {"storage", "storageDriveAtRisk"},
  {"storage", "storageDriveFailed"},
  {"storage", "storageDriveRemoved"},
  {"storage", "storageGlobalSpareAtRisk"},
  {"storage", "storageGlobalSpareFailed"},
  {"storage", "storageGlobalSpareRemoved"},
  {"storage", "storageCacheRemoved"},
  {"storage", "storageCacheNotFound"},
  {"storage", "storageDiskEnclosureDisconnected"},
  // settings
  {"settings", "remoteBackupTaskRunPartiallySuccessful"},
  {"settings", "remoteBackupTaskRunConnFailed"},
  {"settings", "remoteBackupTaskRunDstNotFound"},
  {"settings", "remoteBackupTaskRunSrcNotFound"},
  {"settings", "remoteBackupTaskRunFailed"},
  {"settings", "remoteBackupTaskRunMultiErrors"},
  {"settings", "remoteBackupTaskRunDstStorageFull"},
  {"settings", "remoteBackupTaskRunDrivesLocked"},
  {"settings", "remoteBackupTaskRunAuthFailed"},
  {"settings", "remoteBackupTaskRunInvalidCloudCredentials"},
  {"settings", "remoteBackupTaskRunInvalidServerCredentials"},
  {"settings", "remoteBackupDstDirConflictDetected"},
  {"settings", "remoteBackupTaskDstDirRenameFailed"},
  {"settings", "remoteBackupTaskRunB2LimitExceeded"},
  {"settings", "remoteBackupTaskRunRateLimitExceeded"},
  {"settings", "remoteBackupTaskRunDstDriveLocked"},
  {"settings", "remoteBackupTaskRunDstDriveDeactivated"},
  {"settings", "remoteBackupTaskRunDstDriveEjected"},
  {"settings", "remoteBackupTaskRunRsyncSrcServerInaccessible"},
  {"settings", "sharedDriveSnapshotGenerationFailed"},
  {"settings", "scheduledSharedDriveSnapshotFailedStorageFull"},
  {"settings", "scheduledSharedDriveSnapshotFailedAllLocked"},
  {"settings", "sharedDriveSnapshotRestored"},
  {"settings", "sharedDriveSnapshotRestorationFailed"},
  {"settings", "smbConnectivityDisabled"},
  {"settings", "nfsConnectivityDisabled"},
  {"settings", "driveEncrypted"},
  {"settings", "drivesEncrypted"},
  {"settings", "driveEncryptionFailedFileNameTooLong"},
  {"settings", "driveEncryptionFailedNotEnoughDriveSpace"},
  {"settings", "driveEncryptionFailedNotEnoughStorageSpace"},
  {"settings", "driveEncryptionFailedOtherFailedReason"},
  {"settings", "driveDecrypted"},
  {"settings", "drivesDecrypted"},
  {"settings", "driveDecryptionFailedNotEnoughDriveSpace"},
  {"settings", "driveDecryptionFailedNotEnoughStorageSpace"},
  {"settings", "driveDecryptionFailedOtherFailedReason"},
  {"settings", "allDrivesDecrypted"},
  {"settings", "allEncryptedDrivesLocked"},
  {"settings", "allEncryptedDrivesUnlocked"},
  {"settings", "encryptionKeyUpdated"},
  {"settings", "m365TaskEncrypted"},
  {"settings", "m365TaskEncryptedMultiple"},
  {"settings", "m365TaskDecrypted"},
  {"settings", "m365TaskDecryptedMultiple"},
  {"settings", "m365TaskEncryptionFailedOtherReason"},
  {"settings", "m365TaskDecryptionFailedOtherReason"},
  {"settings", "m365BackupTaskFailedStorageFull"},
  {"settings", "m365BackupTaskFailedStorageLocked"},
  {"settings", "m365BackupTaskFailedOther"},
};

// Trigger ids that do not follow the word rule.
constexpr std::pair<std::string_view, std::string_view> kAlarmExceptions[] = {
    {"remoteBackupTaskDstDirRenameFailed", "settings.remote.backup.dst.dir.rename.failed"},
    {"scheduledSharedDriveSnapshotFailedStorageFull", "settings.scheduled.drive.snapshot.failed.storage.full"},
    {"scheduledSharedDriveSnapshotFailedAllLocked", "settings.scheduled.drive.snapshot.failed.all.locked"},
    {"driveEncrypted", "settings.drives.encrypted"},
    {"drivesEncrypted", "settings.drives.encrypted"},
    {"driveDecrypted", "settings.drives.decrypted"},
    {"drivesDecrypted", "settings.drives.decrypted"},
    {"driveEncryptionFailedFileNameTooLong", "settings.drives.encryption.failed.file.name.too.long"},
    {"driveEncryptionFailedNotEnoughDriveSpace", "settings.drives.encryption.failed.not.enough.drive.space"},
    {"driveEncryptionFailedNotEnoughStorageSpace", "settings.drives.encryption.failed.not.enough.storage.space"},
    {"driveEncryptionFailedOtherFailedReason", "settings.drives.encryption.failed.other.failed.reason"},
    {"driveDecryptionFailedNotEnoughDriveSpace", "settings.drives.decryption.failed.not.enough.drive.space"},
    {"driveDecryptionFailedNotEnoughStorageSpace", "settings.drives.decryption.failed.not.enough.storage.space"},
    {"driveDecryptionFailedOtherFailedReason", "settings.drives.decryption.failed.other.failed.reason"},
    {"m365TaskEncrypted", "settings.m365.task.encrypted"},
    {"m365TaskEncryptedMultiple", "settings.m365.task.encrypted"},
    {"m365TaskDecrypted", "settings.m365.task.decrypted"},
    {"m365TaskDecryptedMultiple", "settings.m365.task.decrypted"},
};

// The group, then the words of the type in lower case, joined by dots; a
// word starts at each upper-case letter (digits stay with their word). A
// type whose first word is the group name does not repeat it.
std::string TriggerIDByRule(std::string_view group, std::string_view type) {
  std::vector<std::string> words(1);
  for (char c : type) {
    if (std::isupper(static_cast<unsigned char>(c)) && !words.back().empty()) words.emplace_back();
    words.back() += vask::strings::LowerAscii(c);
  }
  std::string out(group);
  std::size_t first = (!words.empty() && words.front() == group) ? 1 : 0;
  for (std::size_t i = first; i < words.size(); ++i) out += "." + words[i];
  return out;
}

struct AlarmTables {
  std::map<SysEventType, std::string> forward;
  std::map<std::string, SysEventType> reverse;
};

AlarmTables BuildAlarmTables() {
  AlarmTables t;
  for (const auto& e : kAlarmEntries) t.forward.emplace(std::string(e.type), TriggerIDByRule(e.group, e.type));
  for (const auto& [type, id] : kAlarmExceptions) t.forward[std::string(type)] = std::string(id);
  for (const auto& [type, id] : t.forward) t.reverse[id] = type;
  return t;
}

// Built once on first use (safe from any static initialiser), read only.
const AlarmTables& Tables() {
  static const AlarmTables tables = BuildAlarmTables();
  return tables;
}

}  // namespace

std::string SysEventData::Render(std::string_view tmpl) const {
  std::string out(tmpl);
  for (const auto& [name, param] : params) {
    if (!param) continue;
    const std::string placeholder = "{" + name + "}";
    std::string next;
    std::size_t pos = 0;
    while (true) {
      std::size_t hit = out.find(placeholder, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += param->text;
      pos = hit + placeholder.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string MarshalSysEvent(const SysEvent& event) {
  SysEventWire wire{event.type, event.data.params};
  return vask::meta::Marshal(wire);
}

SysEvent UnmarshalSysEvent(std::string_view text) {
  SysEventWire wire;
  vask::meta::Unmarshal(text, wire);
  SysEvent event;
  event.type = std::move(wire.type);
  event.data.params = std::move(wire.data);
  return event;
}

std::string ToAlarmEventID(std::string_view type) {
  auto it = Tables().forward.find(std::string(type));
  return it == Tables().forward.end() ? std::string() : it->second;
}

std::map<SysEventType, std::string> SysEventTypeToTriggerIDMap() { return Tables().forward; }

const std::map<std::string, SysEventType>& TriggerIDToSysEventType() { return Tables().reverse; }

SysEventType SysEventTypeOfTriggerID(std::string_view trigger_id) {
  auto it = Tables().reverse.find(std::string(trigger_id));
  return it == Tables().reverse.end() ? SysEventType() : it->second;
}

SystemEventTypeDefinition GetDefinition(SystemEventType type) {
  switch (type) {
    case SystemEventType::kUSBActivity: return {"usbActivity", "USB Activity"};
    case SystemEventType::kSSDCache: return {"ssdCache", "SSD Cache"};
    case SystemEventType::kHotSpare: return {"hotSpare", "Hot Spare"};
    case SystemEventType::kISCSI: return {"iscsi", "iSCSI"};
    case SystemEventType::kDiskEnclosure: return {"diskEnclosure", "Disk Enclosure"};
    case SystemEventType::kUnknown: break;
  }
  return {"unknown", "Unknown"};
}

}  // namespace sundrel::model
