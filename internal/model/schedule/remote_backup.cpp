/*
 * Builds the JSON views of remote backup tasks, runs, accounts and restorations, loads the records
 * a task refers to, and converts account credentials to and from their column. Join queries the
 * owner, the device and the newest run; the views read members and run no queries, so a task has
 * to be joined before they can show these. Some missing values appear as null and others lose
 * their key, and clients can see the difference.
 */
#include "internal/model/schedule/remote_backup.h"

#include <nlohmann/json.hpp>

#include "internal/model/schedule/remote_backup_store.h"
#include "internal/model/setting.h"
#include "internal/model/columns.h"
#include "internal/model/store.h"
#include "vask/errors/error.h"

namespace sundrel::model {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;
using vask::meta::Any;

View RemoteBackupTaskRun::LastRunView() const {
  View v = run.Overview();
  v["id"] = IdOrNull(run.basic.id);
  v["errorCodes"] = run.error_codes;
  v["report"] = report;
  // A deleted run shows its finish time as deletedAt; the key is left out while that time is
  // unset.
  if (run.status == kRunStatusDeleted && run.finished_at != Time{}) v["deletedAt"] = JSONTime(run.finished_at);
  return v;
}

// Fills the members that come from other tables. A missing owner, device or run is accepted, while
// a failed query is rethrown with a prefix that names the lookup.
void RemoteBackupTask::Join(db::Executor& e) {
  try {
    User owner;
    FirstUser(e, owner, {"id = $1", {user_id.String()}});
    created_by = std::move(owner);
  } catch (const std::exception& ex) {
    if (!vask::errors::HasCode(ex, db::kErrRecordNotFound)) throw Error("find user name err", ex);
    // Resets an owner left from an earlier Join, so a task whose user has since been removed does
    // not keep showing that user.
    created_by = User{};
  }
  if (remote.norvi_device_id && !remote.norvi_device_id->empty()) {
    try {
      auto row = e.QueryRow("SELECT name, model FROM remote_backup_norvi_devices WHERE id = $1 LIMIT 1",
                            {*remote.norvi_device_id});
      if (row) {
        remote.norvi_device_name = row->Get<std::string>(0);
        remote.norvi_device_model = row->Get<std::string>(1);
      }
    } catch (const std::exception& ex) {
      throw Error("find remote device info err", ex);
    }
  }
  try {
    std::vector<RemoteBackupTaskRun> runs;
    // Newest first with a limit of one, so runs holds at most the latest run.
    e.Find(RemoteBackupTaskRunsTable(), runs,
           {"task_id = $1 ORDER BY created_at DESC LIMIT 1", {basic.id.String()}});
    if (runs.empty()) {
      last_task_run.reset();
    } else {
      last_task_run = std::move(runs.front());
    }
  } catch (const std::exception& ex) {
    throw Error("find task run err", ex);
  }
}

// Needs the result of Join: with user_id set but created_by not loaded, the answer is false.
bool RemoteBackupTask::DoesUserExist() const { return !user_id.IsNil() && !created_by.basic.id.IsNil(); }

// An owner whose row is gone counts as not deactivated, so callers that care about both cases must
// also ask DoesUserExist.
bool RemoteBackupTask::IsUserDeactivated() const {
  return !user_id.IsNil() && !created_by.basic.id.IsNil() && created_by.status == kUserStatusDeactivated;
}

std::string RemoteBackupTask::RemoteDirForHealthCheck() const {
  if (remote.type == kRemoteTypeB2 || remote.type == kRemoteTypeS3 || remote.type == kRemoteTypeWasabi) {
    // For bucket stores the first path segment is the bucket: "bucket/a/b" gives "bucket". Without
    // a slash find returns npos, and substr then keeps the whole text.
    return destination_dir.substr(0, destination_dir.find('/'));
  }
  return destination_dir;
}

namespace {
Any OptText(const std::optional<std::string>& s) { return s ? Any(*s) : Any(); }

Any CreatedBy(const User& u) {
  // A nil id is the mark Join leaves for a missing owner, and it shows as null.
  if (u.basic.id.IsNil()) return nullptr;
  View v = u.ToBrief();
  v["status"] = u.status;
  return v;
}
}  // namespace

// Fields are picked one by one, which keeps the access key, the sealed secret and the account id
// out of the view. A field added to the remote stays hidden until it is listed here.
View RemoteBackupTask::RemoteMap() const {
  View v{{"id", remote.id},
         {"type", remote.type},
         {"deviceId", remote.norvi_device_id ? Any(*remote.norvi_device_id) : Any()},
         {"name", remote.norvi_device_name},
         {"model", remote.norvi_device_model},
         {"ip", remote.ip},
         {"port", remote.port},
         {"user", remote.username},
         {"oauth2Account", OptText(remote.oauth2_account)},
         {"rootPath", OptText(remote.root_path)}};
  if (remote.type == kRemoteTypeRsync) v["transport"] = remote.transport == "sshPath" ? std::string("ssh") : remote.transport;
  return v;
}

View RemoteBackupTask::ToBrief() const {
  View v{{"id", IdOrNull(basic.id)},
         {"name", name},
         {"createdBy", CreatedBy(created_by)},
         {"nextBackup", TimeOrNull(next_task_run_time)},
         {"deletedAt", TimeOrNull(DeletedAtValue())}};
  // The key is left out when the value was never determined, so a client can tell unknown from
  // false.
  if (restorable) v["restorable"] = *restorable;
  return v;
}

View RemoteBackupTask::ToDetail() const {
  View sched = schedule.ToView();
  // Changes just the view's copy. The schedule itself keeps its enable value, which shows again
  // once the inheritance is no longer pending.
  if (remote.type == kRemoteTypeNCS && ncs_inheritance_pending) sched["enable"] = false;
  View v{{"id", IdOrNull(basic.id)},
         {"name", name},
         {"remote", RemoteMap()},
         {"schedule", std::move(sched)},
         {"keepDestinationData", keep_destination_data},
         {"sourceDirs", source_dirs},
         {"destinationDir", destination_dir},
         {"destinationDirConflicted", destination_dir_conflicted},
         {"destinationDirRenameRequired", destination_dir_rename_required},
         {"destinationDirRenameSkipped", destination_dir_rename_skipped},
         {"bwLimit", bw_limit},
         {"verifyChecksum", verify_checksum},
         {"createdBy", CreatedBy(created_by)},
         {"lastTaskRun", last_task_run ? Any(last_task_run->LastRunView()) : Any()},
         {"nextBackup", TimeOrNull(next_task_run_time)},
         {"deletedAt", TimeOrNull(DeletedAtValue())}};
  if (restorable) v["restorable"] = *restorable;
  if (need_reauth) v["needReauth"] = *need_reauth;
  return v;
}

std::vector<Any> RemoteBackupTasksBrief(const RemoteBackupTasks& tasks) {
  std::vector<Any> out;
  for (const auto& t : tasks) out.emplace_back(t.ToBrief());
  return out;
}

std::vector<Any> RemoteBackupTasksDetail(const RemoteBackupTasks& tasks) {
  std::vector<Any> out;
  for (const auto& t : tasks) out.emplace_back(t.ToDetail());
  return out;
}

View RemoteBackupScheduleRun::ToBrief() const {
  // A run that has taken place brings its own overview; a planned one has nothing but its
  // scheduled time.
  View v = run ? run->Overview() : View{{"scheduledAt", JSONTime(scheduled_at)}};
  if (task) {
    v["taskId"] = task->basic.id.String();
    v["taskName"] = task->name;
  }
  return v;
}

View RemoteBackupScheduleOverview::ToBrief() const {
  // Both lists are written even when they are empty, so clients find the two keys in each
  // overview.
  std::vector<Any> occurred, scheduled;
  for (const auto& r : occurred_runs) occurred.emplace_back(r.ToBrief());
  for (const auto& r : scheduled_runs) scheduled.emplace_back(r.ToBrief());
  return View{{"occurredRuns", std::move(occurred)}, {"scheduledRuns", std::move(scheduled)}};
}

View RemoteBackupAccountTask::ToView() const {
  View v{{"id", id.String()}, {"name", name}};
  if (last_task_run) v["lastTaskRun"] = last_task_run->LastRunView();
  if (need_reauth) v["needReauth"] = *need_reauth;
  // Written only when true, so a missing key means the task is not deleted.
  if (deleted) v["deleted"] = true;
  return v;
}

View RemoteBackupAccount::ToBrief() const {
  View v{{"id", IdOrNull(basic.id)},
         {"userId", user_id.String()},
         {"remoteType", remote_type},
         {"account", account},
         {"status", status}};
  if (basic.created_at != Time{}) v["createdAt"] = JSONTime(basic.created_at);
  if (basic.updated_at != Time{}) v["updatedAt"] = JSONTime(basic.updated_at);
  if (!tasks.empty()) {
    std::vector<Any> list;
    for (const auto& t : tasks) list.emplace_back(t.ToView());
    v["tasks"] = std::move(list);
  }
  // An empty object "{}" is two characters long and is left out, as is an empty string; {"a":1}
  // has seven and is shown.
  if (metadata.size() > 2) {
    // Stored metadata is always valid JSON (jsonb); a broken in-memory value
    // is shown as its text rather than failing the view.
    auto parsed = nlohmann::json::parse(metadata, nullptr, false);
    if (parsed.is_discarded()) {
      v["metadata"] = metadata;
    } else {
      v["metadata"] = std::move(parsed);
    }
  }
  return v;
}

db::Value EncryptedCredentialValue(const AccountCredentialCryptor* cryptor, const std::string& plain) {
  // Tested before the cryptor, so an empty credential becomes NULL even when no cryptor is given.
  if (plain.empty()) return db::Value();
  if (!cryptor) throw vask::errors::Internal("credential cryptor not initialized");
  return db::Value(cryptor->Encrypt(plain));
}

std::string ScanEncryptedCredential(const AccountCredentialCryptor* cryptor, const std::optional<std::string>& cell) {
  // The reverse of the rule above: NULL reads as empty text without a cryptor. A cell that is
  // present but empty still goes to Decrypt.
  if (!cell) return "";
  if (!cryptor) throw vask::errors::Internal("credential cryptor not initialized");
  return cryptor->Decrypt(*cell);
}

View RemoteBackupRestoration::ToJSON() const {
  View v{{"id", IdOrNull(basic.id)},
         {"createdAt", TimeOrNull(basic.created_at)},
         {"updatedAt", TimeOrNull(basic.updated_at)},
         {"taskId", task_id.String()},
         {"sourceVersionId", source_version_id},
         {"sourceSnapshotId", source_snapshot_id.String()},
         {"scopeType", scope_type},
         {"conflictResolution", conflict_resolution},
         {"status", status},
         {"progressTotal", progress_total},
         {"progressProcessed", progress_processed},
         {"progressFailed", progress_failed},
         {"triggeredByUserId", triggered_by_user_id.String()}};
  // With exceptions turned off, a scope that is not valid JSON gives a discarded value, and the
  // line below then shows the raw text instead of failing the view.
  auto scope = nlohmann::json::parse(scope_json, nullptr, false);
  v["scope"] = scope.is_discarded() ? Any(scope_json) : Any(std::move(scope));
  // The optional paths and times lose their key when unset, unlike createdAt and updatedAt, which
  // become null.
  if (restore_path) v["restorePath"] = *restore_path;
  if (error_csv_path) v["errorCsvPath"] = *error_csv_path;
  if (error_log_path) v["errorLogPath"] = *error_log_path;
  if (started_at) v["startedAt"] = JSONTime(*started_at);
  if (finished_at) v["finishedAt"] = JSONTime(*finished_at);
  return v;
}

View NCSState::ToBrief() const {
  return View{{"enable", is_ncs_adopted}, {"migration", View{{"status", migration_status}}}};
}

// The names differ from the stored types in their capitals: "onedrive" becomes "oneDrive". A type
// that matches none of the three gives "unknown" and does not throw.
std::string OAuth2ServerConfig::ServerType() const {
  if (type == kOAuth2Dropbox) return "dropbox";
  if (type == kOAuth2OneDrive) return "oneDrive";
  if (type == kOAuth2GoogleDrive) return "googleDrive";
  return "unknown";
}

}  // namespace sundrel::model
