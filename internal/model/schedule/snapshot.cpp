#include "internal/model/schedule/snapshot.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/model/setting.h"
#include "internal/model/columns.h"
#include "vask/errors/error.h"

namespace sundrel::model {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;
using vask::meta::Any;

namespace {

View IdName(const Uuid& id, const std::string& name) { return View{{"id", id.String()}, {"name", name}}; }

}  // namespace

View Snapshot::ToBrief() const {
  return View{{"id", IdOrNull(basic.id)},
              {"name", name},
              {"description", description},
              {"locked", locked},
              {"createdAt", TimeOrNull(basic.created_at)}};
}

View SharedDriveSnapshot::SharedDrive() const { return IdName(shared_drive_id, shared_drive_name); }

View SharedDriveSnapshot::ToBrief() const {
  View v = snapshot.ToBrief();
  v["sharedDrive"] = SharedDrive();
  return v;
}

db::Assignments SnapshotUpdate::ToMap() const {
  db::Assignments out;
  if (description) out.emplace_back("description", *description);
  if (locked) out.emplace_back("locked", *locked);
  if (name) out.emplace_back("name", *name);
  return out;
}


View SnapshotSetting::ToBrief() const {
  return View{{"id", IdOrNull(basic.id)},
              {"schedule", schedule.ToView()},
              {"paused", paused},
              {"maxSnapshots", max_snapshots}};
}

View PersonalDriveSnapshotSetting::ToBrief() const {
  View v = setting.ToBrief();
  v["user"] = IdName(user_id, username);
  return v;
}

View SharedDriveSnapshotSetting::ToBrief() const {
  View v = setting.ToBrief();
  v["sharedDrive"] = IdName(shared_drive_id, shared_drive_name);
  return v;
}

void PersonalDriveSnapshotSetting::AfterFind(db::Executor& e) {
  try {
    auto row = e.QueryRow("SELECT username FROM users WHERE id = $1 LIMIT 1", {user_id.String()});
    username = row ? cols::TextCell(*row, 0) : std::string();
  } catch (const std::exception& ex) {
    throw Error("username err", ex);
  }
}

void SharedDriveSnapshotSetting::AfterFind(db::Executor& e) {
  try {
    auto row = e.QueryRow("SELECT name FROM shared_drives WHERE id = $1 LIMIT 1", {shared_drive_id.String()});
    shared_drive_name = row ? cols::TextCell(*row, 0) : std::string();
  } catch (const std::exception& ex) {
    throw Error("shared drive name err", ex);
  }
}

void SnapshotSummary::Load(const db::Row& row) {
  for (std::size_t i = 0; i < row.Size(); ++i) {
    const std::string& c = row.ColumnName(i);
    if (c == "total_count") total_count = row.Get<std::optional<std::int64_t>>(i).value_or(0);
    else if (c == "locked_count") locked_count = row.Get<std::optional<std::int64_t>>(i).value_or(0);
    else if (c == "max_count") max_count = row.Get<std::optional<std::int64_t>>(i).value_or(0);
    else if (c == "paused") paused = row.Get<std::optional<bool>>(i).value_or(false);
    else if (c == "last_snapshot_time") last_snapshot_time = cols::TimeCell(row, i);
  }
}

View SnapshotSummary::ToBrief() const {
  return View{{"totalCount", total_count},
              {"maxCount", max_count},
              {"paused", paused},
              {"nextSnapshotTime", TimeOrNull(next_snapshot_time)},
              {"deletionCount", deletion_count},
              {"settingId", IdOrNull(setting_id)},
              {"coverageSize", coverage_size},
              {"restoringDrive", restoring_drive},
              {"restoreTriggerDisabled", restore_trigger_disabled}};
}

View SnapshotSummary::ToDetail() const {
  View v = ToBrief();
  v["schedule"] = schedule.ToView();
  v["lastSnapshotTime"] = TimeOrNull(last_snapshot_time);
  v["lockedCount"] = locked_count;
  return v;
}

PersonalDriveSnapshotSummary PersonalDriveSnapshotSummary::FromRow(const db::Row& row) {
  PersonalDriveSnapshotSummary s;
  s.summary.Load(row);
  for (std::size_t i = 0; i < row.Size(); ++i) {
    const std::string& c = row.ColumnName(i);
    if (c == "user_id") s.user_id = cols::UuidCell(row, i);
    else if (c == "username") s.username = cols::TextCell(row, i);
    else if (c == "policy_id") s.storage_profile_id = cols::UuidCell(row, i);
    else if (c == "policy_enable") s.storage_profile_enable = row.Get<std::optional<bool>>(i).value_or(false);
  }
  return s;
}

namespace {
View PersonalUser(const PersonalDriveSnapshotSummary& s) {
  return View{{"id", s.user_id.String()},
              {"username", s.username},
              {"firstName", s.user_first_name},
              {"lastName", s.user_last_name}};
}
View StorageProfile(const PersonalDriveSnapshotSummary& s) {
  return View{{"id", s.storage_profile_id.String()}, {"enable", s.storage_profile_enable}};
}
}  // namespace

View PersonalDriveSnapshotSummary::ToBrief() const {
  View v = summary.ToBrief();
  v["user"] = PersonalUser(*this);
  if (!storage_profile_id.IsNil()) v["storageProfile"] = StorageProfile(*this);
  return v;
}

View PersonalDriveSnapshotSummary::ToDetail() const {
  View v = summary.ToDetail();
  v["user"] = PersonalUser(*this);
  v["storageProfile"] = StorageProfile(*this);
  return v;
}

SharedDriveSnapshotSummary SharedDriveSnapshotSummary::FromRow(const db::Row& row) {
  SharedDriveSnapshotSummary s;
  s.summary.Load(row);
  for (std::size_t i = 0; i < row.Size(); ++i) {
    const std::string& c = row.ColumnName(i);
    if (c == "shared_drive_id") s.shared_drive_id = cols::UuidCell(row, i);
    else if (c == "shared_drive_name") s.shared_drive_name = cols::TextCell(row, i);
    else if (c == "shared_drive_status") s.shared_drive_status = cols::TextCell(row, i);
  }
  return s;
}

View SharedDriveSnapshotSummary::ToBrief() const {
  View v = summary.ToBrief();
  v["sharedDrive"] = View{{"id", shared_drive_id.String()}, {"name", shared_drive_name}, {"status", shared_drive_status}};
  return v;
}

View SharedDriveSnapshotSummary::ToDetail() const {
  View v = summary.ToDetail();
  v["sharedDrive"] = View{{"id", shared_drive_id.String()}, {"name", shared_drive_name}, {"status", shared_drive_status}};
  return v;
}

View SnapshotOverview::ToBrief() const {
  std::vector<Any> p, s;
  for (const auto& x : personal_drives) p.emplace_back(x.ToBrief());
  for (const auto& x : shared_drives) s.emplace_back(x.ToBrief());
  return View{{"personal", std::move(p)}, {"shared", std::move(s)}};
}

View SnapshotOverview::ToDetail() const {
  std::vector<Any> p, s;
  for (const auto& x : personal_drives) p.emplace_back(x.ToDetail());
  for (const auto& x : shared_drives) s.emplace_back(x.ToDetail());
  return View{{"personal", std::move(p)}, {"shared", std::move(s)}};
}

View SnapshotStorageInfo::ToBrief() const {
  return View{{"protected", protected_bytes}, {"unprotected", unprotected_bytes}};
}

View SnapshotScheduleRun::ToBrief() const {
  bool personal = user.has_value() && !shared_drive.has_value();
  bool shared = shared_drive.has_value() && !user.has_value();
  if (!personal && !shared) throw vask::errors::Invalid("invalid snapshot type");
  View v = run ? run->Overview() : View{{"scheduledAt", JSONTime(scheduled_at)}};
  v["snapshotId"] = snapshot_id.IsNil() ? Any() : Any(snapshot_id.String());
  if (personal) {
    v["snapshotType"] = std::string("personal-drive");
    v["user"] = View{{"id", user->id.IsNil() ? std::string() : user->id.String()},
                     {"firstName", user->first_name},
                     {"lastName", user->last_name},
                     {"fullName", user->full_name}};
  } else {
    v["snapshotType"] = std::string("shared-drive");
    v["sharedDrive"] = IdName(shared_drive->id, shared_drive->name);
  }
  return v;
}

View SnapshotScheduleOverview::ToBrief() const {
  std::vector<Any> occurred, scheduled;
  for (const auto& r : occurred_runs) occurred.emplace_back(r.ToBrief());
  for (const auto& r : scheduled_runs) scheduled.emplace_back(r.ToBrief());
  return View{{"occurredRuns", std::move(occurred)}, {"scheduledRuns", std::move(scheduled)}};
}

View SnapshotScheduleBusyDay::ToBrief() const { return View{{"date", date}, {"scheduledRuns", scheduled_runs}}; }

View PDSnapshotDeletion::ToJSON() const {
  return View{{"count", count},
              {"total", total},
              {"user", View{{"id", user.id.String()}, {"firstName", user.first_name}, {"lastName", user.last_name}}}};
}

View SDSnapshotDeletion::ToJSON() const {
  return View{{"count", count}, {"total", total}, {"sharedDrive", IdName(shared_drive.id, shared_drive.name)}};
}

View SnapshotDeletion::ToBrief() const {
  std::vector<Any> p, s;
  for (const auto& x : personal_drives) p.emplace_back(x.ToJSON());
  for (const auto& x : shared_drives) s.emplace_back(x.ToJSON());
  return View{{"system", system}, {"personalDrives", std::move(p)}, {"sharedDrives", std::move(s)}};
}

View SnapshotDeletionNotif::ToNotification() const {
  View v{{"timestamp", JSONTime(timestamp)}};
  if (personal_drive) v["personalDrive"] = personal_drive->ToJSON();
  if (shared_drive) v["sharedDrive"] = shared_drive->ToJSON();
  if (system) v["system"] = *system;
  return v;
}

View SnapshotMismatchDetails::ToJSON() const {
  std::vector<Any> snaps;
  for (const auto& s : snapshots) snaps.emplace_back(View{{"id", s.id.String()}, {"createdAt", JSONTime(s.created_at)}});
  return View{{"driveType", drive_type}, {"driveId", drive_id.String()}, {"driveName", drive_name},
              {"snapshots", std::move(snaps)}};
}

}  // namespace sundrel::model
