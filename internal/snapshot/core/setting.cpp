/*
 * Stores or deletes a drive's snapshot setting together with the snapshot rows it no longer
 * allows, and keeps the drive's schedule in step. The two core templates hold the logic for any
 * drive kind, and the factories at the end choose the kind. The database methods delete rows and
 * record them with the cleaner in one transaction, and start the background deletion of their
 * resources only after the commit. The schedule methods return an undo function that reads the
 * stored setting when it is run, so its effect depends on what the database holds at that moment.
 */
#include "internal/snapshot/core/setting.h"

#include "internal/snapshot/core/kinds.h"
#include "internal/snapshot/errors/errors.h"

namespace sundrel::snapshot::core {

using model::Uuid;

namespace {

// Puts back the schedule of the drive's stored setting; without a stored
// setting the drive has no schedule.
template <typename K>
rollback::Fn RestoreStoredSchedule(std::shared_ptr<vask::database::DB> db, std::shared_ptr<ScheduleManager> schedules,
                                   std::function<void()> job, Uuid key) {
  // Captures everything by value, with shared ownership of the database and the schedules, so the
  // undo can still run after the core is gone.
  return [db = std::move(db), schedules = std::move(schedules), job = std::move(job), key] {
    typename K::Setting stored{};
    try {
      // Reads the row now, not when the undo was made. The former schedule comes back only while
      // the former setting is still stored; after a committed upsert this finds the new one.
      db->First(K::SettingsTable(), stored, {fmt::format("{} = $1", K::kKey), {key.String()}});
    } catch (const vask::errors::Error& e) {
      // Only a missing row means "no schedule". Any other error goes to the caller and leaves the
      // current schedule in place.
      if (!e.Has(vask::database::kErrRecordNotFound)) throw;
      schedules->UnsetSchedule(key);
      return;
    }
    schedules->ApplySchedule(K::SettingKey(stored), stored.setting.schedule, job);
  };
}

template <typename K>
class UpsertCore final : public SnapshotSettingUpsertCore, kinds::CoreBase<K> {
  using Base = kinds::CoreBase<K>;

 public:
  UpsertCore(CoreDeps deps, typename K::Setting row, model::drivepath::PathHelper ph, std::shared_ptr<ScheduleManager> sm,
             std::function<void()> job)
      : Base(std::move(deps), std::move(ph)), row_(std::move(row)), schedules_(std::move(sm)), job_(std::move(job)) {}

  std::string DriveName() const override { return this->Name(); }
  std::optional<std::vector<model::Snapshot>> Snapshots() const override { return kinds::Copies<K>(snapshots_); }

  void UpsertDBSnapshotSettingWithRetention() override {
    const Uuid key = K::SettingKey(row_);
    std::vector<typename K::Row> removed;
    // Works on a copy, so a failed transaction leaves row_ as it was given.
    typename K::Setting row = row_;
    this->d_.db->Transaction(this->d_.ctx.WithTimeout(this->d_.limits.database), [&](Executor& tx) {
      // Must come before the sum is read. At a sum of 4090, two upserts adding 5 each would
      // otherwise both see 4095, pass, and together store 4100.
      TableLock(tx);
      // The old row goes before the new one is inserted, so the sum below counts this drive once,
      // with its new maximum.
      tx.Exec(fmt::format("DELETE FROM {} WHERE {} = $1", K::kSettings, K::kKey), {key.String()});
      K::InsertSetting(tx, row);
      // The sum includes the new row, and exactly 4096 still passes. The throw rolls back both the
      // deletion and the insertion, so the old setting stays.
      if (GetSumOfMaxSnapshots(tx) > kMaxTotalSnapshots) throw errors::ErrTotalLimitReached();
      // Forced, so a maximum below the number of locked snapshots is not refused; the oldest
      // locked rows go too.
      removed = K::Retain(tx, row.setting.max_snapshots, key, /*force=*/true);
      // Recorded in the same transaction as the row deletions: either both are kept or neither,
      // and no deleted row loses track of its resources.
      if (!removed.empty()) K::AddTargets(*this->d_.cleaner, tx, key, kinds::IDs<K>(removed));
    });
    row_ = row;
    // Copied before `removed` is moved away in the next call. Starting that deletion before the
    // commit could destroy the data of rows that a rollback brings back.
    snapshots_ = removed;
    this->DeleteResourcesInBackground(key, false, std::move(removed));
  }

  rollback::Fn UpsertSnapshotSchedule() override {
    const Uuid key = K::SettingKey(row_);
    // Uses the row held by the core, whether or not it has been stored yet.
    schedules_->ApplySchedule(key, row_.setting.schedule, job_);
    return RestoreStoredSchedule<K>(this->d_.db, schedules_, job_, key);
  }

 private:
  typename K::Setting row_;
  std::shared_ptr<ScheduleManager> schedules_;
  std::function<void()> job_;
  // Rows removed by the last upsert that committed; empty before that.
  std::vector<typename K::Row> snapshots_;
};

template <typename K>
class SettingDeleteCore final : public SnapshotSettingDeleteCore, kinds::CoreBase<K> {
  using Base = kinds::CoreBase<K>;

 public:
  SettingDeleteCore(CoreDeps deps, model::drivepath::PathHelper ph, std::shared_ptr<ScheduleManager> sm,
                    std::function<void()> job, const Uuid& key)
      : Base(std::move(deps), std::move(ph)), schedules_(std::move(sm)), job_(std::move(job)), key_(key) {}

  void DeleteDBSnapshotSettingWithRetention() override {
    std::vector<typename K::Row> removed;
    // Takes no table lock: deleting a setting can only lower the sum of the maxima.
    this->d_.db->WithContext(this->d_.ctx).Transaction([&](Executor& tx) {
      // Deletes every snapshot row of the drive, locked ones included, without a retention check.
      removed = kinds::DeleteReturning<K>(
          tx, fmt::format("DELETE FROM {} WHERE {} = $1 RETURNING *", K::kSnapshots, K::kKey), {key_.String()});
      if (!removed.empty()) K::AddTargets(*this->d_.cleaner, tx, key_, kinds::IDs<K>(removed));
      // Without a stored setting this matches no row and is not an error, so the snapshots still
      // go.
      tx.Exec(fmt::format("DELETE FROM {} WHERE {} = $1", K::kSettings, K::kKey), {key_.String()});
    });
    snapshots_ = removed;
    this->DeleteResourcesInBackground(key_, false, std::move(removed));
  }

  rollback::Fn DeleteSnapshotSchedule() override {
    schedules_->UnsetSchedule(key_);
    // The undo can bring the schedule back only while the setting row exists. Once the deletion
    // has committed, it finds no row and leaves the drive unscheduled.
    return RestoreStoredSchedule<K>(this->d_.db, schedules_, job_, key_);
  }

  std::string DriveName() const override { return this->Name(); }
  std::optional<std::vector<model::Snapshot>> Snapshots() const override { return kinds::Copies<K>(snapshots_); }

 private:
  std::shared_ptr<ScheduleManager> schedules_;
  // Needed only for the undo, which has to apply the stored schedule with a job again.
  std::function<void()> job_;
  Uuid key_;
  std::vector<typename K::Row> snapshots_;
};

}  // namespace

// The kind fixes tables, key column and row type at compile time, while callers see just the
// interface.
std::unique_ptr<SnapshotSettingUpsertCore> NewPersonalDriveSnapshotSettingUpsertCore(
    CoreDeps deps, model::PersonalDriveSnapshotSetting row, model::drivepath::PathHelper helper,
    std::shared_ptr<ScheduleManager> schedules, std::function<void()> job) {
  return std::make_unique<UpsertCore<kinds::PersonalKind>>(std::move(deps), std::move(row), std::move(helper),
                                                           std::move(schedules), std::move(job));
}
std::unique_ptr<SnapshotSettingUpsertCore> NewSharedDriveSnapshotSettingUpsertCore(
    CoreDeps deps, model::SharedDriveSnapshotSetting row, model::drivepath::PathHelper helper,
    std::shared_ptr<ScheduleManager> schedules, std::function<void()> job) {
  return std::make_unique<UpsertCore<kinds::SharedKind>>(std::move(deps), std::move(row), std::move(helper),
                                                         std::move(schedules), std::move(job));
}
std::unique_ptr<SnapshotSettingDeleteCore> NewPersonalDriveSnapshotSettingDeleteCore(
    CoreDeps deps, model::drivepath::PathHelper helper, std::shared_ptr<ScheduleManager> schedules,
    std::function<void()> job, const Uuid& user_id) {
  return std::make_unique<SettingDeleteCore<kinds::PersonalKind>>(std::move(deps), std::move(helper),
                                                                  std::move(schedules), std::move(job), user_id);
}
std::unique_ptr<SnapshotSettingDeleteCore> NewSharedDriveSnapshotSettingDeleteCore(
    CoreDeps deps, model::drivepath::PathHelper helper, std::shared_ptr<ScheduleManager> schedules,
    std::function<void()> job, const Uuid& shared_drive_id) {
  return std::make_unique<SettingDeleteCore<kinds::SharedKind>>(std::move(deps), std::move(helper),
                                                                std::move(schedules), std::move(job), shared_drive_id);
}

}  // namespace sundrel::snapshot::core
