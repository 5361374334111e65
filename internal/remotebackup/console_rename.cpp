// Destination folders that follow a console rename: every rename of the
// console becomes a request on the durable stream, handled in the
// background; per task the final folder is moved, left with the previous
// name, or the task is paused and flagged for the user.
#include <fmt/format.h>

#include "internal/eventcenter/center.h"
#include "internal/model/combined_error.h"
#include "internal/model/sys_event.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/naming.h"
#include "internal/remotebackup/task_manager.h"
#include "pkg/zdstream/stream.h"
#include "proto/remotebackup/rename_request.pb.h"
#include "proto/sysevent/settings_backups.pb.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

// Wraps the typed client that RegisterConsoleRename stores in rename_stream_ and
// OnConsoleNameChanged publishes through.
struct TaskManager::RenameStream {
  zdstream::Client<::remotebackup::RenameRequest> client;
};

namespace {

// A run counts as running unless its status is empty or one of the five end states listed here, so
// a status added to the model later blocks the folder move until it is listed too. A task with no
// last run is not running.
bool IsRunRunning(const model::RemoteBackupTask& t) {
  if (!t.last_task_run) return false;
  const std::string& s = t.last_task_run->run.status;
  return !(s.empty() || s == model::kRunStatusSucceeded || s == model::kRunStatusFailed ||
           s == model::kRunStatusPartiallySuccessful || s == model::kRunStatusCancelled ||
           s == model::kRunStatusDeleted);
}

enum class TaskEvent { kSkipped, kFailed, kConflict };

// Message must be an event type with a task name in its data and a backuptask id in its panel
// data; the three task events in HandleConsoleRename share this shape.
template <class Message>
std::unique_ptr<google::protobuf::Message> TaskMessage(const model::RemoteBackupTask& t) {
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_task(t.name);
  m->mutable_panel_data()->mutable_backuptask()->set_id(t.basic.id.String());
  return m;
}

}  // namespace

// Has to run before OnConsoleNameChanged can publish. The handler captures this, so the manager
// must outlive the deliveries of the stream.
void TaskManager::RegisterConsoleRename(zdstream::Stream* stream) {
  // A failed request is not delivered again: a later rename finds the
  // folders where this one left them.
  zdstream::Redelivery once;
  once.max_deliveries = 1;
  rename_stream_ = std::make_shared<RenameStream>(RenameStream{zdstream::RegisterService<::remotebackup::RenameRequest>(
      stream, d_.log, "REMOTEBACKUP-DIR-RENAME",
      [this](const vask::ctx::Context&, const ::remotebackup::RenameRequest& req) {
        HandleConsoleRename(req.original_console_name(), req.latest_console_name());
      },
      once)});
}

// Only queues the request; the folders are moved later in HandleConsoleRename. A missing client or
// a failed publish is logged and not thrown, so the caller does not learn of it.
void TaskManager::OnConsoleNameChanged(const std::string& previous, const std::string& latest) {
  ::remotebackup::RenameRequest req;
  req.set_original_console_name(previous);
  req.set_latest_console_name(latest);
  try {
    if (!rename_stream_) throw errs::Internal("no stream client");
    rename_stream_->client.Publish(vask::ctx::Background(), req);
  } catch (const std::exception& e) {
    d_.log.Errorf("publish console rename event into stream failed: {}: {}", e.what(), req.ShortDebugString());
  }
}

// Arms a one-shot flag that the next handled request clears. It is a bool and not a counter: two
// calls before one request still suppress just that one.
void TaskManager::SuppressNextConsoleRename() {
  std::lock_guard lk(rename_mu_);
  suppress_console_rename_ = true;
}

// Clears only the rename-required flag; schedule_enable and the conflicted and skipped flags stay
// as they are. A database failure is logged and then thrown to the caller.
void TaskManager::RemoveDstDirRenameRequiredAlert(const Ctx& ctx, const model::Uuid& id) {
  try {
    d_.db->WithContext(ctx).Exec(
        "UPDATE remote_backup_tasks SET destination_dir_rename_required = false, updated_at = now() WHERE id = $1",
        {id.String()});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to mark task {} as destination directory rename not required: {}", id.String(), e.what());
    throw errs::Error(fmt::format("mark task {} as destination directory rename not required", id.String()), e);
  }
}

// The column name is formatted into the SQL text, since a bound parameter cannot name a column, so
// pass only literals; the id is bound as $1.
void TaskManager::MarkRenameFlag(const model::RemoteBackupTask& t, const char* column, bool pause,
                                 const char* what) {
  try {
    // With pause set and destination_dir_conflicted as the column, this reads "SET
    // destination_dir_conflicted = true, schedule_enable = false, updated_at = now()", so flag and
    // pause land in one statement.
    const std::string sql = fmt::format("UPDATE remote_backup_tasks SET {} = true{}, updated_at = now() WHERE id = $1",
                                        column, pause ? ", schedule_enable = false" : "");
    d_.db->Exec(sql, {t.basic.id.String()});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to mark task as {}: {}", what, e.what());
    throw errs::Error(fmt::format("mark task as {}", what), e);
  }
  // Reached only once the row is updated: if the update throws, the cron job is left alone.
  if (pause) {
    d_.log.Infof("task {} ({}) marked as {} and schedule disabled", t.name, t.basic.id.String(), what);
    // The job goes as on a pause; the stored schedule stays for a resume.
    if (d_.schedules) {
      model::RemoteBackupSchedule off;
      try {
        d_.schedules->ApplySchedule(t.basic.id, off);
      } catch (const std::exception& e) {
        // Not rethrown: the row already has the schedule disabled, and the caller goes on as if
        // the pause were complete.
        d_.log.Errorf("failed to remove cronjob of task {}: {}", t.basic.id.String(), e.what());
      }
    }
  } else {
    d_.log.Infof("task {} ({}) marked as {}", t.name, t.basic.id.String(), what);
  }
}

void TaskManager::HandleConsoleRename(const std::string& original, const std::string& latest) {
  {
    // Reading and clearing happen under one lock, so a single request uses up the flag. The block
    // ends before any remote work, which keeps SuppressNextConsoleRename from waiting on folder
    // moves.
    std::lock_guard lk(rename_mu_);
    const bool suppressed = suppress_console_rename_;
    suppress_console_rename_ = false;
    if (suppressed) {
      d_.log.Infof("skipping console dir rename: suppressed after restore");
      return;
    }
  }
  d_.log.Infof("handle: {} to {}", original, latest);
  const std::string current = ConsoleName();
  if (current.empty()) throw errs::Internal("console name not initialized");
  // Requests are handled some time after the rename. If A to B is handled when the console is
  // already called C, it returns here with no folder touched.
  if (latest != current) {
    d_.log.Warnf("the target console name {} is not same with current console name {}, skip this event", latest,
                 current);
    return;
  }
  model::RemoteBackupTasks tasks;
  try {
    tasks = GetTasks(vask::ctx::Background(), {WithBriefMode(), WithRawDestination()});
  } catch (const std::exception& e) {
    throw errs::Error("get tasks", e);
  }

  auto report = [this](const model::RemoteBackupTask& t, TaskEvent kind) {
    if (!d_.events) return;
    model::SysEventDataRemoteBackupTaskDstDirRename data;
    data.task = model::SysEventDataParam{.id = t.basic.id.String(), .text = t.name};
    switch (kind) {
      case TaskEvent::kSkipped:
        d_.events->ProcessAndReportNewEvent(model::NewSysEvent("remoteBackupTaskDstDirRenameSkipped", data),
                                            TaskMessage<sysevent::BackupTaskUpdatedUsingPreviousConsoleNameV1>(t));
        break;
      case TaskEvent::kFailed:
        d_.events->ProcessAndReportNewEvent(model::NewSysEvent("remoteBackupTaskDstDirRenameFailed", data),
                                            TaskMessage<sysevent::BackupTaskPausedRenamingFailedV1>(t));
        break;
      case TaskEvent::kConflict:
        d_.events->ProcessAndReportNewEvent(model::NewSysEvent("remoteBackupTaskDstDirConflictDetected", data),
                                            TaskMessage<sysevent::BackupTaskPausedNameConflictV1>(t));
        break;
    }
  };
  // Swallowing the error also means that the task's event is still reported when its flag could
  // not be stored.
  auto flag = [this](const model::RemoteBackupTask& t, const char* column, bool pause, const char* what) {
    try {
      MarkRenameFlag(t, column, pause, what);
    } catch (const std::exception&) {
      // Logged; the other tasks are still handled.
    }
  };

  bool skipped = false, failed = false;
  model::ErrorList failures;
  for (const auto& t : tasks) {
    const std::string& type = t.remote.type;
    const std::string id = t.basic.id.String();
    // Tested first, so a task already in conflict gets no new flag or event, whatever its remote
    // type.
    if (t.destination_dir_conflicted) {
      d_.log.Infof("task {} has a conflicting destination directory with another task; skipping rename", id);
      continue;
    }
    if (type == model::kRemoteTypeRsync || type == model::kRemoteTypeNCS) continue;
    // These tasks keep their folder and their schedule (pause is false). The test comes before the
    // running check, so a run in progress does not pause them.
    if (type == model::kRemoteTypeS3 || type == model::kRemoteTypeWasabi || type == model::kRemoteTypeB2) {
      flag(t, "destination_dir_rename_skipped", false, "rename skipped");
      report(t, TaskEvent::kSkipped);
      skipped = true;
      continue;
    }
    // Moving the folder under an active run is refused; the task is paused and flagged instead.
    if (IsRunRunning(t)) {
      flag(t, "destination_dir_rename_required", true, "rename required");
      report(t, TaskEvent::kFailed);
      failures.Add(errs::Internal(fmt::format("task {}: cannot rename directory while task is running", id)));
      failed = true;
      continue;
    }
    if (type == model::kRemoteTypeDropbox) {
      flag(t, "destination_dir_rename_required", true, "rename required");
      report(t, TaskEvent::kFailed);
      failures.Add(errs::Internal(fmt::format("task {}: cannot rename directory of dropbox task", id)));
      failed = true;
      continue;
    }
    // Both paths differ only in the console name, so a later change to the naming rules applies to
    // each side alike.
    const std::string from = GenFinalDestinationDir(type, t.name, t.destination_dir, original);
    const std::string to = GenFinalDestinationDir(type, t.name, t.destination_dir, latest);
    try {
      RenameRemoteDir(vask::ctx::Background(), TaskRemoteName(t.basic.id), from, to);
    } catch (const std::exception& e) {
      // Nothing exists under the old name, so there is nothing to move: no flag, no event, and the
      // request can still end as a success.
      if (Is(e, kDirectoryNotFound)) {
        d_.log.Infof("can't rename remote dir - original destination {} of task {} not found: {}", from, id,
                     e.what());
        continue;
      }
      // Conflicts are added here too but leave failed false; the summary below relies on that to
      // tell the two apart.
      failures.Add(errs::Error(fmt::format("rename {} to {}", from, to), e));
      if (Is(e, kDirAlreadyExists)) {
        flag(t, "destination_dir_conflicted", true, "conflicted");
        report(t, TaskEvent::kConflict);
      } else {
        flag(t, "destination_dir_rename_required", true, "rename required");
        report(t, TaskEvent::kFailed);
        failed = true;
      }
    }
  }

  if (!failures.Empty()) {
    d_.log.Warnf("failed to rename remote dir: {}", model::CombinedError(failures.Errors()).what());
    // The second argument is true when conflicts were the only failures. One conflict plus one
    // skipped S3 task gives (true, true, true); adding a Dropbox task makes it (true, false,
    // true).
    if (d_.notify_rename) d_.notify_rename(true, !failed, skipped);
    if (d_.events) {
      model::SysEvent e = model::NewSysEvent(failed ? "remoteBackupDstDirRenameFailed"
                                                    : "remoteBackupDstDirConflictDetected",
                                             model::SysEventDataRemoteBackupDstDirRename{});
      d_.events->ProcessEvents({std::move(e)});
    }
    return;
  }
  d_.log.Debugf("console changed event handled");
  // With no tasks at all, neither the notification nor the success event is sent.
  if (tasks.empty()) return;
  // Skipped tasks are not failures: with S3 tasks alone this sends (false, false, true), and the
  // success event follows.
  if (d_.notify_rename) d_.notify_rename(false, false, skipped);
  if (d_.events) {
    model::SysEventDataRemoteBackupDstDirRename data;
    data.action = model::SysEventDataParam{.text = "Learn More"};
    d_.events->ProcessAndReportNewEvent(model::NewSysEvent("remoteBackupDstDirRenameSucceeded", data),
                                        std::make_unique<sysevent::BackupTasksUpdatedV1>());
  }
}

}  // namespace sundrel::remotebackup
