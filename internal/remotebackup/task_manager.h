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
#include "vask/workers/task_group.h"

namespace date {
class time_zone;
}
namespace sundrel::zdstream {
class Stream;
}  // namespace sundrel::zdstream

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
  // The run times of the day of `at` not before `at`; "schedule disabled"
  // by default.
  virtual std::vector<model::Time> ScheduleOfDay(const model::Uuid& task_id, model::Time at,
                                                 const model::RemoteBackupSchedule& schedule);
  // The clock and the zone the jobs run by.
  virtual model::Time Now() const;
  virtual const date::time_zone* Zone() const;
};

// The days of the schedule overview (settings scheduleOverview.*).
struct ScheduleOverviewSettings {
  int past_days = 0;
  int future_days = 0;
  int max_past_days = 0;
  int max_future_days = 0;
};
struct ScheduleOverviewConfig {
  int past_days = 0;
  int future_days = 0;
};
using ScheduleOverviewOption = std::function<void(ScheduleOverviewConfig&)>;
ScheduleOverviewOption WithPastDays(int days);
ScheduleOverviewOption WithFutureDays(int days);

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
  // The peer consoles the cloud account of an SSO id may back up to; none:
  // peers cannot be listed ("kelvo" tasks fail "internal error").
  std::function<std::vector<model::RemoteBackupKELVO>(const Ctx& ctx, const std::string& sso_id)> kelvo_list;
  // None: destination drive checks are skipped.
  const drives::Drives* drives = nullptr;
  // The pools' service paths the drives lie under.
  // The pools' service paths, which outlive it; required.
  const zdpath::ServicePaths* service_paths = nullptr;
  DriveLockTest* locks = nullptr;
  DataPathFn data_path;
  // The runs.
  std::shared_ptr<rclone::RcloneClient> rclone;
  // The clients of the types whose remotes keep no secret (the
  // credential-injecting ones of the cloud types), by remote type; the
  // other types go through `rclone`.
  std::map<std::string, std::shared_ptr<rclone::RcloneClient>> rclone_by_type;
  // The user a remote backup account belongs to; none: a remote's account
  // is not checked at task create and patch.
  std::function<model::Uuid(const Ctx& ctx, const model::Uuid& account_id)> account_owner;
  SyncTaskWorkerSettings worker;
  JobRunner::DriveLocked source_locked;
  SyncTaskWorker::IsUSBPath is_usb;
  std::shared_ptr<RunReporter> reporter;
  std::shared_ptr<SourceResolver> sources;
  // Copied over the fixed hooks of the types.
  ExecuteHooks extra_hooks;
  ScheduleOverviewSettings overview;
  // Whether the console's remote access is on; none: always on.
  std::function<bool()> remote_access_enabled;
  // The console rename's system events and its notification to the
  // administrators (failed, conflict, skipped); none: not reported.
  std::shared_ptr<eventcenter::EventCenter> events;
  std::function<void(bool failed, bool conflict, bool skipped)> notify_rename;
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

  // The runs since the window's first midnight and the runs still due until
  // the end of its last day.
  model::RemoteBackupScheduleOverview GetScheduleOverview(const Ctx& ctx,
                                                          const std::vector<ScheduleOverviewOption>& options = {});

  // Stops the running local tasks into the given drives and waits for
  // their ends (bounded by the context).
  void OnUSBDriveEjected(const Ctx& ctx, const std::vector<std::string>& drive_ids);
  // With remote access off, stops the running tasks of the OAuth2 clouds.
  void OnRemoteAccessChanged();
  // Deletes the removed user's tasks; a task that fails to go is logged.
  model::PostUserDeleteFn PostUserDelete();
  void MarkNCSInheritancePending(const Ctx& ctx, const model::Uuid& id);
  bool ClearNCSInheritancePending(const Ctx& ctx, const model::Uuid& id);
  void CompleteAllNCSInheritance(const Ctx& ctx);

  // Console renames: the stream consumer "REMOTEBACKUP-DIR-RENAME" (a null
  // stream: an in-memory queue), the console-name callback that publishes a
  // request, the switch with which a restore drops the next request, the
  // request's handling, and the dismissal of a task's rename-required flag.
  void RegisterConsoleRename(zdstream::Stream* stream);
  void OnConsoleNameChanged(const std::string& previous, const std::string& latest);
  void SuppressNextConsoleRename();
  // "console name not initialized" or "get tasks: ..."; single tasks never
  // fail it.
  void HandleConsoleRename(const std::string& original, const std::string& latest);
  void RemoveDstDirRenameRequiredAlert(const Ctx& ctx, const model::Uuid& id);

  // Whether a folder move of the task's remote is under way.
  bool IsTaskDstDirRenaming(const std::string& remote_name);
  TaskExecutor& Executor() { return *executor_; }
  // The hooks of "ncs" tasks, built after the manager by the cloud storage
  // backup; until they are set, runs fail "ncs backend not registered" and
  // the health check passes. A hook given in the deps' extra hooks wins.
  void SetNCSHook(ExecuteHook hook);

 private:
  std::string ConsoleName() const;
  void Resolve(model::RemoteBackupTask& t, const GetConfig& cfg) const;
  void FillDetailedData(model::RemoteBackupTasks& tasks);
  rollback::Fn ApplyRemoteBackupSchedule(const model::RemoteBackupSchedule& schedule, const model::Uuid& id);
  void CheckDestinationDirConflict(const Ctx& ctx, const std::string& type, const std::string& remote_name,
                                   const std::string& task_name, const std::string& dir);
  void SetRemoteNorviDeviceInfo(const Ctx& ctx, const model::User& user, model::RemoteBackupRemote& remote);
  // "access denied" when the remote is bound to an account of another user
  // (the clients inject a remote's secret by its account id alone).
  void CheckRemoteAccountOwner(const Ctx& ctx, const model::RemoteBackupRemote& remote,
                               const model::Uuid& user_id) const;
  void RenameRemoteDir(const Ctx& ctx, const std::string& remote_name, const std::string& from,
                       const std::string& to);
  void UnsetTaskDstDirRenaming(const std::string& remote_name);
  // Applies the schedule, then stores whether it is enabled.
  void SetScheduleState(const model::Uuid& id, const model::RemoteBackupSchedule& schedule);
  void PauseTask(const model::Uuid& id);
  void ResumeTask(const Ctx& ctx, const model::Uuid& id);

  TaskManagerDeps d_;
  std::shared_ptr<SyncTaskWorker> worker_;
  std::unique_ptr<TaskExecutor> executor_;
  void MarkRenameFlag(const model::RemoteBackupTask& t, const char* column, bool pause, const char* what);

  std::mutex rename_mu_;
  std::set<std::string> renaming_;
  bool suppress_console_rename_ = false;  // guarded by rename_mu_
  struct RenameStream;
  std::shared_ptr<RenameStream> rename_stream_;
  // The background tasks of the runs started here, waited for on the way out.
  vask::workers::TaskGroup background_;
  // The "ncs" hooks set late (SetNCSHook).
  struct LateHook {
    std::mutex mu;
    ExecuteHook hook;
  };
  std::shared_ptr<LateHook> ncs_hook_;
};

std::shared_ptr<TaskManager> NewTaskManager(TaskManagerDeps deps);

}  // namespace sundrel::remotebackup
