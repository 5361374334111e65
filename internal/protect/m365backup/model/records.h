#pragma once

// The PostgreSQL records of the Microsoft 365 backup: tenant applications,
// tenant users, backup tasks, per-user backup states (which are also the
// backup queue), cloud copy entries, snapshots, protection locks,
// restorations and pending cloud restores. The migrations "m365_backup" and
// "m365_users_change_version" create their tables.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protect/m365backup/model/enums.h"
#include "internal/protect/m365backup/retention/policy.h"
#include "internal/protect/m365backup/schedule/schedule.h"

namespace date {
class time_zone;
}

namespace sundrel::protect::m365backup::model {

using TimePoint = std::chrono::system_clock::time_point;
using OptTime = std::optional<TimePoint>;

// A backup target inside a task.
struct BackupID {
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
  M365Service service = M365Service::kDrive;
  bool operator==(const BackupID&) const = default;
  auto operator<=>(const BackupID&) const = default;
};

struct M365Application {
  static constexpr std::string_view kTable = "m365_applications";
  std::string application_id;
  std::string tenant_id;
  std::string tenant_name;
  std::string application_object_id;
  std::string credentials;  // the sealed credential envelope (credential.h)
  std::string users_delta_link;
  BackupErrorCode auth_error;
  TimePoint created_at{};
  TimePoint updated_at{};
};

struct M365BackupTask {
  static constexpr std::string_view kTable = "m365_backup_tasks";
  std::string id;  // UUID text; empty: the database makes one
  std::string name;
  std::string tenant_id;
  std::string storage_pool_id;
  std::vector<int> services;
  std::optional<schedule::Schedule> schedule;
  OptTime last_trigger_time;
  std::optional<retention::RetentionPolicy> retention_policy;
  bool immutability_enabled = false;
  bool auto_enable_new_users = false;
  bool cloud_backup_enabled = false;
  OptTime cloud_sync_at;
  Status cloud_backup_status = Status::kIdle;
  int cloud_backup_trigger_priority = 0;
  OptTime cloud_backup_trigger_time;
  bool encryption_enabled = false;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<std::string> created_by_user_id;

  // The next scheduled start from `now`; none without a schedule or when
  // the schedule cannot be evaluated.
  std::optional<TimePoint> NextTriggerTime(TimePoint now, const date::time_zone* zone) const;
};

struct User {
  static constexpr std::string_view kTable = "m365_users";
  std::string tenant_id;
  std::string user_id;
  std::string user_principal_name;
  std::string display_name;
  std::string user_type;  // "Guest" for guests
  bool deleted = false;
  OptTime synced_at;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::int64_t change_version = 0;  // set by the database on every insert and change
};

inline constexpr std::string_view kGuestUserType = "Guest";

struct BackupState {
  static constexpr std::string_view kTable = "m365_task_service_backup_states";
  std::string id;  // row id, made by the database
  std::string task_id;
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
  M365Service service = M365Service::kDrive;
  bool enabled = false;
  bool data_deleting = false;
  Status status = Status::kIdle;
  OptTime last_backup_time;
  BackupErrorCode last_error;
  int trigger_priority = 0;
  OptTime trigger_time;
  std::int64_t item_count = 0;
  std::int64_t error_count = 0;
  std::uint64_t latest_version = 0;
  std::int64_t total_size = 0;
  std::string error_file_path;
  TimePoint updated_at{};

  BackupID GetBackupID() const { return {entity_type, entity_id, service}; }
  bool Triggered() const { return trigger_priority != 0; }
};

struct CloudBackupState {
  static constexpr std::string_view kTable = "m365_task_service_cloud_backup_states";
  std::string task_id;
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
  M365Service service = M365Service::kDrive;
  Status status = Status::kIdle;
  BackupErrorCode last_error;
  int trigger_priority = 0;
  OptTime trigger_time;
  std::int64_t item_count = 0;
  std::int64_t total_item_count = 0;
  TimePoint updated_at{};

  BackupID GetBackupID() const { return {entity_type, entity_id, service}; }
};

struct Snapshot {
  static constexpr std::string_view kTable = "m365_snapshots";
  std::int64_t serial_id = 0;
  std::string id;
  std::string backup_state_id;
  std::uint64_t version = 0;
  TimePoint created_at{};
};

struct ProtectionLock {
  static constexpr std::string_view kTable = "m365_task_protection_locks";
  std::string id;
  std::string task_id;
  TimePoint time{};
  TimePoint created_at{};
};

struct RestorationProgress {
  std::int64_t total_items = 0;
  std::int64_t processed_items = 0;
  std::int64_t failed_items = 0;
};

struct Restoration {
  static constexpr std::string_view kTable = "m365_restorations";
  std::string id;  // random UUID text made by the creator
  std::string task_id;
  std::string source_user_id;
  std::string target_user_id;
  M365Service service = M365Service::kDrive;
  std::uint64_t version = 0;
  std::vector<std::string> items;
  std::string conflict_resolution;  // "overwrite" or "skip"
  std::string restore_path;
  bool restore_permissions = false;
  std::string error;
  RestorationStatus status = RestorationStatus::kIdle;
  RestorationProgress progress;
  TimePoint created_at{};
  OptTime started_at;
  OptTime completed_at;
};

struct CloudPendingRestore {
  static constexpr std::string_view kTable = "m365_cloud_pending_restores";
  std::string task_id;
  std::string user_id;
  std::uint64_t target_version = 0;
  TimePoint created_at{};
};

// The document describing one version in the cloud copy.
struct CloudSnapshotMeta {
  int schema_version = 0;
  std::uint64_t version_id = 0;
  std::uint64_t merged_version_id = 0;
  std::string created_at;
  std::string status;
  std::string type;
  bool IsComplete() const { return status == "completed"; }
  bool IsFull() const { return type == "full"; }
};

// The workaround tenant table: tenant id to the id of an existing
// application in that tenant, filled by the service from its settings.
using WorkaroundTenants = std::vector<std::pair<std::string, std::string>>;

// Column forms.
// An integer[] literal: "{1,2}", "{}" for none.
std::string IntArrayLiteral(const std::vector<int>& values);
// Reads "{1,2}"; throws kind invalid for another form.
std::vector<int> ParseIntArray(std::string_view text);
// A text[] literal with every element quoted, so that no element can add
// or split elements.
std::string TextArrayLiteral(const std::vector<std::string>& values);
// The same with NULL elements for absent values.
std::string OptTextArrayLiteral(const std::vector<std::optional<std::string>>& values);
// A list of texts as JSON text ("[]" for none); a NULL column reads as
// none; text that is no JSON array of strings throws kind invalid.
std::string JSONStringSlice(const std::vector<std::string>& values);
std::vector<std::string> ParseJSONStringSlice(const std::optional<std::string>& text);

}  // namespace sundrel::protect::m365backup::model
