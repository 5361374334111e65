/*
 * Stores drive snapshots, their schedules, their runs and their removals, in matching tables for
 * personal and shared drives. Columns common to both kinds come from templates, and each table
 * adds the id of its owner, a user or a shared drive. Creation runs the save hooks on the record
 * before the insert; updates write just the given values. Snapshot settings should be loaded
 * through the First and Find functions here, because these also run AfterFind, which a direct read
 * of the table would miss.
 */
#include "internal/model/snapshot_store.h"

#include "internal/model/task_run_columns.h"

namespace sundrel::model {

namespace db = vask::database;
using namespace cols;  // NOLINT

namespace {

// The six columns shared by both snapshot tables. The record must keep its data in a member named
// snapshot, so the id and times are reached through it instead of through a basic member of the
// record itself. The plus sign before a lambda turns it into the plain function pointer that an
// accessor is passed as.
template <class T>
std::vector<Col<T>> SnapshotCols() {
  using Tb = db::Table<T>;
  return {Tb::Custom(
              "id", [](const T& r) { return UuidValue(r.snapshot.basic.id); },
              [](T& r, const db::Row& row, std::size_t i) { r.snapshot.basic.id = row.Get<Uuid>(i); }, db::kPrimaryKey),
          Tb::Custom(
              "created_at", [](const T& r) { return db::Value(r.snapshot.basic.created_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.snapshot.basic.created_at = row.Get<Time>(i); },
              db::kCreateTime),
          Tb::Custom(
              "updated_at", [](const T& r) { return db::Value(r.snapshot.basic.updated_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.snapshot.basic.updated_at = row.Get<Time>(i); },
              db::kUpdateTime),
          At<T, std::string>("name", +[](T& r) -> std::string& { return r.snapshot.name; }),
          At<T, std::string>("description", +[](T& r) -> std::string& { return r.snapshot.description; }),
          At<T, bool>("locked", +[](T& r) -> bool& { return r.snapshot.locked; })};
}

// The eleven columns shared by both settings tables, read from a member named setting. The nested
// schedule is spread over six flat columns with the prefix schedule_, so a new schedule field
// needs its own column here.
template <class T>
std::vector<Col<T>> SettingCols() {
  using Tb = db::Table<T>;
  return {Tb::Custom(
              "id", [](const T& r) { return UuidValue(r.setting.basic.id); },
              [](T& r, const db::Row& row, std::size_t i) { r.setting.basic.id = row.Get<Uuid>(i); }, db::kPrimaryKey),
          Tb::Custom(
              "created_at", [](const T& r) { return db::Value(r.setting.basic.created_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.setting.basic.created_at = row.Get<Time>(i); },
              db::kCreateTime),
          Tb::Custom(
              "updated_at", [](const T& r) { return db::Value(r.setting.basic.updated_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.setting.basic.updated_at = row.Get<Time>(i); },
              db::kUpdateTime),
          At<T, std::int64_t>("schedule_interval", +[](T& r) -> std::int64_t& { return r.setting.schedule.interval; }),
          At<T, std::string>("schedule_weekdays", +[](T& r) -> std::string& { return r.setting.schedule.weekdays; }),
          At<T, std::string>("schedule_monthdays", +[](T& r) -> std::string& { return r.setting.schedule.monthdays; }),
          At<T, std::string>("schedule_first_run_time",
                             +[](T& r) -> std::string& { return r.setting.schedule.first_run_time; }),
          At<T, std::string>("schedule_last_run_time",
                             +[](T& r) -> std::string& { return r.setting.schedule.last_run_time; }),
          At<T, bool>("schedule_enable", +[](T& r) -> bool& { return r.setting.schedule.enable; }),
          At<T, bool>("paused", +[](T& r) -> bool& { return r.setting.paused; }),
          At<T, std::int64_t>("max_snapshots", +[](T& r) -> std::int64_t& { return r.setting.max_snapshots; })};
}

}  // namespace


// One accessor serves both directions: it returns a reference that the writer reads and the reader
// assigns to. The nullable flag changes only the writer, which then uses OptUuidValue in place of
// UuidValue; reading goes through UuidCell either way.
template <class T>
static Col<T> UuidAt(std::string name, Uuid& (*access)(T&), bool nullable = false) {
  return db::Table<T>::Custom(
      std::move(name),
      [access, nullable](const T& r) {
        // The accessor takes a non-const record, hence the cast. The writer just reads through the
        // reference, so an accessor passed in must not change the record.
        const Uuid& id = access(const_cast<T&>(r));
        return nullable ? OptUuidValue(id) : UuidValue(id);
      },
      [access](T& r, const db::Row& row, std::size_t i) { access(r) = UuidCell(row, i); });
}

// The descriptor is built on the first call and the same object is returned from then on, so
// callers may keep the reference. The same holds for the table functions below.
const db::Table<PersonalDriveSnapshot>& PersonalDriveSnapshotsTable() {
  using R = PersonalDriveSnapshot;
  static const db::Table<R> t("personal_drive_snapshots",
                              Concat<R>(SnapshotCols<R>(), {UuidAt<R>("user_id", +[](R& r) -> Uuid& { return r.user_id; })}));
  return t;
}

// Differs from the personal table in its name and owner column, shared_drive_id in place of
// user_id; a change to the common columns belongs in SnapshotCols, so that both tables follow.
const db::Table<SharedDriveSnapshot>& SharedDriveSnapshotsTable() {
  using R = SharedDriveSnapshot;
  static const db::Table<R> t(
      "shared_drive_snapshots",
      Concat<R>(SnapshotCols<R>(), {UuidAt<R>("shared_drive_id", +[](R& r) -> Uuid& { return r.shared_drive_id; })}));
  return t;
}

// A setting belongs to a user, not to a snapshot: it carries the schedule and limit columns from
// SettingCols.
const db::Table<PersonalDriveSnapshotSetting>& PersonalDriveSnapshotSettingsTable() {
  using R = PersonalDriveSnapshotSetting;
  static const db::Table<R> t("personal_drive_snapshot_settings",
                              Concat<R>(SettingCols<R>(), {UuidAt<R>("user_id", +[](R& r) -> Uuid& { return r.user_id; })}));
  return t;
}

// The counterpart for shared drives, with the same setting columns and the drive as owner.
const db::Table<SharedDriveSnapshotSetting>& SharedDriveSnapshotSettingsTable() {
  using R = SharedDriveSnapshotSetting;
  static const db::Table<R> t(
      "shared_drive_snapshot_settings",
      Concat<R>(SettingCols<R>(), {UuidAt<R>("shared_drive_id", +[](R& r) -> Uuid& { return r.shared_drive_id; })}));
  return t;
}

// The snapshot id is nullable because a run can be stored without a snapshot, while the user id is
// written as a plain uuid.
const db::Table<PersonalDriveSnapshotRun>& PersonalDriveSnapshotRunsTable() {
  using R = PersonalDriveSnapshotRun;
  static const db::Table<R> t("personal_drive_snapshot_runs",
                              Concat<R>(TaskRunCols<R>(), {UuidAt<R>("user_id", +[](R& r) -> Uuid& { return r.user_id; }),
                                                           UuidAt<R>("snapshot_id", +[](R& r) -> Uuid& { return r.snapshot_id; }, true)}));
  return t;
}

// As for personal runs, the drive id is written as a plain uuid and the snapshot id may be
// missing.
const db::Table<SharedDriveSnapshotRun>& SharedDriveSnapshotRunsTable() {
  using R = SharedDriveSnapshotRun;
  static const db::Table<R> t(
      "shared_drive_snapshot_runs",
      Concat<R>(TaskRunCols<R>(), {UuidAt<R>("shared_drive_id", +[](R& r) -> Uuid& { return r.shared_drive_id; }),
                                   UuidAt<R>("snapshot_id", +[](R& r) -> Uuid& { return r.snapshot_id; }, true)}));
  return t;
}

// A removal holds no snapshot data: it has the basic columns and the user, so the hooks for it
// work on its own basic member.
const db::Table<PersonalDriveSnapshotRemoval>& PersonalDriveSnapshotRemovalsTable() {
  using R = PersonalDriveSnapshotRemoval;
  static const db::Table<R> t("personal_drive_snapshot_removals",
                              Concat<R>(BasicCols<R>(), {UuidAt<R>("user_id", +[](R& r) -> Uuid& { return r.user_id; })}));
  return t;
}

// Keeps the same small shape for shared drives, with the drive id in place of the user id.
const db::Table<SharedDriveSnapshotRemoval>& SharedDriveSnapshotRemovalsTable() {
  using R = SharedDriveSnapshotRemoval;
  static const db::Table<R> t(
      "shared_drive_snapshot_removals",
      Concat<R>(BasicCols<R>(), {UuidAt<R>("shared_drive_id", +[](R& r) -> Uuid& { return r.shared_drive_id; })}));
  return t;
}

namespace {
// The basic part is passed separately because it sits at a different place in each kind of record:
// in snapshot, setting, run or the record itself. It must be the one inside rec; otherwise the
// hooks would fill in another object and the insert would miss their values.
template <class T>
void Insert(db::Executor& e, const db::Table<T>& table, T& rec, Basic& basic) {
  // Both hooks must come before Create, which writes the record as it stands at that moment.
  basic.BeforeCreate();
  basic.BeforeSave();
  e.Create(table, rec);
}
}  // namespace

void CreatePersonalDriveSnapshot(db::Executor& e, PersonalDriveSnapshot& s) {
  Insert(e, PersonalDriveSnapshotsTable(), s, s.snapshot.basic);
}
void CreateSharedDriveSnapshot(db::Executor& e, SharedDriveSnapshot& s) {
  Insert(e, SharedDriveSnapshotsTable(), s, s.snapshot.basic);
}
void CreatePersonalDriveSnapshotSetting(db::Executor& e, PersonalDriveSnapshotSetting& s) {
  Insert(e, PersonalDriveSnapshotSettingsTable(), s, s.setting.basic);
}
void CreateSharedDriveSnapshotSetting(db::Executor& e, SharedDriveSnapshotSetting& s) {
  Insert(e, SharedDriveSnapshotSettingsTable(), s, s.setting.basic);
}
// The basic part of a run lies in its run member; the caller should set the snapshot id beforehand
// if there is one, since the insert writes what the record holds.
void CreatePersonalDriveSnapshotRun(db::Executor& e, PersonalDriveSnapshotRun& r) {
  Insert(e, PersonalDriveSnapshotRunsTable(), r, r.run.basic);
}
void CreateSharedDriveSnapshotRun(db::Executor& e, SharedDriveSnapshotRun& r) {
  Insert(e, SharedDriveSnapshotRunsTable(), r, r.run.basic);
}
// A removal has its basic part directly in the record, without a nested member.
void CreatePersonalDriveSnapshotRemoval(db::Executor& e, PersonalDriveSnapshotRemoval& r) {
  Insert(e, PersonalDriveSnapshotRemovalsTable(), r, r.basic);
}
void CreateSharedDriveSnapshotRemoval(db::Executor& e, SharedDriveSnapshotRemoval& r) {
  Insert(e, SharedDriveSnapshotRemovalsTable(), r, r.basic);
}

void UpdatePersonalDriveSnapshot(db::Executor& e, PersonalDriveSnapshot& s, const SnapshotUpdate& u) {
  auto values = u.ToMap();
  // With nothing to change, it returns before the hook, so neither the record nor the database is
  // touched.
  if (values.empty()) return;
  s.snapshot.basic.BeforeSave();
  e.Update(PersonalDriveSnapshotsTable(), s, values);
}
void UpdateSharedDriveSnapshot(db::Executor& e, SharedDriveSnapshot& s, const SnapshotUpdate& u) {
  // The map holds just the fields set in the update, so the other columns are not part of the
  // values passed on.
  auto values = u.ToMap();
  if (values.empty()) return;
  s.snapshot.basic.BeforeSave();
  e.Update(SharedDriveSnapshotsTable(), s, values);
}

void FirstPersonalDriveSnapshotSetting(db::Executor& e, PersonalDriveSnapshotSetting& s, const db::Where& cond) {
  e.First(PersonalDriveSnapshotSettingsTable(), s, cond);
  // AfterFind needs the loaded row, so it must follow First. It gets the same executor, which
  // keeps its work on the same connection or transaction as the load.
  s.AfterFind(e);
}
void FindPersonalDriveSnapshotSettings(db::Executor& e, std::vector<PersonalDriveSnapshotSetting>& out,
                                       const db::Where& cond) {
  e.Find(PersonalDriveSnapshotSettingsTable(), out, cond);
  // The hook runs once per record, so any query it makes is repeated for each setting found.
  for (auto& s : out) s.AfterFind(e);
}
void FirstSharedDriveSnapshotSetting(db::Executor& e, SharedDriveSnapshotSetting& s, const db::Where& cond) {
  e.First(SharedDriveSnapshotSettingsTable(), s, cond);
  // Callers that read this table directly must run the hook themselves.
  s.AfterFind(e);
}
void FindSharedDriveSnapshotSettings(db::Executor& e, std::vector<SharedDriveSnapshotSetting>& out,
                                     const db::Where& cond) {
  e.Find(SharedDriveSnapshotSettingsTable(), out, cond);
  // Runs after the whole list is loaded, so the hooks do not interleave with reading the result.
  for (auto& s : out) s.AfterFind(e);
}

}  // namespace sundrel::model
