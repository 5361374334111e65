#pragma once

// The records of a remote backup task's runs and their states: pending when
// admitted, in-progress once it transfers, then failed, partially
// successful or succeeded. Every write updates only the columns it names;
// the record in memory keeps the new values even when the write fails.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/sync_records.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

class TaskRunRecorder {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  TaskRunRecorder(vask::database::Executor& db, vask::logger::Logger log, Clock now = nullptr);

  // A new "pending" run with a null report.
  model::RemoteBackupTaskRun CreateTaskRun(const std::string& trigger, const model::Uuid& task_id);
  // Logs a failure, throws nothing.
  void SetTaskRunInProgress(model::RemoteBackupTaskRun& run);
  void SetTaskRunFailedWithoutJobReports(model::RemoteBackupTaskRun& run, const std::exception& cause);
  std::map<std::string, model::RemoteBackupJobReport> BuildJobReportMap(const std::vector<JobReport>& reports,
                                                                       const model::RemoteBackupTask& task);
  void SetTaskRunFailed(model::RemoteBackupTaskRun& run, const std::vector<JobReport>& reports,
                        const std::exception& cause, const model::RemoteBackupTask& task);
  void SetTaskRunPartiallySuccessful(model::RemoteBackupTaskRun& run,
                                     std::map<std::string, model::RemoteBackupJobReport> jobs);
  void SetTaskRunSucceeded(model::RemoteBackupTaskRun& run);
  // Failed with a run error, otherwise partially successful when a source
  // started without success, otherwise succeeded.
  void SetTaskRunFinished(model::RemoteBackupTaskRun& run, const std::vector<JobReport>& reports,
                          const std::exception* run_error, const model::RemoteBackupTask& task);
  // The newest run of the task, or none.
  std::optional<model::RemoteBackupTaskRun> GetLastTaskRun(const model::Uuid& task_id);

 private:
  void Write(model::RemoteBackupTaskRun& run, const vask::database::Assignments& values, const char* state);

  vask::database::Executor& db_;
  vask::logger::Logger log_;
  Clock now_;
};

}  // namespace sundrel::remotebackup
