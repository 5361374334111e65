#include "internal/model/schedule/snapshot_store.h"

#include "internal/model/columns.h"

namespace sundrel::model {

namespace db = vask::database;
using namespace cols;  // NOLINT

namespace {

template <class T>
std::vector<Col<T>> SnapshotCols() {
  return Concat<T>(BasicCols<T>([](T& r) -> Basic& { return r.snapshot.basic; }),
                   {At<T, std::string>("name", +[](T& r) -> std::string& { return r.snapshot.name; }),
                    At<T, std::string>("description", +[](T& r) -> std::string& { return r.snapshot.description; }),
                    At<T, bool>("locked", +[](T& r) -> bool& { return r.snapshot.locked; })});
}

template <class T>
std::vector<Col<T>> SettingCols() {
  return Concat<T>(BasicCols<T>([](T& r) -> Basic& { return r.setting.basic; }),
                   ScheduleCols<T>([](T& r) -> SnapshotSchedule& { return r.setting.schedule; }),
                   {At<T, bool>("paused", +[](T& r) -> bool& { return r.setting.paused; }),
                    At<T, std::int64_t>("max_snapshots", +[](T& r) -> std::int64_t& { return r.setting.max_snapshots; })});
}

}  // namespace


const db::Table<PersonalDriveSnapshot>& PersonalDriveSnapshotsTable() {
  using R = PersonalDriveSnapshot;
  static const db::Table<R> t("personal_drive_snapshots",
                              Concat<R>(SnapshotCols<R>(), {Id<R>("user_id", &R::user_id)}));
  return t;
}

const db::Table<SharedDriveSnapshot>& SharedDriveSnapshotsTable() {
  using R = SharedDriveSnapshot;
  static const db::Table<R> t(
      "shared_drive_snapshots",
      Concat<R>(SnapshotCols<R>(), {Id<R>("shared_drive_id", &R::shared_drive_id)}));
  return t;
}

const db::Table<PersonalDriveSnapshotSetting>& PersonalDriveSnapshotSettingsTable() {
  using R = PersonalDriveSnapshotSetting;
  static const db::Table<R> t("personal_drive_snapshot_settings",
                              Concat<R>(SettingCols<R>(), {Id<R>("user_id", &R::user_id)}));
  return t;
}

const db::Table<SharedDriveSnapshotSetting>& SharedDriveSnapshotSettingsTable() {
  using R = SharedDriveSnapshotSetting;
  static const db::Table<R> t(
      "shared_drive_snapshot_settings",
      Concat<R>(SettingCols<R>(), {Id<R>("shared_drive_id", &R::shared_drive_id)}));
  return t;
}

const db::Table<PersonalDriveSnapshotRun>& PersonalDriveSnapshotRunsTable() {
  using R = PersonalDriveSnapshotRun;
  static const db::Table<R> t("personal_drive_snapshot_runs",
                              Concat<R>(TaskRunCols<R>(), {Id<R>("user_id", &R::user_id),
                                                           NullableId<R>("snapshot_id", &R::snapshot_id)}));
  return t;
}

const db::Table<SharedDriveSnapshotRun>& SharedDriveSnapshotRunsTable() {
  using R = SharedDriveSnapshotRun;
  static const db::Table<R> t(
      "shared_drive_snapshot_runs",
      Concat<R>(TaskRunCols<R>(), {Id<R>("shared_drive_id", &R::shared_drive_id),
                                   NullableId<R>("snapshot_id", &R::snapshot_id)}));
  return t;
}

const db::Table<PersonalDriveSnapshotRemoval>& PersonalDriveSnapshotRemovalsTable() {
  using R = PersonalDriveSnapshotRemoval;
  static const db::Table<R> t("personal_drive_snapshot_removals",
                              Concat<R>(BasicCols<R>(), {Id<R>("user_id", &R::user_id)}));
  return t;
}

const db::Table<SharedDriveSnapshotRemoval>& SharedDriveSnapshotRemovalsTable() {
  using R = SharedDriveSnapshotRemoval;
  static const db::Table<R> t(
      "shared_drive_snapshot_removals",
      Concat<R>(BasicCols<R>(), {Id<R>("shared_drive_id", &R::shared_drive_id)}));
  return t;
}

namespace {
template <class T>
void Insert(db::Executor& e, const db::Table<T>& table, T& rec, Basic& basic) {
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
void CreatePersonalDriveSnapshotRun(db::Executor& e, PersonalDriveSnapshotRun& r) {
  Insert(e, PersonalDriveSnapshotRunsTable(), r, r.run.basic);
}
void CreateSharedDriveSnapshotRun(db::Executor& e, SharedDriveSnapshotRun& r) {
  Insert(e, SharedDriveSnapshotRunsTable(), r, r.run.basic);
}
void CreatePersonalDriveSnapshotRemoval(db::Executor& e, PersonalDriveSnapshotRemoval& r) {
  Insert(e, PersonalDriveSnapshotRemovalsTable(), r, r.basic);
}
void CreateSharedDriveSnapshotRemoval(db::Executor& e, SharedDriveSnapshotRemoval& r) {
  Insert(e, SharedDriveSnapshotRemovalsTable(), r, r.basic);
}

void UpdatePersonalDriveSnapshot(db::Executor& e, PersonalDriveSnapshot& s, const SnapshotUpdate& u) {
  auto values = u.ToMap();
  if (values.empty()) return;
  s.snapshot.basic.BeforeSave();
  e.Update(PersonalDriveSnapshotsTable(), s, values);
}
void UpdateSharedDriveSnapshot(db::Executor& e, SharedDriveSnapshot& s, const SnapshotUpdate& u) {
  auto values = u.ToMap();
  if (values.empty()) return;
  s.snapshot.basic.BeforeSave();
  e.Update(SharedDriveSnapshotsTable(), s, values);
}

void FirstPersonalDriveSnapshotSetting(db::Executor& e, PersonalDriveSnapshotSetting& s, const db::Where& cond) {
  e.First(PersonalDriveSnapshotSettingsTable(), s, cond);
  s.AfterFind(e);
}
void FindPersonalDriveSnapshotSettings(db::Executor& e, std::vector<PersonalDriveSnapshotSetting>& out,
                                       const db::Where& cond) {
  e.Find(PersonalDriveSnapshotSettingsTable(), out, cond);
  for (auto& s : out) s.AfterFind(e);
}
void FirstSharedDriveSnapshotSetting(db::Executor& e, SharedDriveSnapshotSetting& s, const db::Where& cond) {
  e.First(SharedDriveSnapshotSettingsTable(), s, cond);
  s.AfterFind(e);
}
void FindSharedDriveSnapshotSettings(db::Executor& e, std::vector<SharedDriveSnapshotSetting>& out,
                                     const db::Where& cond) {
  e.Find(SharedDriveSnapshotSettingsTable(), out, cond);
  for (auto& s : out) s.AfterFind(e);
}

}  // namespace sundrel::model
