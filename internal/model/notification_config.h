#pragma once

// Per-user notification settings: for which event types a user wants e-mail.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/sys_event.h"
#include "vask/database/db.h"

namespace sundrel::model {

// A bit set of delivery methods; bit 0 is e-mail, the other bits mean nothing.
using NotificationMethodSet = std::int16_t;

struct NotificationMethod {
  bool email = false;

  static constexpr auto Fields() {
    return vask::meta::Record("NotificationMethod", vask::meta::F("Email", "email", &NotificationMethod::email));
  }
  NotificationMethodSet ToSet() const { return email ? 1 : 0; }
  static NotificationMethod FromSet(NotificationMethodSet set) { return {(set & 1) != 0}; }
};

// Table user_notification_configs: one row per user.
struct UserNotificationConfig {
  Basic basic;
  Uuid user_id;
  bool enable = false;
  NotificationMethodSet my_drive_storage_usage_approaching_limit = 0;
  NotificationMethodSet my_drive_storage_usage_limit_reached = 0;
  NotificationMethodSet shared_drive_storage_usage_approaching_limit = 0;
  NotificationMethodSet shared_drive_storage_usage_limit_reached = 0;
  NotificationMethodSet storage_pool_failed = 0;
  NotificationMethodSet storage_pool_at_risk = 0;
  NotificationMethodSet storage_pool_usage_approaching_limit = 0;
  NotificationMethodSet storage_pool_usage_limit_reached = 0;
  NotificationMethodSet storage_pool_no_data_protection = 0;
  NotificationMethodSet storage_pool_not_found = 0;
  NotificationMethodSet storage_pool_removed = 0;
  NotificationMethodSet storage_pool_cache_removed = 0;
  NotificationMethodSet storage_drive_at_risk = 0;
  NotificationMethodSet storage_drive_failed = 0;
  NotificationMethodSet storage_drive_removed = 0;
  NotificationMethodSet storage_global_spare_at_risk = 0;
  NotificationMethodSet storage_global_spare_failed = 0;
  NotificationMethodSet storage_global_spare_removed = 0;
  NotificationMethodSet storage_cache_removed = 0;
  NotificationMethodSet web_access_unauthenticated = 0;
  NotificationMethodSet smb_access_unauthenticated = 0;
  NotificationMethodSet smb_connectivity_disabled = 0;
  NotificationMethodSet nfs_connectivity_disabled = 0;
  NotificationMethodSet my_drive_activated = 0;
  NotificationMethodSet my_drive_deleted = 0;
  NotificationMethodSet my_drive_limit_changed = 0;
  NotificationMethodSet shared_drive_added = 0;
  NotificationMethodSet shared_drive_deleted = 0;
  NotificationMethodSet shared_drive_limit_changed = 0;
  NotificationMethodSet shared_link_access_failed = 0;
  NotificationMethodSet shared_link_removed_due_to_too_many_failed_attempts = 0;
  NotificationMethodSet shared_drive_snapshot_generation_failed = 0;
  NotificationMethodSet shared_drive_snapshot_restored = 0;
  NotificationMethodSet shared_drive_snapshot_restoration_failed = 0;
  NotificationMethodSet scheduled_drive_snapshot_failed_storage_full = 0;
  NotificationMethodSet scheduled_drive_snapshot_failed_all_locked = 0;
  NotificationMethodSet remote_backup_task_run_partially_successful = 0;
  NotificationMethodSet remote_backup_task_run_conn_failed = 0;
  NotificationMethodSet remote_backup_task_run_dst_not_found = 0;
  NotificationMethodSet remote_backup_task_run_src_not_found = 0;
  NotificationMethodSet remote_backup_task_run_failed = 0;
  NotificationMethodSet remote_backup_task_run_multi_errors = 0;
  NotificationMethodSet remote_backup_task_run_dst_storage_full = 0;
  NotificationMethodSet remote_backup_task_run_auth_failed = 0;
  NotificationMethodSet remote_backup_task_run_drives_locked = 0;
  NotificationMethodSet remote_backup_task_run_b2_limit_exceeded = 0;
  NotificationMethodSet remote_backup_dst_dir_rename_failed = 0;
  NotificationMethodSet remote_backup_dst_dir_conflict_detected = 0;
  NotificationMethodSet remote_backup_task_run_invalid_cloud_credentials = 0;
  NotificationMethodSet remote_backup_task_run_invalid_server_credentials = 0;
  NotificationMethodSet drives_encrypted = 0;
  NotificationMethodSet drives_decrypted = 0;
  NotificationMethodSet all_drives_decrypted = 0;
  NotificationMethodSet all_encrypted_drives_locked = 0;
  NotificationMethodSet all_encrypted_drives_unlocked = 0;
  NotificationMethodSet encryption_key_updated = 0;

  // enable and, per flag, its view key with {email: bit 0}.
  View ToMap() const;
  View ToBrief() const { return ToMap(); }
  View ToDetail() const { return ToMap(); }
  // ToMap without the keys of hardware that the console model lacks.
  View ToBriefForSysID(int sys_id) const;
  // Event type to method set: every flag under its event types.
  std::map<SysEventType, NotificationMethodSet> ToSysEventMap() const;
};

// One flag of the config: its column (also its JSON key), view key and the
// event types it stands for.
struct NotificationFlag {
  std::string_view column;
  std::string_view view_key;
  NotificationMethodSet UserNotificationConfig::*member;
  std::vector<std::string_view> event_types;
};
const std::vector<NotificationFlag>& NotificationFlags();

// Hardware system ids of the console models that lack an SSD cache or
// global hot spares (a setting; every other id has both).
struct NotificationHardwareTable {
  std::vector<int> without_cache;
  std::vector<int> without_global_spare;
};
const NotificationHardwareTable& DefaultNotificationHardwareTable();
// The view keys of the event types of hardware that model `sys_id` lacks.
std::vector<std::string_view> AbsentHardwareKeys(int sys_id, const NotificationHardwareTable& table);
View ToBriefForSysID(const UserNotificationConfig& config, int sys_id, const NotificationHardwareTable& table);

// Row operations; the JSON of the row is its columns (Basic's id and times,
// user_id, enable and every flag).
void CreateUserNotificationConfig(vask::database::Executor& db, UserNotificationConfig& config);
// Saves every column of an existing row (by id) and sets updated_at.
void SaveUserNotificationConfig(vask::database::Executor& db, UserNotificationConfig& config);
// Throws kErrRecordNotFound when the user has no row.
UserNotificationConfig GetUserNotificationConfig(vask::database::Executor& db, const Uuid& user_id);
std::string MarshalUserNotificationConfig(const UserNotificationConfig& config);

}  // namespace sundrel::model
