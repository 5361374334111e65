#pragma once

// Changes of a drive's snapshot setting: the upsert replaces the setting
// row within the console's budget of snapshots and retains the drive's
// snapshots to the new maximum, locked ones included; the delete removes
// the row with every snapshot of the drive. Each has a database step and a
// schedule step whose undo puts back the schedule of the stored setting.
//
//   auto core = NewPersonalDriveSnapshotSettingUpsertCore(deps, row, helper, schedules, job);
//   rollbacks.Append(core->UpsertSnapshotSchedule());
//   core->UpsertDBSnapshotSettingWithRetention();   // on failure: rollbacks.Rollback()

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/snapshot/core/core.h"
#include "pkg/rollback/rollback.h"

namespace sundrel::snapshot::core {

class SnapshotSettingUpsertCore {
 public:
  virtual ~SnapshotSettingUpsertCore() = default;
  virtual std::string DriveName() const = 0;
  // The rows the database step removed; none when it removed none.
  virtual std::optional<std::vector<model::Snapshot>> Snapshots() const = 0;
  // In one transaction under the database deadline: locks both setting
  // tables, replaces the drive's row, refuses a sum of maxima above 4096
  // ("total snapshot limit reached") and retains the drive's rows to the
  // new maximum with force, recording them for the cleaner. Any failure
  // leaves the old setting and rows. Their resources go in the background.
  virtual void UpsertDBSnapshotSettingWithRetention() = 0;
  // Applies the new schedule. The undo step applies the stored setting's
  // schedule again, or unsets the drive's schedule when none is stored.
  virtual rollback::Fn UpsertSnapshotSchedule() = 0;
};

class SnapshotSettingDeleteCore {
 public:
  virtual ~SnapshotSettingDeleteCore() = default;
  // In one transaction: every snapshot row of the drive (locked ones too),
  // recorded for the cleaner, then its setting. Resources go in the background.
  virtual void DeleteDBSnapshotSettingWithRetention() = 0;
  // Unsets the drive's schedule; the undo step applies the stored one again.
  virtual rollback::Fn DeleteSnapshotSchedule() = 0;
  virtual std::string DriveName() const = 0;
  virtual std::optional<std::vector<model::Snapshot>> Snapshots() const = 0;
};

// `helper` is one of the drive.
std::unique_ptr<SnapshotSettingUpsertCore> NewPersonalDriveSnapshotSettingUpsertCore(
    CoreDeps deps, model::PersonalDriveSnapshotSetting row, model::drivepath::PathHelper helper,
    std::shared_ptr<ScheduleManager> schedules, std::function<void()> job);
std::unique_ptr<SnapshotSettingUpsertCore> NewSharedDriveSnapshotSettingUpsertCore(
    CoreDeps deps, model::SharedDriveSnapshotSetting row, model::drivepath::PathHelper helper,
    std::shared_ptr<ScheduleManager> schedules, std::function<void()> job);
std::unique_ptr<SnapshotSettingDeleteCore> NewPersonalDriveSnapshotSettingDeleteCore(
    CoreDeps deps, model::drivepath::PathHelper helper, std::shared_ptr<ScheduleManager> schedules,
    std::function<void()> job, const model::Uuid& user_id);
std::unique_ptr<SnapshotSettingDeleteCore> NewSharedDriveSnapshotSettingDeleteCore(
    CoreDeps deps, model::drivepath::PathHelper helper, std::shared_ptr<ScheduleManager> schedules,
    std::function<void()> job, const model::Uuid& shared_drive_id);

}  // namespace sundrel::snapshot::core
