// The task manager's operations on existing tasks: changes with the
// destination folder move, deletion, batches, runs, stops, the health check,
// stale runs, the worker and the error lists of runs.
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/columns.h"
#include "internal/model/combined_error.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/drive_validation.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/naming.h"
#include "internal/remotebackup/task_manager.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
namespace db = vask::database;

namespace {

errs::Error Internal(const char* context) { return errs::Error(context, ErrInternalError()); }

// The kinds whose type PatchTask locks: any OAuth2 or S3 kind, plus NCS. A kind added to this test
// also falls under the ErrRemoteTypeImmutable rule there.
bool IsCloudType(std::string_view t) { return IsOAuth2Kind(t) || IsS3Kind(t) || t == model::kRemoteTypeNCS; }

// The search is pinned to position 0, so "my-task-1" does not match. PatchTask uses this to tell a
// task's own remote from a separately named config, which it applies to the task and then deletes.
bool IsTaskRemoteName(std::string_view name) { return name.rfind("task-", 0) == 0; }

// The remote of a change: its type (may be empty) and the rclone remote to
// take the settings from.
struct GivenRemote {
  std::string type, name;
};
// Three outcomes matter to PatchTask. nullopt means the update does not touch the remote; a filled
// value names the new one; a value with both strings empty still counts as a remote change. The
// last comes from JSON without usable string fields, or from a held type that is neither of the
// two handled here.
std::optional<GivenRemote> RemoteOfUpdate(const vask::meta::Any& remote) {
  if (remote.IsNull()) return std::nullopt;
  if (const auto* r = remote.Get<model::RemoteBackupRemote>()) return GivenRemote{r->type, r->id};
  if (const auto* j = remote.Get<nlohmann::json>()) {
    if (j->is_null()) return std::nullopt;
    GivenRemote g;
    if (j->is_object()) {
      // A "type" or "id" that is missing or not a string leaves its member empty instead of
      // failing, so {"id": 5} gives two empty strings.
      if (auto it = j->find("type"); it != j->end() && it->is_string()) g.type = it->get<std::string>();
      if (auto it = j->find("id"); it != j->end() && it->is_string()) g.name = it->get<std::string>();
    }
    return g;
  }
  return GivenRemote{};
}

// Shared by UpdateMap, the local switch in PatchTask and the write-back through RowColumns. A
// remote column that PatchTask should both change and restore belongs here, so that the two
// directions stay in step.
void AddRemoteColumns(db::Assignments& cols, const model::RemoteBackupRemote& r) {
  cols.emplace_back("remote_type", r.type);
  cols.emplace_back("remote_ip", r.ip);
  cols.emplace_back("remote_port", r.port);
  cols.emplace_back("remote_username", r.username);
  cols.emplace_back("remote_transport", r.transport);
  cols.emplace_back("remote_norvi_device_id", db::Value(r.norvi_device_id));
  cols.emplace_back("remote_oauth2_account", db::Value(r.oauth2_account));
  cols.emplace_back("remote_access_key", db::Value(r.access_key));
  cols.emplace_back("remote_root_path", db::Value(r.root_path));
  // A nil account id is written as an empty value, not as the text of the nil UUID, so the column
  // separates "no account" from a real id.
  cols.emplace_back("remote_account_id", r.account_id.IsNil() ? db::Value() : db::Value(r.account_id.String()));
  cols.emplace_back("remote_encrypted_secret", db::Value(r.encrypted_secret));
}

void AddScheduleColumns(db::Assignments& cols, const model::RemoteBackupSchedule& s) {
  cols.emplace_back("schedule_interval", s.interval);
  cols.emplace_back("schedule_weekdays", s.weekdays);
  cols.emplace_back("schedule_monthdays", s.monthdays);
  cols.emplace_back("schedule_first_run_time", s.first_run_time);
  cols.emplace_back("schedule_last_run_time", s.last_run_time);
  cols.emplace_back("schedule_enable", s.enable);
}

// Turns an update into column assignments. A field that is not set adds nothing, so its column
// keeps its stored value; a field set to false or to an empty string is still written.
db::Assignments UpdateMap(const model::RemoteBackupTaskUpdate& u, const std::optional<model::RemoteBackupRemote>& r) {
  db::Assignments cols;
  if (u.name) cols.emplace_back("name", *u.name);
  if (u.keep_destination_data) cols.emplace_back("keep_destination_data", *u.keep_destination_data);
  if (u.source_dirs) cols.emplace_back("source_dirs", model::cols::EncodeTextList(*u.source_dirs));
  if (u.destination_dir) {
    cols.emplace_back("destination_dir", *u.destination_dir);
    // The flag describes the old folder, so a new destination starts with it cleared, even if the
    // given path equals the stored one.
    cols.emplace_back("gid_orphan_repaired", false);
  }
  if (u.destination_dir_rename_skipped) cols.emplace_back("destination_dir_rename_skipped", *u.destination_dir_rename_skipped);
  if (u.schedule) AddScheduleColumns(cols, *u.schedule);
  // Columns of a local remote are left out because PatchTask adds them itself during a local
  // switch, once CreateStaticLocalRemote has returned the actual remote.
  if (r && r->type != model::kRemoteTypeLocal) AddRemoteColumns(cols, *r);
  if (u.bw_limit) cols.emplace_back("bw_limit", *u.bw_limit);
  if (u.verify_checksum) cols.emplace_back("verify_checksum", *u.verify_checksum);
  return cols;
}

// Every column a change may write, with the values of a stored row.
db::Assignments RowColumns(const model::RemoteBackupTask& t) {
  db::Assignments cols;
  cols.emplace_back("name", t.name);
  cols.emplace_back("keep_destination_data", t.keep_destination_data);
  cols.emplace_back("source_dirs", model::cols::EncodeTextList(t.source_dirs));
  cols.emplace_back("destination_dir", t.destination_dir);
  // UpdateMap clears this flag with a new destination, and PatchTask resets the conflict flag
  // below outside UpdateMap. Both are listed so that a write-back restores them too.
  cols.emplace_back("gid_orphan_repaired", t.gid_orphan_repaired);
  cols.emplace_back("destination_dir_rename_skipped", t.destination_dir_rename_skipped);
  cols.emplace_back("destination_dir_conflicted", t.destination_dir_conflicted);
  cols.emplace_back("bw_limit", t.bw_limit);
  cols.emplace_back("verify_checksum", t.verify_checksum);
  AddScheduleColumns(cols, t.schedule);
  AddRemoteColumns(cols, t.remote);
  return cols;
}

// A task without a run, or whose run has an empty status, counts as finished. Any status outside
// the five listed counts as still running, so a new final status must be added here or renames of
// such tasks will be refused.
bool RunFinished(const std::optional<model::RemoteBackupTaskRun>& run) {
  if (!run || run->run.status.empty()) return true;
  for (const auto s : {model::kRunStatusSucceeded, model::kRunStatusFailed, model::kRunStatusPartiallySuccessful,
                       model::kRunStatusCancelled, model::kRunStatusDeleted}) {
    if (run->run.status == s) return true;
  }
  return false;
}

// The claim a run start holds on its task's remote, beside a rename's
// claim under the remote's own name: from the start's check for a rename
// until the executor holds the run (or refused it).
std::string RunStartClaim(const std::string& remote_name) { return remote_name + "/run-start"; }

// The task of a task remote ("task-<id>").
std::optional<model::Uuid> TaskOfRemote(const std::string& remote_name) {
  constexpr std::string_view kPrefix = "task-";
  if (!remote_name.starts_with(kPrefix)) return std::nullopt;
  return model::Uuid::Parse(remote_name.substr(kPrefix.size()));
}

}  // namespace

// Releases either kind of claim, since a run start's claim sits in the same set under its suffixed
// key. Erasing a key that is not there does nothing.
void TaskManager::UnsetTaskDstDirRenaming(const std::string& remote_name) {
  std::lock_guard lk(rename_mu_);
  renaming_.erase(remote_name);
}

// Reports only the exact key it is given. With a plain remote name it sees a rename but not a run
// start, whose key ends in "/run-start".
bool TaskManager::IsTaskDstDirRenaming(const std::string& remote_name) {
  std::lock_guard lk(rename_mu_);
  return renaming_.contains(remote_name);
}

// Moves a task's folder after probing both ends. The move happens only if the target is missing
// and the source exists; a missing source is a silent success, and an existing target is an error.
void TaskManager::RenameRemoteDir(const Ctx& ctx, const std::string& remote_name, const std::string& from,
                                  const std::string& to) {
  // The claim and the start's claim are taken under one lock: a run whose
  // start is under way refuses the move; once the executor holds the run,
  // the check below does.
  {
    std::lock_guard lk(rename_mu_);
    if (renaming_.contains(RunStartClaim(remote_name))) throw ErrModifyWhileRunning();
    // A failed insert throws before the guard below exists, so the claim of the rename already
    // under way is not erased by this call.
    if (!renaming_.insert(remote_name).second) throw ErrAlreadyRenaming();
  }
  // Drops the claim on every way out, including the throws below. Its destructor locks rename_mu_
  // itself, which is why the lock above is confined to its own block.
  struct Unmark {
    TaskManager* tm;
    const std::string& name;
    ~Unmark() { tm->UnsetTaskDstDirRenaming(name); }
  } unmark{this, remote_name};
  // This comes after the claim on purpose. From then on RunTaskAsync refuses new starts, so a run
  // that is not seen here cannot slip in before the move. A remote name that does not yield a task
  // id skips the check.
  if (const auto task = TaskOfRemote(remote_name); task && executor_->IsRunning(*task)) throw ErrModifyWhileRunning();
  const RemoteOption opt{remote_name, {}};
  try {
    // The listing serves only as an existence test and its result is dropped. Not found is the
    // good case, so the real work sits in the handler; any other error leaves the state of the
    // target unknown and stops the move.
    d_.dirs->ListDir(ctx, opt, to);
  } catch (const std::exception& e) {
    if (!Is(e, kDirectoryNotFound)) throw errs::Error("list new dir", e);
    try {
      d_.dirs->ListDir(ctx, opt, from);
    } catch (const std::exception& e2) {
      // Neither folder exists, so there is nothing to move and the new name can stand.
      if (Is(e2, kDirectoryNotFound)) return;
      throw errs::Error("list original dir", e2);
    }
    try {
      d_.dirs->MoveDir(ctx, opt, from, to);
    } catch (const std::exception& e3) {
      throw errs::Error("move dir", e3);
    }
    d_.log.Infof("rename dir of {} from {} to {}", remote_name, from, to);
    return;
  }
  // Reached only when the target could be listed. Moving onto it could mix two folders.
  throw ErrDirAlreadyExists();
}

void TaskManager::CheckRemoteAccountOwner(const Ctx& ctx, const model::RemoteBackupRemote& remote,
                                          const model::Uuid& user_id) const {
  // Remotes without an account, and setups without an owner lookup, pass unchecked. Once a lookup
  // is made, its failure refuses the change just as a foreign owner does.
  if (!d_.account_owner || remote.account_id.IsNil()) return;
  model::Uuid owner;
  try {
    owner = d_.account_owner(ctx, remote.account_id);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get the owner of account {}: {}", remote.account_id.String(), e.what());
    throw;
  }
  if (owner == user_id) return;
  d_.log.Warnf("remote {} is bound to account {} of another user than {}", remote.id, remote.account_id.String(),
               user_id.String());
  throw ErrAccessDenied();
}

// Works in a fixed order: checks without side effects, then schedule, remote, row and folder.
// Schedule and remote changes leave an undo in rb, so an error from there on must roll back before
// it leaves. The row has no undo in rb and is written back by hand if the folder move fails. With
// force, the destination conflict check is skipped and destination_dir_conflicted keeps its stored
// value.
model::RemoteBackupTask TaskManager::PatchTask(const Ctx& ctx, const model::Uuid& id,
                                               const model::RemoteBackupTaskUpdate& update, bool force) {
  auto rb = rollback::NewCollection(rollback::WithLogger(d_.log), rollback::WithName("patch remote backup task"));
  // Undoes the collected steps and throws a copy of err with its static type, so it suits concrete
  // error types. Handlers that hold only a std::exception reference roll back and use a bare throw
  // instead, which keeps the original type.
  auto fail = [&rb](const auto& err) {
    rb.Rollback();
    throw err;
  };
  // The row as stored (kept for a write-back) and as callers see it.
  model::RemoteBackupTask stored, old;
  try {
    stored = GetTask(ctx, id, {WithRawDestination()});
  } catch (const std::exception& e) {
    d_.log.Errorf("get original task: {}", e.what());
    throw errs::Error("get original task", e);
  }
  // Comparisons and checks use old, with the console name filled in. stored keeps the raw
  // destination, so that writing the row back does not freeze the placeholder into a fixed name.
  old = stored;
  old.destination_dir = ResolveDestinationDir(stored.destination_dir, ConsoleName());
  if (old.IsDeleted()) throw ErrTaskRemoved();

  const std::optional<GivenRemote> given = RemoteOfUpdate(update.remote);
  if (given) {
    std::string new_type = given->type;
    // A change may name a config without its type. The type is looked up so that the lock on cloud
    // types below cannot be passed by leaving it out.
    if (new_type.empty() && !given->name.empty()) {
      try {
        new_type = d_.remotes->GetRemote(ctx, given->name).type;
      } catch (const std::exception&) {
        throw InvalidRemoteError(fmt::format("remote config {} not found", given->name));
      }
    }
    const std::string& old_type = old.remote.type;
    // A cloud task may keep its type, for instance to take new credentials, but may not turn into
    // another cloud kind, SMB, Kelvo or rsync. Local is not named in the list, and tasks whose old
    // type is not a cloud kind are not limited here.
    if (!new_type.empty() && new_type != old_type && IsCloudType(old_type) &&
        (IsCloudType(new_type) || new_type == model::kRemoteTypeSMB || new_type == model::kRemoteTypeKelvo ||
         new_type == model::kRemoteTypeRsync)) {
      throw ErrRemoteTypeImmutable();
    }
  }
  if (old.remote.type == model::kRemoteTypeNCS && update.destination_dir) {
    throw InvalidRemoteError("ncs tasks have no destinationDir");
  }
  std::optional<model::RemoteBackupRemote> new_remote;
  // Local without a config name is a switch to the built-in local remote. There is no config to
  // load, so a bare remote with just the type stands in until CreateStaticLocalRemote supplies the
  // real one.
  const bool local_switch = given && given->type == model::kRemoteTypeLocal && given->name.empty();
  if (local_switch) {
    new_remote = model::RemoteBackupRemote{};
    new_remote->type = model::kRemoteTypeLocal;
  } else if (given) {
    try {
      new_remote = d_.remotes->GetRemote(ctx, given->name);
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to get remote config {}: {}", given->name, e.what());
      throw ErrInternalError();
    }
  }
  // The account must belong to the creator of the task, not merely to whoever sends the change.
  if (new_remote) CheckRemoteAccountOwner(ctx, *new_remote, old.created_by.basic.id);
  db::Assignments cols = UpdateMap(update, new_remote);

  if (!given && (update.name || update.destination_dir) && !RunFinished(old.last_task_run)) {
    throw ErrModifyWhileRunning();
  }
  // The type the task will have after the change; the checks below and the folder rename go by it,
  // not by the stored type.
  const std::string type = new_remote ? new_remote->type : old.remote.type;
  const model::Uuid owner = old.created_by.basic.id;
  if (type == model::kRemoteTypeLocal && (update.source_dirs || update.destination_dir || new_remote)) {
    try {
      // Either side may change alone, so each falls back to the stored value. Changing only the
      // sources still tests them against the current destination.
      d_.local->CheckLocalSrcDstOverlap(owner, update.source_dirs.value_or(old.source_dirs),
                                        update.destination_dir.value_or(old.destination_dir));
    } catch (const std::exception& e) {
      d_.log.Warnf("local src/dst overlap check in patch: {}", e.what());
      throw;
    }
  }
  if (update.destination_dir && (type == model::kRemoteTypeRsync || type == model::kRemoteTypeLocal) &&
      d_.drives != nullptr) {
    try {
      ValidateDestinationDriveStatus(*d_.drives, *d_.service_paths, *update.destination_dir, owner.String(), d_.locks, d_.data_path);
    } catch (const std::exception& e) {
      d_.log.Warnf("destination drive not usable in patch for task {}: {}", id.String(), e.what());
      throw;
    }
  }
  // First step with a side effect. The throws above need no rollback; those below do.
  if (update.schedule) {
    try {
      rb.Append(ApplyRemoteBackupSchedule(*update.schedule, id));
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to update backup schedule: {}", e.what());
      fail(errs::Error("apply schedule err", e));
    }
  }
  const std::string task_remote = TaskRemoteName(id);
  if (local_switch) {
    try {
      rb.Append(d_.remotes->DeleteRemote(ctx, task_remote));
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to delete old remote for local switch: {}", e.what());
      // A failed delete may already have done part of its work. The error then carries an undo,
      // which has to join rb before fail runs the rollback.
      if (const auto* d = dynamic_cast<const DeleteRemoteError*>(&e)) rb.Append(d->Undo());
      fail(errs::Error("delete old remote for local switch", e));
    }
    try {
      auto [remote, undo] = d_.remotes->CreateStaticLocalRemote(ctx, id, owner);
      rb.Append(std::move(undo));
      // UpdateMap skipped the local remote, so its columns are added here, from the remote as
      // created.
      AddRemoteColumns(cols, remote);
      new_remote = remote;
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to create local remote in patch: {}", e.what());
      fail(errs::Error("create local remote in patch", e));
    }
  } else if (new_remote && !IsTaskRemoteName(given->name)) {
    try {
      rb.Append(d_.remotes->UpdateRemote(ctx, task_remote, given->name));
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to update remote: {}", e.what());
      rb.Rollback();
      throw;
    }
  }
  if ((update.name || update.destination_dir || given) && !force) {
    const std::string name = update.name.value_or(old.name);
    const std::string dir =
        update.destination_dir ? ResolveDestinationDir(*update.destination_dir, ConsoleName()) : old.destination_dir;
    // With a new remote at the same address and port, and the same name and folder, the
    // destination has not moved and the check is skipped. Changing just the password on one host
    // is such a case. Without a new remote this is false, so a rename is checked.
    const bool same = new_remote && new_remote->ip == old.remote.ip && new_remote->port == old.remote.port &&
                      name == old.name && dir == old.destination_dir;
    if (!same) {
      try {
        CheckDestinationDirConflict(ctx, type, task_remote, name, dir);
      } catch (const std::exception& e) {
        d_.log.Errorf("check destination conflict: {}", e.what());
        rb.Rollback();
        throw;
      }
    }
    // The change passed the check or did not move the destination, so the flag is cleared along
    // with the other columns.
    cols.emplace_back("destination_dir_conflicted", false);
  }

  // Starts from stored, not old, so the resolved path does not get into the row object. The rename
  // below reads the new name from updated after this call.
  model::RemoteBackupTask updated = stored;
  try {
    auto exec = d_.db->WithContext(ctx);
    model::UpdateRemoteBackupTask(exec, updated, cols);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to patch task: {}", e.what());
    // The unique violation is reported as a name conflict the user can act on; other database
    // errors become an internal error. fail throws, so the second call runs only for those.
    if (errs::HasCode(e, db::kSqlUniqueViolation)) fail(ErrConflictTaskName());
    fail(Internal("update task err"));
  }

  // The folder follows the name only if the name changes without a new remote or destination. With
  // either of those, existing data stays where it is. Dropbox, rsync and NCS tasks are left out as
  // well.
  if (update.name && !given && !update.destination_dir && type != model::kRemoteTypeDropbox &&
      type != model::kRemoteTypeRsync && type != model::kRemoteTypeNCS) {
    // Reads the flag as it was before this change, because the row just written may already have
    // it cleared.
    if (old.destination_dir_conflicted) {
      d_.log.Warnf("task {} has a destination directory conflict; skipping rename operation for the updated task",
                   id.String());
    } else {
      const std::string console = ConsoleName();
      // With type and folder the same on both sides, what differs is the task name: the old one
      // gives the source path, the new one the target.
      const std::string from = GenFinalDestinationDir(type, old.name, old.destination_dir, console);
      const std::string to = GenFinalDestinationDir(type, updated.name, updated.destination_dir, console);
      try {
        RenameRemoteDir(ctx, task_remote, from, to);
      } catch (const errs::Error& e) {
        // A folder that is not found does not cost the user the rename, and the new row stays. Any
        // other error puts back the row first, then the schedule through fail.
        if (!Is(e, kDirectoryNotFound)) {
          // The row goes back as it was stored, placeholder included.
          try {
            model::RemoteBackupTask back = stored;
            // Runs on the plain database handle, not with ctx, so a request that was cancelled
            // during the move does not also stop the write-back.
            model::UpdateRemoteBackupTask(*d_.db, back, RowColumns(stored));
          } catch (const std::exception& we) {
            d_.log.Errorf("faield to roll back db: {}", we.what());
          }
          fail(e);
        }
      }
    }
  }
  // The named config has served its purpose once its settings are on the task remote. The change
  // is already stored, so a failed cleanup is only logged.
  if (given && !given->name.empty() && !IsTaskRemoteName(given->name)) {
    try {
      d_.remotes->DeleteRemote(ctx, given->name);
    } catch (const std::exception& e) {
      d_.log.Warnf("failed to delete temp remote config {}: {}", given->name, e.what());
    }
  }
  // The row keeps its placeholder; only the returned copy gets the resolved path.
  updated.destination_dir = ResolveDestinationDir(updated.destination_dir, ConsoleName());
  model::RemoteBackupTasks one{updated};
  FillDetailedData(one);
  updated = std::move(one.front());
  if (given) SetRemoteNorviDeviceInfo(ctx, updated.created_by, updated.remote);
  updated.remote.id.clear();
  return updated;
}

// Removes the schedule first so that no new scheduled run is triggered, then the remote, then the
// row. Most types lose their row at once. An NCS task with a run history is only marked as deleted
// and keeps its row.
void TaskManager::DeleteTask(const Ctx& ctx, const model::Uuid& id) {
  model::RemoteBackupTask task = GetTask(ctx, id);
  auto rb = rollback::NewCollection(rollback::WithLogger(d_.log), rollback::WithName("delete remote backup task"));
  auto fail = [&rb](const auto& err) {
    rb.Rollback();
    throw err;
  };
  try {
    rb.Append(ApplyRemoteBackupSchedule(model::RemoteBackupSchedule{}, id));
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to delete backup schedule: {}", e.what());
    // Nothing is in rb yet, so there is nothing to roll back.
    throw errs::Error("apply empty schedule err", e);
  }
  try {
    rb.Append(d_.remotes->DeleteRemote(ctx, TaskRemoteName(id)));
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to delete remote: {}", e.what());
    rb.Rollback();
    throw;
  }
  const bool ncs = task.remote.type == model::kRemoteTypeNCS;
  if (!ncs) {
    try {
      d_.db->WithContext(ctx).Exec("DELETE FROM remote_backup_tasks WHERE id = $1", {id.String()});
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to delete task: {}", e.what());
      fail(Internal("delete task err"));
    }
    try {
      // The row is already gone, so a failed stop is logged and the deletion still succeeds. The
      // background context keeps the end of the request from cutting the stop short.
      executor_->Stop(vask::ctx::Background(), task);
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to stop task {}: {}", id.String(), e.what());
    }
    return;
  }
  // A task that is already marked keeps its row and its existing marker; a second delete adds
  // nothing to them.
  if (task.IsDeleted()) return;
  try {
    // Unlike the other types, this waits for the run to end before the deletion is recorded. If
    // that fails, the deletion goes on regardless.
    executor_->StopAndWait(ctx, task, ErrTaskStopped());
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to stop ncs task {}: {}", id.String(), e.what());
  }
  // With a last run that is not itself a delete marker, the task gets deleted_at plus a new run of
  // status deleted. Without one, it falls through to the hard delete at the end.
  if (task.last_task_run && task.last_task_run->run.status != model::kRunStatusDeleted) {
    const model::Time now = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
    model::RemoteBackupTaskRun marker;
    marker.run.basic.id = model::Uuid::NewRandom();
    marker.run.basic.created_at = marker.run.basic.updated_at = now;
    marker.run.started_at = marker.run.finished_at = now;
    marker.run.trigger = model::kTriggerWipe;
    marker.run.status = model::kRunStatusDeleted;
    marker.task_id = id;
    try {
      // Both writes share a transaction, so a task cannot end up marked without its marker run, or
      // the other way round. The inner handlers only add which of the two failed.
      d_.db->Transaction(ctx, [&](db::Executor& tx) {
        try {
          tx.Exec("UPDATE remote_backup_tasks SET deleted_at = $1, updated_at = $1 WHERE id = $2", {now, id.String()});
        } catch (const std::exception& e) {
          throw errs::Error("update deleted_at", e);
        }
        try {
          tx.Create(model::RemoteBackupTaskRunsTable(), marker);
        } catch (const std::exception& e) {
          throw errs::Error("insert delete marker", e);
        }
      });
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to soft-delete ncs task {}: {}", id.String(), e.what());
      fail(Internal("soft-delete task err"));
    }
    return;
  }
  try {
    d_.db->WithContext(ctx).Exec("DELETE FROM remote_backup_tasks WHERE id = $1", {id.String()});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to hard-delete ncs task {}: {}", id.String(), e.what());
    fail(Internal("hard-delete task err"));
  }
}

// Changes the live schedule first and the row second, so a failed write can be undone through rb.
// Only schedule_enable is stored: the interval, days and times survive a pause, and ResumeTask
// rebuilds the schedule from them.
void TaskManager::SetScheduleState(const model::Uuid& id, const model::RemoteBackupSchedule& schedule) {
  const bool on = schedule.enable;
  auto rb = rollback::NewCollection(rollback::WithLogger(d_.log),
                                    rollback::WithName(on ? "resume remote backup task" : "pause remote backup task"));
  try {
    rb.Append(ApplyRemoteBackupSchedule(schedule, id));
  } catch (const std::exception& e) {
    throw errs::Error(on ? "apply schedule err" : "apply empty schedule err", e);
  }
  try {
    d_.db->Exec("UPDATE remote_backup_tasks SET schedule_enable = $1, updated_at = now() WHERE id = $2",
                {on, id.String()});
  } catch (const std::exception& e) {
    rb.Rollback();
    d_.log.Errorf("failed to {} task: {}", on ? "resume" : "pause", e.what());
    throw Internal(on ? "udpate schedule state to true err" : "udpate schedule state to false err");
  }
}

// The task is not read: an id without a row has nothing to pause.
void TaskManager::PauseTask(const model::Uuid& id) { SetScheduleState(id, model::RemoteBackupSchedule{}); }

void TaskManager::ResumeTask(const Ctx& ctx, const model::Uuid& id) {
  const model::RemoteBackupTask task = GetTask(ctx, id, {WithBriefMode()});
  // PatchTask and RunTaskAsync refuse a deleted task in the same way. Without this, resuming would
  // put a soft-deleted task back on the schedule.
  if (task.IsDeleted()) throw ErrTaskRemoved();
  model::RemoteBackupSchedule schedule = task.schedule;
  schedule.enable = true;
  SetScheduleState(id, schedule);
}

void TaskManager::OperateBatchTasks(const Ctx& ctx, const std::string& op, const std::vector<model::Uuid>& ids) {
  const bool known = op == model::kRemoteBackupBatchPause || op == model::kRemoteBackupBatchResume ||
                     op == model::kRemoteBackupBatchDelete;
  // An unknown operation is refused before any task is touched, which also lets the last branch of
  // the loop mean delete. With no ids it passes silently.
  if (!known && !ids.empty()) throw errs::Error(fmt::format("operation {}", op), ErrNotSupported());
  model::ErrorList failures;
  for (const auto& id : ids) {
    try {
      if (op == model::kRemoteBackupBatchPause) {
        PauseTask(id);
      } else if (op == model::kRemoteBackupBatchResume) {
        ResumeTask(ctx, id);
      } else {
        DeleteTask(ctx, id);
      }
    } catch (const std::exception& e) {
      // One failure does not stop the batch. If the second of three ids fails, the first and third
      // are still handled, and the caller gets a CombinedError with one entry, labelled with its
      // task id.
      failures.Add(errs::Error(fmt::format("task {}", id.String()), e));
    }
  }
  if (!failures.Empty()) throw model::CombinedError(failures.Errors());
}

// Returns when the start is decided, not when the run ends. A refused start is thrown to the
// caller; a later failure is only logged, and the end of the run is signalled by closing done.
void TaskManager::RunTaskAsync(const Ctx& ctx, const model::Uuid& id, const std::string& trigger,
                               std::shared_ptr<BoundedQueue<ErrorPtr>> done) {
  const model::RemoteBackupTask task = GetTask(ctx, id);
  if (task.IsDeleted()) throw ErrTaskRemoved();
  if (task.remote.type == model::kRemoteTypeNCS && task.ncs_inheritance_pending) {
    // The scheduler's trigger is skipped quietly, as nobody is there to make the decision; any
    // other trigger gets an error that says what is missing.
    if (trigger == model::kTriggerSchedule) {
      d_.log.Infof("skipping scheduled NCS task {}: inheritance decision pending", id.String());
      return;
    }
    throw ErrNcsAwaitingInheritance();
  }
  // Held until the executor holds the run, so that a rename either sees
  // this start or, after it, the run.
  const std::string start_claim = RunStartClaim(TaskRemoteName(id));
  {
    std::lock_guard lk(rename_mu_);
    // Counterpart of the claims in RenameRemoteDir, under the same lock: a rename blocks the start
    // here, a start blocks the rename there. The insert also refuses a second start of the same
    // task while the first is still being decided.
    if (renaming_.contains(TaskRemoteName(id))) throw ErrRunWhileRenaming();
    if (!renaming_.insert(start_claim).second) throw ErrTaskAlreadyRunning();
  }
  // Keeps a reference to start_claim, which is declared earlier and so outlives it. Early returns
  // and throws below release the claim as well.
  struct Unclaim {
    TaskManager* tm;
    const std::string& claim;
    ~Unclaim() { tm->UnsetTaskDstDirRenaming(claim); }
  } unclaim{this, start_claim};
  // Only scheduled runs are held back by an isolated source drive. If the test itself fails, the
  // run goes ahead.
  if (trigger == model::kTriggerSchedule) {
    try {
      if (IsSourceDirsNFSIsolated(*d_.db, task.source_dirs)) {
        d_.log.Warnf("skipping scheduled backup task {}: source drive is NFS isolated", id.String());
        return;
      }
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to check NFS isolation for scheduled task {}: {}", id.String(), e.what());
    }
  }
  auto started = std::make_shared<StartSignal>();
  try {
    // The run outlives this call, so the task, the trigger and the shared pointers are captured by
    // value. The executor gets a background context for the same reason: the end of the request
    // must not cancel the backup.
    background_.Start([this, task, trigger, started, done](std::stop_token) {
      ErrorPtr err;
      try {
        err = executor_->Run(vask::ctx::Background(), task, trigger, started);
      } catch (const std::exception&) {
        err = std::make_shared<errs::Error>(errs::FromCurrent());
      }
      if (err) d_.log.Errorf("run remote backup task {} err: {}", task.basic.id.String(), err->what());
      // Every way out of a run sends its start outcome; this one is a
      // guard for a run that ended without.
      started->Send(err ? std::optional<errs::Error>(*err) : std::nullopt);
      if (done) done->Close();
    });
  } catch (const std::exception& e) {
    throw errs::Error("start remote backup run", e);
  }
  // Blocks while the start claim is still held, so the claim is released only after the executor
  // has taken the run or refused it.
  if (auto err = started->Wait()) throw *err;
}

// Uses the executor's Stop, as the ordinary deletion does, and not the StopAndWait that NCS
// deletion relies on.
void TaskManager::StopTask(const Ctx& ctx, const model::Uuid& id) {
  const model::RemoteBackupTask task = GetTask(ctx, id);
  executor_->Stop(ctx, task);
}

// Types without a registered health hook pass. Errors from a hook go through
// ClassifyRsyncClientError whatever the type, so callers see classified errors.
void TaskManager::CheckTaskHealth(const Ctx& ctx, const model::RemoteBackupTask& task) {
  const auto it = d_.extra_hooks.find(task.remote.type);
  if (it == d_.extra_hooks.end() || !it->second.check_health) return;
  try {
    it->second.check_health(ctx, task);
  } catch (const std::exception& e) {
    throw ClassifyRsyncClientError(e);
  }
}

void TaskManager::CheckTaskRuns() {
  model::RemoteBackupTasks tasks;
  try {
    // If the tasks cannot be read, this pass ends with a log entry and the executor is not asked.
    tasks = GetTasks(vask::ctx::Background());
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get remote backup tasks for checking task runs: {}", e.what());
    return;
  }
  // The executor finds the stale runs of these tasks itself.
  executor_->CheckTaskRuns(vask::ctx::Background());
}

void TaskManager::StartWorker() { executor_->StartWorker(); }

void TaskManager::StopWorker() { executor_->StopWorker(); }

// Goes from the run to its task to the log file, since the request knows only the run id. A
// failure at any step is logged and thrown, so a returned info has all three parts filled.
ErrorListInfo TaskManager::GetTaskRunErrorList(const Ctx& ctx, const model::Uuid& run_id, const std::string& name) {
  ErrorListInfo info;
  try {
    auto exec = d_.db->WithContext(ctx);
    exec.First(model::RemoteBackupTaskRunsTable(), info.task_run, {"id = $1", {run_id.String()}});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get task run {}: {}", run_id.String(), e.what());
    // An id no run has is the caller's; the database's own error stays in
    // the chain for the callers that look for it.
    if (errs::HasCode(e, db::kErrRecordNotFound)) {
      throw errs::Error(errs::Kind::kNotFound, std::string(ErrTaskRunNotFound().what()), e,
                        std::string(kTaskRunNotFound));
    }
    throw;
  }
  try {
    info.task = GetTask(ctx, info.task_run.task_id, {WithBriefMode()});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get task {} by task run {}: {}", info.task_run.task_id.String(), run_id.String(),
                  e.what());
    throw;
  }
  try {
    // name comes from the caller and is passed on as it is; the worker turns it into a path.
    info.log_file = worker_->OpenLogFile(run_id, name);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to open error list file {} by task run {}: {}", worker_->LogFileFullPath(run_id, name),
                  run_id.String(), e.what());
    throw;
  }
  return info;
}

}  // namespace sundrel::remotebackup
