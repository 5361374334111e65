#pragma once

// The cron jobs of remote backup tasks: while a task's schedule is enabled
// it has one job, named by the task id, of a cron manager kept for remote
// backup alone; the job starts a run with the trigger "schedule".
//
//   auto sm = std::make_shared<ScheduleManager>(cron::New(log), timezone_of_console, log);
//   deps.schedules = sm;                 // the task manager applies schedules through it
//   auto tm = NewTaskManager(std::move(deps));
//   sm->SetTaskManager(tm);
//   sm->Init();                          // the jobs of every enabled task

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cron/manager.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/task_manager.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

// What the jobs need of the tasks: the task manager, or a stand-in in tests.
class ScheduledTasks {
 public:
  virtual ~ScheduledTasks() = default;
  // Every task, brief.
  virtual model::RemoteBackupTasks ListTasks() = 0;
  // Starts a scheduled run; throws the task manager's errors ("task: not
  // found" for a task that is gone).
  virtual void RunScheduled(const model::Uuid& task_id) = 0;
};

class ScheduleManager final : public TaskSchedules {
 public:
  // `timezone` gives the console's zone name ("" when unknown).
  ScheduleManager(std::shared_ptr<cron::Manager> cron, std::function<std::string()> timezone,
                  vask::logger::Logger log, std::shared_ptr<cron::TimeWrapper> clock = nullptr);

  // Enabled: builds the job, then replaces the task's job by it (a job that
  // cannot be built or registered leaves the old one). Disabled: removes it.
  void ApplySchedule(const model::Uuid& task_id, const model::RemoteBackupSchedule& schedule) override;
  // "schedule disabled" for a disabled schedule; the cron manager's error
  // when the task has no job.
  model::Time GetNextScheduledTime(const model::Uuid& task_id, const model::RemoteBackupSchedule& schedule) override;
  // Removes every job and registers those of the enabled tasks; the
  // failures combined. "remote backup task manager not initialized"
  // without tasks.
  void Init();
  // Moves the jobs to the console's new zone, keeping their wall-clock times.
  void OnTimezoneChanged();
  std::vector<model::Time> ScheduleOfDay(const model::Uuid& task_id, model::Time at,
                                         const model::RemoteBackupSchedule& schedule) override;
  model::Time Now() const override;
  const date::time_zone* Zone() const override;

  void SetTaskManager(std::shared_ptr<TaskManager> tasks);
  void SetTasks(std::shared_ptr<ScheduledTasks> tasks);

 private:
  cron::Job BuildJob(const model::Uuid& task_id, const model::RemoteBackupSchedule& schedule, bool with_run);
  void EnableSchedule(const model::Uuid& task_id, const model::RemoteBackupSchedule& schedule);
  void DisableSchedule(const model::Uuid& task_id);
  void CronJob(const std::string& name, const model::Uuid& task_id);
  std::shared_ptr<ScheduledTasks> Tasks() const;

  mutable std::mutex mu_;
  std::shared_ptr<ScheduledTasks> tasks_;
  std::shared_ptr<cron::Manager> cron_;
  std::function<std::string()> timezone_;
  vask::logger::Logger log_;
  std::shared_ptr<cron::TimeWrapper> clock_;
};

}  // namespace sundrel::remotebackup
