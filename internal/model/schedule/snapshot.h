#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cron/manager.h"
#include "internal/model/basic.h"
#include "internal/model/file_resource.h"
#include "internal/model/schedule/interval_schedule.h"
#include "internal/model/task_run.h"
#include "internal/model/user.h"
#include "vask/database/db.h"

namespace sundrel::model {

// The row fields common to personal and shared drive snapshots;
// created_at is the snapshot's time.
struct Snapshot {
  Basic basic;
  std::string name;
  std::string description;
  bool locked = false;

  View ToBrief() const;  // id, name, description, locked, createdAt
  View ToDetail() const { return ToBrief(); }
};

// Table personal_drive_snapshots.
struct PersonalDriveSnapshot {
  Snapshot snapshot;
  Uuid user_id;
  std::string username;  // not stored

  View ToBrief() const { return snapshot.ToBrief(); }
  View ToDetail() const { return ToBrief(); }
};

// Table shared_drive_snapshots.
struct SharedDriveSnapshot {
  Snapshot snapshot;
  Uuid shared_drive_id;
  std::string shared_drive_name;  // not stored

  // {id, name} of the snapshot's drive.
  View SharedDrive() const;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

// A snapshot change; absent fields stay as they are.
struct SnapshotUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> locked;

  // The given fields by column name (the keys are also the JSON keys).
  vask::database::Assignments ToMap() const;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("SnapshotUpdate", F("Name", "name,omitempty", &SnapshotUpdate::name),
                              F("Description", "description,omitempty", &SnapshotUpdate::description),
                              F("Locked", "locked,omitempty", &SnapshotUpdate::locked));
  }
};

struct SnapshotSchedule final : IntervalSchedule {
  static constexpr auto Fields() { return FieldsNamed<SnapshotSchedule>("SnapshotSchedule"); }
};

struct SnapshotSetting {
  Basic basic;
  SnapshotSchedule schedule;  // columns schedule_*
  bool paused = false;
  std::int64_t max_snapshots = 0;

  View ToBrief() const;  // id, schedule, paused, maxSnapshots
  View ToDetail() const { return ToBrief(); }
};

// Table personal_drive_snapshot_settings.
struct PersonalDriveSnapshotSetting {
  SnapshotSetting setting;
  Uuid user_id;
  std::string username;  // filled by AfterFind

  // Reads the user name; a database error: "username err: ...".
  void AfterFind(vask::database::Executor& db);
  View ToBrief() const;  // setting keys plus user {id, name}
  View ToDetail() const { return ToBrief(); }
};

// Table shared_drive_snapshot_settings.
struct SharedDriveSnapshotSetting {
  SnapshotSetting setting;
  Uuid shared_drive_id;
  std::string shared_drive_name;  // filled by AfterFind

  // Reads the drive name; a database error: "shared drive name err: ...".
  void AfterFind(vask::database::Executor& db);
  View ToBrief() const;  // setting keys plus sharedDrive {id, name}
  View ToDetail() const { return ToBrief(); }
};

// Table personal_drive_snapshot_runs.
struct PersonalDriveSnapshotRun {
  TaskRun run;
  Uuid user_id;
  Uuid snapshot_id;  // nil until the run produced a snapshot
  std::shared_ptr<User> user;                      // loaded on demand
  std::shared_ptr<PersonalDriveSnapshot> snapshot;  // loaded on demand
};

// Table shared_drive_snapshot_runs.
struct SharedDriveSnapshotRun {
  TaskRun run;
  Uuid shared_drive_id;
  Uuid snapshot_id;
  std::shared_ptr<SharedDriveSnapshot> snapshot;  // loaded on demand
};

// A personal drive whose snapshots are queued for removal.
struct PersonalDriveSnapshotRemoval {
  Basic basic;
  Uuid user_id;
};

struct SharedDriveSnapshotRemoval {
  Basic basic;
  Uuid shared_drive_id;
};

// The snapshot figures of one drive; the first five from a query, the rest
// filled by the snapshot service.
struct SnapshotSummary {
  std::int64_t total_count = 0;
  std::int64_t locked_count = 0;
  std::int64_t max_count = 0;
  bool paused = false;
  Time last_snapshot_time{};
  Time next_snapshot_time{};
  SnapshotSchedule schedule;
  std::int64_t deletion_count = 0;
  Uuid setting_id;
  std::int64_t coverage_size = 0;
  bool restoring_drive = false;
  bool restore_trigger_disabled = false;

  // Reads total_count, locked_count, max_count, paused, last_snapshot_time
  // where the row has them.
  void Load(const vask::database::Row& row);
  View ToBrief() const;
  View ToDetail() const;  // brief plus schedule, lastSnapshotTime, lockedCount
};

struct PersonalDriveSnapshotSummary {
  SnapshotSummary summary;
  Uuid user_id;
  std::string username;
  std::string user_first_name;
  std::string user_last_name;
  Uuid storage_profile_id;  // column policy_id
  bool storage_profile_enable = false;  // column policy_enable

  static PersonalDriveSnapshotSummary FromRow(const vask::database::Row& row);
  View ToBrief() const;
  View ToDetail() const;
};

struct SharedDriveSnapshotSummary {
  SnapshotSummary summary;
  Uuid shared_drive_id;
  std::string shared_drive_name;
  std::string shared_drive_status;

  static SharedDriveSnapshotSummary FromRow(const vask::database::Row& row);
  View ToBrief() const;
  View ToDetail() const;
};

struct SnapshotOverview {
  std::vector<PersonalDriveSnapshotSummary> personal_drives;
  std::vector<SharedDriveSnapshotSummary> shared_drives;
  View ToBrief() const;   // personal, shared
  View ToDetail() const;
};

// Bytes of a drive (or of one snapshot) that snapshots protect and do not.
struct SnapshotStorageInfo {
  std::int64_t protected_bytes = 0;
  std::int64_t unprotected_bytes = 0;
  View ToBrief() const;  // protected, unprotected
  View ToDetail() const { return ToBrief(); }
  bool operator==(const SnapshotStorageInfo&) const = default;
};

struct SnapshotScheduleRunSharedDrive {
  Uuid id;
  std::string name;
};

// One row of the schedule calendar: a run that happened or one to come.
struct SnapshotScheduleRun {
  std::optional<TaskRun> run;
  Uuid snapshot_id;
  std::optional<UserFullName> user;
  std::optional<SnapshotScheduleRunSharedDrive> shared_drive;
  Time scheduled_at{};

  // Throws "invalid snapshot type" unless exactly one of user and shared
  // drive is set.
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct SnapshotScheduleOverview {
  std::vector<SnapshotScheduleRun> occurred_runs;
  std::vector<SnapshotScheduleRun> scheduled_runs;
  // The first failing row fails the whole view.
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct SnapshotScheduleBusyDay {
  std::string date;  // YYYY-MM-DD
  std::int64_t scheduled_runs = 0;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct PDSnapshotDeletion {
  std::int64_t count = 0;
  std::int64_t total = 0;
  UserIDName user;
  View ToJSON() const;  // count, total, user {id, firstName, lastName}
};

struct SDSnapshotDeletion {
  std::int64_t count = 0;
  std::int64_t total = 0;
  SnapshotScheduleRunSharedDrive shared_drive;
  View ToJSON() const;  // count, total, sharedDrive {id, name}
};

struct SnapshotDeletion {
  std::vector<PDSnapshotDeletion> personal_drives;
  std::vector<SDSnapshotDeletion> shared_drives;
  std::int64_t system = 0;
  View ToBrief() const;  // system, personalDrives, sharedDrives
  View ToDetail() const { return ToBrief(); }
};

// Progress of queued deletions; carries exactly one of the three parts.
struct SnapshotDeletionNotif {
  Time timestamp{};
  std::optional<PDSnapshotDeletion> personal_drive;
  std::optional<SDSnapshotDeletion> shared_drive;
  std::optional<std::int64_t> system;
  View ToNotification() const;
};

struct SnapshotMismatchSnapshot {
  Uuid id;
  Time created_at{};
};

// A drive whose snapshots exceed its limit after a console backup restore.
struct SnapshotMismatchDetails {
  std::string drive_type;  // "personal" or "shared"
  Uuid drive_id;
  std::string drive_name;
  std::vector<SnapshotMismatchSnapshot> snapshots;
  View ToJSON() const;  // driveType, driveId, driveName, snapshots [{id, createdAt}]
};

}  // namespace sundrel::model
