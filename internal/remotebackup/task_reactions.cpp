// How tasks follow what changes around them: an ejected USB destination,
// remote access switched off, a removed owner, and the cloud storage tasks
// waiting after a restore for the decision to take over their backups.
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/model/combined_error.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/task_manager.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
namespace db = vask::database;

namespace {

// A task that has never run has no last run and counts as idle; the null test comes first so that
// the status is read only when there is one. A run in the deleting state counts as active too, so
// both stop paths below reach it.
bool HasActiveRun(const model::RemoteBackupTask& t) {
  return t.last_task_run &&
         (t.last_task_run->run.status == model::kRunStatusInProgress ||
          t.last_task_run->run.status == model::kRunStatusDeleting);
}

}  // namespace

// Stops the active local runs that write to an ejected drive and returns only when each stop
// attempt has ended. Failures are logged, never thrown to the caller.
void TaskManager::OnUSBDriveEjected(const Ctx& ctx, const std::vector<std::string>& drive_ids) {
  if (drive_ids.empty()) return;
  const std::set<std::string> ids(drive_ids.begin(), drive_ids.end());
  model::RemoteBackupTasks tasks;
  try {
    tasks = GetTasks(ctx, {WithBriefMode()});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get tasks for USB drive ejection: {}", e.what());
    return;
  }
  std::vector<std::thread> stops;
  for (const auto& t : tasks) {
    if (!HasActiveRun(t) || t.remote.type != model::kRemoteTypeLocal) continue;
    // The drive id is the part before the first slash: "usb1/backups/daily" gives "usb1". Without
    // a slash, find returns npos and the whole string is taken as the id.
    const std::string drive = t.destination_dir.substr(0, t.destination_dir.find('/'));
    if (!ids.contains(drive)) continue;
    // One thread per task, so a slow stop does not delay the others. The task and drive are copied
    // because the loop variables end with each pass; ctx can stay a reference because the threads
    // are joined before returning.
    stops.emplace_back([this, &ctx, t, drive] {
      d_.log.Warnf("stopping local backup task {}: destination USB drive {} ejected", t.basic.id.String(), drive);
      // An exception leaving a thread's function would terminate the program, so it has to be
      // caught in here.
      try {
        executor_->StopAndWait(ctx, t, ErrDstUSBEjected());
      } catch (const std::exception& e) {
        d_.log.Errorf("failed to stop backup task {}: {}", t.basic.id.String(), e.what());
      }
    });
  }
  for (auto& th : stops) th.join();
}

void TaskManager::OnRemoteAccessChanged() {
  // Without a callback to ask, nothing is stopped. The callback is read at call time, so switching
  // access on also lands here and returns.
  if (!d_.remote_access_enabled || d_.remote_access_enabled()) return;
  d_.log.Infof("remote access is disabled, stopping backup tasks");
  model::RemoteBackupTasks tasks;
  try {
    tasks = GetTasks(vask::ctx::Background(), {WithBriefMode()});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get running tasks: {}", e.what());
    return;
  }
  for (const auto& t : tasks) {
    const auto& type = t.remote.type;
    if (!HasActiveRun(t)) continue;
    // Runs to other remote types, local ones included, go on.
    if (type != model::kRemoteTypeGoogleDrive && type != model::kRemoteTypeOneDrive &&
        type != model::kRemoteTypeDropbox) {
      continue;
    }
    d_.log.Warnf("stopping running backup task {} due to remote access being disabled", t.basic.id.String());
    try {
      executor_->StopWithErr(vask::ctx::Background(), t, ErrTaskStopped());
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to stop backup task {}: {}", t.basic.id.String(), e.what());
    }
  }
}

// The returned function keeps a plain pointer to this manager, which must outlive it. A failed
// lookup is rethrown to the caller, while a failed deletion is only logged so that the remaining
// tasks still get their turn.
model::PostUserDeleteFn TaskManager::PostUserDelete() {
  return [this](const model::User& user) {
    const std::string uid = user.basic.id.String();
    std::vector<model::Uuid> ids;
    try {
      for (const auto& row : d_.db->Query("SELECT id FROM remote_backup_tasks WHERE user_id = $1", {uid})) {
        ids.push_back(model::Uuid::MustParse(row.Get<std::string>(0)));
      }
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to get tasks for user {}: {}", uid, e.what());
      throw errs::Error("get tasks for user", e);
    }
    if (ids.empty()) return;
    d_.log.Infof("deleting {} remote backup tasks for user {}", ids.size(), uid);
    for (const auto& id : ids) {
      try {
        DeleteTask(vask::ctx::Background(), id);
      } catch (const std::exception& e) {
        d_.log.Errorf("failed to delete task {} for user {}: {}", id.String(), uid, e.what());
      }
    }
  };
}

void TaskManager::MarkNCSInheritancePending(const Ctx& ctx, const model::Uuid& id) {
  d_.db->WithContext(ctx).Exec("UPDATE remote_backup_tasks SET ncs_inheritance_pending = true WHERE id = $1",
                               {id.String()});
}

// The flag is part of the condition, so the row count tells whether this call cleared it: the
// first call returns true, a repeat or an unknown id false.
bool TaskManager::ClearNCSInheritancePending(const Ctx& ctx, const model::Uuid& id) {
  const auto n = d_.db->WithContext(ctx).Exec(
      "UPDATE remote_backup_tasks SET ncs_inheritance_pending = false WHERE id = $1 AND ncs_inheritance_pending",
      {id.String()});
  return n > 0;
}

// One failure does not hold up the rest: if the second of three tasks fails, the first and third
// are still cleared and the error thrown at the end names the second. A failed query throws at
// once, before any flag changes.
void TaskManager::CompleteAllNCSInheritance(const Ctx& ctx) {
  std::vector<model::Uuid> ids;
  for (const auto& row : d_.db->WithContext(ctx).Query(
           "SELECT id FROM remote_backup_tasks WHERE remote_type = $1 AND ncs_inheritance_pending",
           {std::string(model::kRemoteTypeNCS)})) {
    ids.push_back(model::Uuid::MustParse(row.Get<std::string>(0)));
  }
  model::ErrorList failures;
  for (const auto& id : ids) {
    try {
      // The result is ignored, since a flag already cleared by another caller is as good as done.
      ClearNCSInheritancePending(ctx, id);
    } catch (const std::exception& e) {
      failures.Add(errs::Error(fmt::format("task {}", id.String()), e));
    }
  }
  failures.ThrowIfAny();
}

}  // namespace sundrel::remotebackup
