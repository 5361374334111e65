/*
 * Stores the states of a run as it moves from pending to its end. Each setter first changes the
 * record in memory and then passes the same values to one shared write, which updates only the
 * named columns. At the end of a run, the per-source reports and the run error decide between
 * failed, partially successful and succeeded. The report column is written only for outcomes that
 * have something to say about single sources.
 */
#include "internal/remotebackup/run_records.h"

#include "internal/model/columns.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/errors.h"
#include "vask/meta/meta.h"

namespace sundrel::remotebackup {

namespace db = vask::database;
namespace errs = vask::errors;
using model::RemoteBackupJobReport;
using model::RemoteBackupTaskRun;

// The database is held by reference and must outlive the recorder. A null clock falls back to the
// system clock; a given one lets the caller fix the times.
TaskRunRecorder::TaskRunRecorder(db::Executor& database, vask::logger::Logger log, Clock now)
    : db_(database), log_(std::move(log)), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// The id is made here, while the timestamps come from the database, so the returned record agrees
// with its row. The empty string stored in error_codes stands for an empty list.
RemoteBackupTaskRun TaskRunRecorder::CreateTaskRun(const std::string& trigger, const model::Uuid& task_id) {
  RemoteBackupTaskRun run;
  run.run.basic.id = model::Uuid::NewRandom();
  run.run.trigger = trigger;
  run.run.status = std::string(model::kRunStatusPending);
  run.task_id = task_id;
  // The table's own insert writes an empty report; a new run has none.
  const auto row = db_.MustQueryRow(
      "INSERT INTO remote_backup_task_runs (id, trigger, status, error_codes, task_id, report) "
      "VALUES ($1, $2, $3, '', $4, NULL) RETURNING created_at, updated_at",
      {run.run.basic.id.String(), trigger, run.run.status, task_id.String()});
  run.run.basic.created_at = row.Get<model::Time>(0);
  run.run.basic.updated_at = row.Get<model::Time>(1);
  return run;
}

// The caller has already set the new values in run; state only serves the log line. A failure is
// logged with the task id and thrown again with context, so callers need not log it.
void TaskRunRecorder::Write(RemoteBackupTaskRun& run, const db::Assignments& values, const char* state) {
  try {
    // The update reads the row back; the values set here stay on failure.
    RemoteBackupTaskRun copy = run;
    model::UpdateRemoteBackupTaskRun(db_, copy, values);
    // Only updated_at is taken from the copy, which leaves the caller's other fields untouched by
    // what was read back.
    run.run.basic.updated_at = copy.run.basic.updated_at;
  } catch (const std::exception& e) {
    log_.Errorf("failed to set remote backup run status to {}, task {}: {}", state, run.task_id.String(), e.what());
    throw errs::Error("set task run", e);
  }
}

// The one setter that swallows a failed write: a run can still transfer data when its status could
// not be stored. Error codes are cleared in memory and in the row.
void TaskRunRecorder::SetTaskRunInProgress(RemoteBackupTaskRun& run) {
  run.run.status = std::string(model::kRunStatusInProgress);
  run.run.started_at = now_();
  run.run.error_codes.clear();
  try {
    Write(run, {{"status", run.run.status}, {"started_at", run.run.started_at},
                {"error_codes", model::cols::EncodeTextList(run.run.error_codes)}},
          "in-progress");
  } catch (const std::exception&) {
    // Logged by Write: the run goes on.
  }
}

// For a run that ended before any source had a report. The report column is not named, so it keeps
// the NULL from CreateTaskRun. A failed write throws.
void TaskRunRecorder::SetTaskRunFailedWithoutJobReports(RemoteBackupTaskRun& run, const std::exception& cause) {
  run.run.status = std::string(model::kRunStatusFailed);
  run.run.finished_at = now_();
  run.run.error_codes = {ToErrCode(&cause)};
  Write(run, {{"status", run.run.status}, {"finished_at", run.run.finished_at},
              {"error_codes", model::cols::EncodeTextList(run.run.error_codes)}},
        "failed");
}

// Reports and source directories are paired by position. With fewer reports than directories, the
// rest have no entry; a directory listed twice keeps its later report.
std::map<std::string, RemoteBackupJobReport> TaskRunRecorder::BuildJobReportMap(const std::vector<JobReport>& reports,
                                                                                const model::RemoteBackupTask& task) {
  std::map<std::string, RemoteBackupJobReport> jobs;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i >= task.source_dirs.size()) {
      // Logged once, since the loop ends here: one directory and three reports give "expected 1,
      // got 3".
      log_.Warnf("unexpected extra job reports; expected {}, got {}", task.source_dirs.size(), reports.size());
      break;
    }
    const JobReport& r = reports[i];
    RemoteBackupJobReport j;
    // A source counts as started only once it checked or transferred something. One that was
    // launched and then ended with neither is stored as not started, and this flag decides the
    // run's status later.
    j.started = r.started && (r.has_checks || r.has_transfers);
    j.success = r.success;
    j.error_codes = r.ErrorCodes();
    j.error_list_path = r.export_log;
    jobs[task.source_dirs[i]] = std::move(j);
  }
  return jobs;
}

// The run error's code is kept even when the status turns out partially successful, so clients can
// still see why the run ended early.
void TaskRunRecorder::SetTaskRunFailed(RemoteBackupTaskRun& run, const std::vector<JobReport>& reports,
                                       const std::exception& cause, const model::RemoteBackupTask& task) {
  run.run.status = std::string(model::kRunStatusFailed);
  run.run.finished_at = now_();
  run.run.error_codes = {ToErrCode(&cause)};
  run.report.jobs = BuildJobReportMap(reports, task);
  for (const auto& [dir, j] : run.report.jobs) {
    // One started source is enough, whether it succeeded or not. With A transferred, B failed to
    // connect and C never begun, the run is partially successful; with none started it stays
    // failed.
    if (j.started) run.run.status = std::string(model::kRunStatusPartiallySuccessful);
  }
  Write(run, {{"status", run.run.status}, {"finished_at", run.run.finished_at},
              {"error_codes", model::cols::EncodeTextList(run.run.error_codes)},
              {"report", vask::meta::Marshal(run.report)}},
        "failed");
}

// The run itself has no error here, so its codes are cleared; those of single sources remain in
// the report.
void TaskRunRecorder::SetTaskRunPartiallySuccessful(RemoteBackupTaskRun& run,
                                                    std::map<std::string, RemoteBackupJobReport> jobs) {
  run.run.status = std::string(model::kRunStatusPartiallySuccessful);
  run.run.finished_at = now_();
  run.run.error_codes.clear();
  run.report.jobs = std::move(jobs);
  Write(run, {{"status", run.run.status}, {"finished_at", run.run.finished_at},
              {"error_codes", model::cols::EncodeTextList(run.run.error_codes)},
              {"report", vask::meta::Marshal(run.report)}},
        "partially successful");
}

// No report is written, so a successful run keeps the NULL it was created with.
void TaskRunRecorder::SetTaskRunSucceeded(RemoteBackupTaskRun& run) {
  run.run.status = std::string(model::kRunStatusSucceeded);
  run.run.finished_at = now_();
  run.run.error_codes.clear();
  Write(run, {{"status", run.run.status}, {"finished_at", run.run.finished_at},
              {"error_codes", model::cols::EncodeTextList(run.run.error_codes)}},
        "succeeded");
}

// A run error takes precedence over the reports, and SetTaskRunFailed may still turn the result
// into partially successful.
void TaskRunRecorder::SetTaskRunFinished(RemoteBackupTaskRun& run, const std::vector<JobReport>& reports,
                                         const std::exception* run_error, const model::RemoteBackupTask& task) {
  if (run_error != nullptr) {
    SetTaskRunFailed(run, reports, *run_error, task);
    return;
  }
  auto jobs = BuildJobReportMap(reports, task);
  for (const auto& [dir, j] : jobs) {
    if (j.started && !j.success) {
      // The map is moved while the loop still refers to it, so the return has to follow directly.
      SetTaskRunPartiallySuccessful(run, std::move(jobs));
      return;
    }
  }
  SetTaskRunSucceeded(run);
}

std::optional<RemoteBackupTaskRun> TaskRunRecorder::GetLastTaskRun(const model::Uuid& task_id) {
  try {
    std::vector<RemoteBackupTaskRun> runs;
    // The id breaks ties between runs created at the same instant, so repeated calls pick the same
    // one.
    db_.Find(model::RemoteBackupTaskRunsTable(), runs,
             db::Where{"task_id = $1 ORDER BY created_at DESC, id DESC LIMIT 1", {task_id.String()}});
    // A task that never ran gives nullopt, while a database error throws, so the two stay distinct
    // for the caller.
    if (runs.empty()) return std::nullopt;
    return std::move(runs.front());
  } catch (const std::exception& e) {
    log_.Errorf("failed to get last run status of task {}: {}", task_id.String(), e.what());
    throw errs::Error("get last task run", e);
  }
}

}  // namespace sundrel::remotebackup
