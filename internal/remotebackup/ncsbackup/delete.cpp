/*
 * Wipes a task's cloud data in the background and records the progress as a run row in the
 * database. DeleteAllData checks for conflicts, stores the marker row, hands Wipe to the job table
 * and returns the marker's id. Wipe clears the prefix, closes the marker as deleted or failed,
 * then reports through the callback and the notifier. IsTaskInDeleteFlow asks the live jobs first
 * and the marker rows second.
 */
#include "internal/remotebackup/ncsbackup/delete.h"

#include <chrono>

#include "internal/model/task_run.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup::ncsbackup {

namespace errs = vask::errors;

namespace {

errs::Error Conflict(std::string_view text) {
  return errs::Error(errs::Kind::kConflict, std::string(text), std::string(text));
}

// The cast is explicit because a finer clock reading does not convert to a coarser time type by
// itself.
model::Time Now() { return std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now()); }

}  // namespace

// Writer and database are used unchecked later, so they are required here; the notifier and the
// callbacks may be empty and are tested before each call.
DeleteService::DeleteService(DeleteDeps deps) : d_(std::move(deps)) {
  if (!d_.writer || !d_.db) throw errs::Invalid("ncsbackup: delete service without writer or database");
}

// A wipe runs to its end: the stop the table requests when it goes is not
// looked at, and its join waits for the wipe.
DeleteService::~DeleteService() { wipes_.Stop(); }

void DeleteService::Wait() { wipes_.WaitIdle(); }

model::Uuid DeleteService::DeleteAllData(const Ctx& ctx, const model::Uuid& task_id) {
  // There is no filter on deleted_at, so a soft-deleted task can still be wiped.
  const auto row = d_.db->WithContext(ctx).QueryRow("SELECT name FROM remote_backup_tasks WHERE id = $1 AND remote_type = $2",
                                                    {task_id.String(), std::string("ncs")});
  if (!row) throw errs::Error(errs::Kind::kNotFound, std::string(kErrTaskNotFound), std::string(kErrTaskNotFound));
  const std::string name = row->Get<std::string>(0);
  // Held until the job is admitted: of two calls for one task, the second finds the first one's
  // job live and conflicts.
  std::lock_guard lk(start_mu_);
  if (wipes_.Live(task_id.String())) throw Conflict(kErrWipeRunning);
  if (d_.restoring && d_.restoring(task_id)) throw Conflict(kErrRestorationRunning);
  if ((d_.backing_up && d_.backing_up(task_id)) || d_.writer->IsWriting(task_id)) throw Conflict(kErrBackupRunning);
  const model::Uuid deletion = model::Uuid::NewRandom();
  // The marker goes in before the job starts, so a failed insert leaves nothing deleted and nobody
  // notified.
  try {
    const model::Time now = Now();
    d_.db->WithContext(ctx).Exec(
        "INSERT INTO remote_backup_task_runs (id, created_at, updated_at, trigger, status, started_at, task_id) "
        "VALUES ($1, $2, $2, $3, $4, $2, $5)",
        {deletion.String(), now, std::string(model::kTriggerWipe), std::string(model::kRunStatusDeleting),
         task_id.String()});
  } catch (const std::exception& e) {
    throw errs::Error("insert deleting marker", e);
  }
  if (d_.notifier) d_.notifier->OnIdle(deletion, task_id, name);
  wipes_.Admit(std::make_shared<sundrel::archive::jobs::Job>(task_id.String()), {},
               [this, deletion, task_id, name] { Wipe(deletion, task_id, name); });
  return deletion;
}

void DeleteService::Wipe(const model::Uuid& deletion, const model::Uuid& task_id, const std::string& name) {
  // A fresh context, so the wipe does not depend on the caller's request.
  const Ctx ctx;
  if (d_.notifier) d_.notifier->OnInProgress(deletion, task_id, name);
  std::optional<errs::Error> failure;
  try {
    // The prefix comes from a parsed, non-nil UUID: never empty, never
    // another task's.
    const std::string prefix = TaskPrefix(task_id);
    d_.writer->Storage()->DeletePrefix(ctx, prefix);
    d_.writer->Storage()->RemoveIncompleteUploads(ctx, prefix);
    d_.db->Exec("UPDATE remote_backup_task_runs SET status = $1, finished_at = $2, updated_at = $2 WHERE id = $3",
                {std::string(model::kRunStatusDeleted), Now(), deletion.String()});
    // A task that is not soft-deleted keeps its row. If this statement throws, the handler below
    // turns the marker from deleted to failed.
    d_.db->Exec("DELETE FROM remote_backup_tasks WHERE id = $1 AND deleted_at IS NOT NULL", {task_id.String()});
    d_.log.Infof("cloud data of task {} deleted", task_id.String());
  } catch (const std::exception&) {
    failure = errs::FromCurrent();
    d_.log.Errorf("failed to delete the cloud data of task {}: {}", task_id.String(), failure->what());
    // Has its own try so that a database error here still lets the callback and the notifier run.
    try {
      d_.db->Exec("UPDATE remote_backup_task_runs SET status = $1, finished_at = $2, updated_at = $2 WHERE id = $3",
                  {std::string(model::kRunStatusFailed), Now(), deletion.String()});
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to end the deleting marker of task {}: {}", task_id.String(), e.what());
    }
  }
  // Also called after a failure, when part of the data may already be gone.
  if (d_.wiped) d_.wiped(task_id);
  if (d_.notifier) {
    if (failure) {
      d_.notifier->OnFailed(deletion, task_id, name, &*failure);
    } else {
      d_.notifier->OnSuccessful(deletion, task_id, name);
    }
  }
}

bool DeleteService::IsTaskInDeleteFlow(const Ctx& ctx, const model::Uuid& task_id) {
  if (wipes_.Live(task_id.String())) return true;
  try {
    return d_.db->WithContext(ctx)
        .QueryRow("SELECT 1 FROM remote_backup_task_runs WHERE task_id = $1 AND status = $2 LIMIT 1",
                  {task_id.String(), std::string(model::kRunStatusDeleting)})
        .has_value();
  } catch (const std::exception& e) {
    d_.log.Warnf("failed to read the delete flow of task {}: {}", task_id.String(), e.what());
    return false;
  }
}

}  // namespace sundrel::remotebackup::ncsbackup
