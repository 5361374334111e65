#pragma once

// The one object through which the rest of the system reaches remote backup
// tasks: it keeps each task's row, cron job, own rclone remote and
// destination folder in step, and runs tasks through the executor it builds
// with the sync task worker.
//
//   auto tm = NewTaskManager(std::move(deps));
//   tm->StartWorker();
//   tm->CreateTask(ctx, task);                    // task.basic.id set by the caller
//   tm->RunTaskAsync(ctx, task.basic.id, "manual");  // once the run is under way
//   tm->StopWorker();

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/drives/drive.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/bounded_queue.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/local_manager.h"
#include "internal/remotebackup/remote_config.h"
#include "pkg/rollback/rollback.h"
#include "vask/database/db.h"
#include "vask/files/fd.h"

namespace sundrel::remotebackup {

// The listing options of GetTasks and GetTask.
struct GetConfig {
  bool brief_mode = false;      // no detailed data; one task read also skips the record hooks
  bool raw_destination = false;  // the destination folder as stored
  std::vector<model::Uuid> task_ids;  // empty: every task
  model::Uuid user_id;                // nil: every user
};
using GetOption = std::function<void(GetConfig&)>;
GetOption WithBriefMode();
GetOption WithRawDestination();
GetOption WithTaskIDs(std::vector<model::Uuid> ids);
GetOption WithUserID(model::Uuid id);

// The schedule manager's side: a task has a cron job named by its id while
// its schedule is enabled.
class TaskSchedules {
 public:
  virtual ~TaskSchedules() = default;
  // Registers or (disabled schedule) removes the task's job.
  virtual void ApplySchedule(const model::Uuid& task_id, const model::RemoteBackupSchedule& schedule) = 0;
  // Throws for a disabled schedule or a task without a job.
  virtual model::Time GetNextScheduledTime(const model::Uuid& task_id,
                                           const model::RemoteBackupSchedule& schedule) = 0;
};

// A run's export log with its task and run; the caller reads the file.
struct ErrorListInfo {
  model::RemoteBackupTask task;
  model::RemoteBackupTaskRun task_run;
  vask::files::UniqueFd log_file;
};

struct TaskManagerDeps {
  vask::logger::Logger log;  // topic "remoteBackupTaskManager"
  std::shared_ptr<vask::database::DB> db;
  // The identity directory's record of a user; throws when it cannot.
  std::function<model::NosUser(const model::Uuid&)> get_user;
  // None: tasks have no cron jobs and no next run time.
  std::shared_ptr<TaskSchedules> schedules;
  std::shared_ptr<RemoteConfigManager> remotes;
  std::shared_ptr<LocalServerManager> local;
  std::shared_ptr<DirOperator> dirs;
  std::function<std::string()> console_name;
  // None: destination drive checks are skipped.
  const drives::Drives* drives = nullptr;
  DriveLockTest* locks = nullptr;
  DataPathFn data_path;
  // The runs.
  std::shared_ptr<rclone::RcloneClient> rclone;
  SyncTaskWorkerSettings worker;
  JobRunner::DriveLocked source_locked;
  SyncTaskWorker::IsUSBPath is_usb;
  std::shared_ptr<RunReporter> reporter;
  std::shared_ptr<SourceResolver> sources;
  // Copied over the fixed hooks of the types.
  ExecuteHooks extra_hooks;
};

class TaskManager {
 public:
  explicit TaskManager(TaskManagerDeps deps);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Reads. "get tasks err: internal error" / "get task err: internal error"
  // when the database fails; "task: not found" for a missing task; "failed
  // to get user data" when the directory cannot give an owner.
  model::RemoteBackupTasks GetTasks(const Ctx& ctx, const std::vector<GetOption>& options = {});
  model::RemoteBackupTask GetTask(const Ctx& ctx, const model::Uuid& id, const std::vector<GetOption>& options = {});

  // Creates the task whose id the caller set; on success the record holds
  // the stored task with its detailed data. A failure before the row is
  // stored leaves no cron job and no remote.
  void CreateTask(const Ctx& ctx, model::RemoteBackupTask& task);
  model::RemoteBackupTask PatchTask(const Ctx& ctx, const model::Uuid& id, const model::RemoteBackupTaskUpdate& update,
                                    bool force);
  // Destination data are never touched.
  void DeleteTask(const Ctx& ctx, const model::Uuid& id);
  // "pause", "resume" or "delete" for each id in order; the failures
  // combined.
  void OperateBatchTasks(const Ctx& ctx, const std::string& op, const std::vector<model::Uuid>& ids);
  // Returns once the executor accepted or refused the run; `done`, when
  // given, is closed when the run has ended.
  void RunTaskAsync(const Ctx& ctx, const model::Uuid& id, const std::string& trigger,
                    std::shared_ptr<BoundedQueue<ErrorPtr>> done = nullptr);
  void StopTask(const Ctx& ctx, const model::Uuid& id);
  void CheckTaskHealth(const Ctx& ctx, const model::RemoteBackupTask& task);
  // Fails the runs left pending or in progress by no active run.
  void CheckTaskRuns();
  void StartWorker();
  void StopWorker();
  ErrorListInfo GetTaskRunErrorList(const Ctx& ctx, const model::Uuid& run_id, const std::string& name);

  // Whether a folder move of the task's remote is under way.
  bool IsTaskDstDirRenaming(const std::string& remote_name);
  TaskExecutor& Executor() { return *executor_; }

 private:
  std::string ConsoleName() const;
  void Resolve(model::RemoteBackupTask& t, const GetConfig& cfg) const;
  void FillDetailedData(model::RemoteBackupTasks& tasks);
  rollback::Fn ApplyRemoteBackupSchedule(const model::RemoteBackupSchedule& schedule, const model::Uuid& id);
  void CheckDestinationDirConflict(const Ctx& ctx, const std::string& type, const std::string& remote_name,
                                   const std::string& task_name, const std::string& dir);
  void SetRemoteNorviDeviceInfo(const model::User& user, model::RemoteBackupRemote& remote);
  void RenameRemoteDir(const Ctx& ctx, const std::string& remote_name, const std::string& from,
                       const std::string& to);
  bool SetTaskDstDirRenaming(const std::string& remote_name);
  void UnsetTaskDstDirRenaming(const std::string& remote_name);
  // Applies the schedule, then stores whether it is enabled.
  void SetScheduleState(const model::Uuid& id, const model::RemoteBackupSchedule& schedule);
  void PauseTask(const model::Uuid& id);
  void ResumeTask(const Ctx& ctx, const model::Uuid& id);

  TaskManagerDeps d_;
  std::shared_ptr<SyncTaskWorker> worker_;
  std::unique_ptr<TaskExecutor> executor_;
  std::mutex rename_mu_;
  std::set<std::string> renaming_;
  // The background tasks of the runs started here, waited for on the way out.
  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  int bg_running_ = 0;
};

std::shared_ptr<TaskManager> NewTaskManager(TaskManagerDeps deps);

}  // namespace sundrel::remotebackup
