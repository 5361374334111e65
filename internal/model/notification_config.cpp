#include "internal/model/notification_config.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/model/columns.h"
#include "vask/database/model.h"
#include "vask/jsonx/jsonx.h"

namespace sundrel::model {

namespace db = vask::database;

const std::vector<NotificationFlag>& NotificationFlags() {
  using C = UserNotificationConfig;
  static const std::vector<NotificationFlag> flags = {
    {"my_drive_storage_usage_approaching_limit", "myDriveStorageUsageApproachingLimit", &C::my_drive_storage_usage_approaching_limit, {"myDriveStorageUsageApproachingLimit"}},
    {"my_drive_storage_usage_limit_reached", "myDriveStorageUsageLimitReached", &C::my_drive_storage_usage_limit_reached, {"myDriveStorageUsageLimitReached"}},
    {"shared_drive_storage_usage_approaching_limit", "sharedDriveStorageUsageApproachingLimit", &C::shared_drive_storage_usage_approaching_limit, {"sharedDriveStorageUsageApproachingLimit"}},
    {"shared_drive_storage_usage_limit_reached", "sharedDriveStorageUsageLimitReached", &C::shared_drive_storage_usage_limit_reached, {"sharedDriveStorageUsageLimitReached"}},
    {"storage_pool_failed", "storagePoolFailed", &C::storage_pool_failed, {"storagePoolFailed"}},
    {"storage_pool_at_risk", "storagePoolAtRisk", &C::storage_pool_at_risk, {"storagePoolAtRisk"}},
    {"storage_pool_usage_approaching_limit", "storagePoolUsageApproachingLimit", &C::storage_pool_usage_approaching_limit, {"storagePoolUsageApproachingLimit"}},
    {"storage_pool_usage_limit_reached", "storagePoolUsageLimitReached", &C::storage_pool_usage_limit_reached, {"storagePoolUsageLimitReached"}},
    {"storage_pool_no_data_protection", "storagePoolNoDataProtection", &C::storage_pool_no_data_protection, {"storagePoolNoDataProtection"}},
    {"storage_pool_not_found", "storagePoolNotFound", &C::storage_pool_not_found, {"storagePoolNotFound"}},
    {"storage_pool_removed", "storagePoolRemoved", &C::storage_pool_removed, {"storagePoolRemoved"}},
    {"storage_pool_cache_removed", "storagePoolCacheRemoved", &C::storage_pool_cache_removed, {"storagePoolCacheRemoved"}},
    {"storage_drive_at_risk", "storageDriveAtRisk", &C::storage_drive_at_risk, {"storageDriveAtRisk"}},
    {"storage_drive_failed", "storageDriveFailed", &C::storage_drive_failed, {"storageDriveFailed"}},
    {"storage_drive_removed", "storageDriveRemoved", &C::storage_drive_removed, {"storageDriveRemoved"}},
    {"storage_global_spare_at_risk", "storageGlobalSpareAtRisk", &C::storage_global_spare_at_risk, {"storageGlobalSpareAtRisk"}},
    {"storage_global_spare_failed", "storageGlobalSpareFailed", &C::storage_global_spare_failed, {"storageGlobalSpareFailed"}},
    {"storage_global_spare_removed", "storageGlobalSpareRemoved", &C::storage_global_spare_removed, {"storageGlobalSpareRemoved"}},
    {"storage_cache_removed", "storageCacheRemoved", &C::storage_cache_removed, {"storageCacheRemoved"}},
    {"web_access_unauthenticated", "webAccessUnauthenticated", &C::web_access_unauthenticated, {"webAccessUnauthenticated"}},
    {"smb_access_unauthenticated", "smbAccessUnauthenticated", &C::smb_access_unauthenticated, {"smbAccessUnauthenticated"}},
    {"smb_connectivity_disabled", "smbConnectivityDisabled", &C::smb_connectivity_disabled, {"smbConnectivityDisabled"}},
    {"nfs_connectivity_disabled", "nfsConnectivityDisabled", &C::nfs_connectivity_disabled, {"nfsConnectivityDisabled"}},
    {"my_drive_activated", "myDriveActivated", &C::my_drive_activated, {"myDriveActivated"}},
    {"my_drive_deleted", "myDriveDeleted", &C::my_drive_deleted, {"myDriveDeleted"}},
    {"my_drive_limit_changed", "myDriveLimitChanged", &C::my_drive_limit_changed, {"myDriveLimitChanged"}},
    {"shared_drive_added", "sharedDriveAdded", &C::shared_drive_added, {"sharedDriveAdded"}},
    {"shared_drive_deleted", "sharedDriveDeleted", &C::shared_drive_deleted, {"sharedDriveDeleted"}},
    {"shared_drive_limit_changed", "sharedDriveLimitChanged", &C::shared_drive_limit_changed, {"sharedDriveLimitChanged"}},
    {"shared_link_access_failed", "sharedLinkAccessFailed", &C::shared_link_access_failed, {"sharedLinkAccessFailed"}},
    {"shared_link_removed_due_to_too_many_failed_attempts", "sharedLinkRemovedDueToTooManyFailedAttempts", &C::shared_link_removed_due_to_too_many_failed_attempts, {"sharedLinkRemovedDueToTooManyFailedAttempts"}},
    {"shared_drive_snapshot_generation_failed", "sharedDriveSnapshotGenerationFailed", &C::shared_drive_snapshot_generation_failed, {"sharedDriveSnapshotGenerationFailed"}},
    {"shared_drive_snapshot_restored", "sharedDriveSnapshotRestored", &C::shared_drive_snapshot_restored, {"sharedDriveSnapshotRestored"}},
    {"shared_drive_snapshot_restoration_failed", "sharedDriveSnapshotRestorationFailed", &C::shared_drive_snapshot_restoration_failed, {"sharedDriveSnapshotRestorationFailed"}},
    {"scheduled_drive_snapshot_failed_storage_full", "scheduledDriveSnapshotFailedStorageFull", &C::scheduled_drive_snapshot_failed_storage_full, {"scheduledPersonalDriveSnapshotFailedStorageFull", "scheduledSharedDriveSnapshotFailedStorageFull"}},
    {"scheduled_drive_snapshot_failed_all_locked", "scheduledDriveSnapshotFailedAllLocked", &C::scheduled_drive_snapshot_failed_all_locked, {"scheduledPersonalDriveSnapshotFailedAllLocked", "scheduledSharedDriveSnapshotFailedAllLocked"}},
    {"remote_backup_task_run_partially_successful", "remoteBackupTaskRunPartiallySuccessful", &C::remote_backup_task_run_partially_successful, {"remoteBackupTaskRunPartiallySuccessful"}},
    {"remote_backup_task_run_conn_failed", "remoteBackupTaskRunConnFailed", &C::remote_backup_task_run_conn_failed, {"remoteBackupTaskRunConnFailed"}},
    {"remote_backup_task_run_dst_not_found", "remoteBackupTaskRunDstNotFound", &C::remote_backup_task_run_dst_not_found, {"remoteBackupTaskRunDstNotFound"}},
    {"remote_backup_task_run_src_not_found", "remoteBackupTaskRunSrcNotFound", &C::remote_backup_task_run_src_not_found, {"remoteBackupTaskRunSrcNotFound"}},
    {"remote_backup_task_run_failed", "remoteBackupTaskRunFailed", &C::remote_backup_task_run_failed, {"remoteBackupTaskRunFailed"}},
    {"remote_backup_task_run_multi_errors", "remoteBackupTaskRunMultiErrors", &C::remote_backup_task_run_multi_errors, {"remoteBackupTaskRunMultiErrors"}},
    {"remote_backup_task_run_dst_storage_full", "remoteBackupTaskRunDstStorageFull", &C::remote_backup_task_run_dst_storage_full, {"remoteBackupTaskRunDstStorageFull"}},
    {"remote_backup_task_run_auth_failed", "remoteBackupTaskRunAuthFailed", &C::remote_backup_task_run_auth_failed, {"remoteBackupTaskRunAuthFailed"}},
    {"remote_backup_task_run_drives_locked", "remoteBackupTaskRunDrivesLocked", &C::remote_backup_task_run_drives_locked, {"remoteBackupTaskRunDrivesLocked"}},
    {"remote_backup_task_run_b2_limit_exceeded", "remoteBackupTaskRunB2LimitExceeded", &C::remote_backup_task_run_b2_limit_exceeded, {"remoteBackupTaskRunB2LimitExceeded"}},
    {"remote_backup_dst_dir_rename_failed", "remoteBackupDstDirRenameFailed", &C::remote_backup_dst_dir_rename_failed, {"remoteBackupDstDirRenameFailed"}},
    {"remote_backup_dst_dir_conflict_detected", "remoteBackupDstDirConflictDetected", &C::remote_backup_dst_dir_conflict_detected, {"remoteBackupDstDirConflictDetected"}},
    {"remote_backup_task_run_invalid_cloud_credentials", "remoteBackupTaskRunInvalidCloudCredentials", &C::remote_backup_task_run_invalid_cloud_credentials, {"remoteBackupTaskRunInvalidCloudCredentials"}},
    {"remote_backup_task_run_invalid_server_credentials", "remoteBackupTaskRunInvalidServerCredentials", &C::remote_backup_task_run_invalid_server_credentials, {"remoteBackupTaskRunInvalidServerCredentials"}},
    {"drives_encrypted", "drivesEncrypted", &C::drives_encrypted, {"driveEncrypted", "drivesEncrypted"}},
    {"drives_decrypted", "drivesDecrypted", &C::drives_decrypted, {"driveDecrypted", "drivesDecrypted"}},
    {"all_drives_decrypted", "allDrivesDecrypted", &C::all_drives_decrypted, {"allDrivesDecrypted"}},
    {"all_encrypted_drives_locked", "allEncryptedDrivesLocked", &C::all_encrypted_drives_locked, {"allEncryptedDrivesLocked"}},
    {"all_encrypted_drives_unlocked", "allEncryptedDrivesUnlocked", &C::all_encrypted_drives_unlocked, {"allEncryptedDrivesUnlocked"}},
    {"encryption_key_updated", "encryptionKeyUpdated", &C::encryption_key_updated, {"encryptionKeyUpdated"}},
  };
  return flags;
}

View UserNotificationConfig::ToMap() const {
  View out{{"enable", enable}};
  for (const auto& f : NotificationFlags()) {
    out.emplace(std::string(f.view_key), NotificationMethod::FromSet(this->*f.member));
  }
  return out;
}

std::map<SysEventType, NotificationMethodSet> UserNotificationConfig::ToSysEventMap() const {
  std::map<SysEventType, NotificationMethodSet> out;
  for (const auto& f : NotificationFlags()) {
    for (auto type : f.event_types) out[std::string(type)] = this->*f.member;
  }
  return out;
}

const NotificationHardwareTable& DefaultNotificationHardwareTable() {
  // Model A has no SSD cache; models B and H have neither; models G and E
  // have no global hot spares (ids as in the hardware feature table).
  static const NotificationHardwareTable table{{17, 18, 24}, {18, 24, 23, 21}};
  return table;
}

std::vector<std::string_view> AbsentHardwareKeys(int sys_id, const NotificationHardwareTable& table) {
  auto has = [sys_id](const std::vector<int>& ids) { return std::find(ids.begin(), ids.end(), sys_id) != ids.end(); };
  std::vector<std::string_view> out;
  if (has(table.without_cache)) out.insert(out.end(), {"storagePoolCacheRemoved", "storageCacheRemoved"});
  if (has(table.without_global_spare)) {
    out.insert(out.end(), {"storageGlobalSpareAtRisk", "storageGlobalSpareFailed", "storageGlobalSpareRemoved"});
  }
  return out;
}

View ToBriefForSysID(const UserNotificationConfig& config, int sys_id, const NotificationHardwareTable& table) {
  View out = config.ToMap();
  for (const auto key : AbsentHardwareKeys(sys_id, table)) out.erase(std::string(key));
  return out;
}

View UserNotificationConfig::ToBriefForSysID(int sys_id) const {
  return model::ToBriefForSysID(*this, sys_id, DefaultNotificationHardwareTable());
}

namespace {

const db::Table<UserNotificationConfig>& ConfigTable() {
  using C = UserNotificationConfig;
  using Tb = db::Table<C>;
  static const Tb table = [] {
    std::vector<Tb::Column> cols = model::cols::Concat<C>(
        model::cols::BasicCols<C>(), {model::cols::Id<C>("user_id", &C::user_id), Tb::Col("enable", &C::enable)});
    for (const auto& f : NotificationFlags()) {
      auto m = f.member;
      cols.push_back(Tb::Custom(
          std::string(f.column), [m](const C& r) { return db::Value(static_cast<std::int64_t>(r.*m)); },
          [m](C& r, const db::Row& row, std::size_t i) { r.*m = static_cast<NotificationMethodSet>(row.Get<std::int64_t>(i)); }));
    }
    return Tb("user_notification_configs", std::move(cols));
  }();
  return table;
}

}  // namespace

void CreateUserNotificationConfig(db::Executor& ex, UserNotificationConfig& config) {
  config.basic.BeforeCreate();
  config.basic.BeforeSave();
  ex.Create(ConfigTable(), config);
}

void SaveUserNotificationConfig(db::Executor& ex, UserNotificationConfig& config) {
  config.basic.BeforeSave();
  db::Assignments values;
  const auto& table = ConfigTable();
  std::vector<db::Value> all = table.Values(config);
  const auto& cols = table.Columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name == "id" || cols[i].name == "created_at") continue;
    values.emplace_back(cols[i].name, all[i]);
  }
  if (ex.Update(table, config, values) == 0) {
    throw db::RecordNotFound();
  }
}

UserNotificationConfig GetUserNotificationConfig(db::Executor& ex, const Uuid& user_id) {
  UserNotificationConfig c;
  ex.First(ConfigTable(), c, {"user_id = $1", {user_id.String()}});
  return c;
}

std::string MarshalUserNotificationConfig(const UserNotificationConfig& config) {
  nlohmann::json j;
  j["id"] = config.basic.id.String();
  j["created_at"] = JSONTime(config.basic.created_at);
  j["updated_at"] = JSONTime(config.basic.updated_at);
  j["user_id"] = config.user_id.String();
  j["enable"] = config.enable;
  for (const auto& f : NotificationFlags()) j[std::string(f.column)] = config.*f.member;
  return vask::jsonx::Marshal(j);
}

}  // namespace sundrel::model
