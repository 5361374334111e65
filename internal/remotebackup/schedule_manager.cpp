/*
 * Keeps one cron job per enabled backup task, named by the task's id, and has each job start its
 * task through the task manager. Enabling sets the job, disabling removes it, and Init rebuilds
 * the full set from the task list, both on request and after a timezone change. The tasks must be
 * supplied through SetTaskManager or SetTasks before Init, which throws without them. Questions
 * about run times build a job that does nothing and never register it.
 */
#include "internal/remotebackup/schedule_manager.h"

#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>

#include "internal/model/combined_error.h"
#include "internal/remotebackup/errors.h"
#include "vask/errors/codes.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

namespace {

// The task manager seen from the jobs.
class TaskManagerTasks final : public ScheduledTasks {
 public:
  explicit TaskManagerTasks(std::weak_ptr<TaskManager> tm) : tm_(std::move(tm)) {}
  model::RemoteBackupTasks ListTasks() override {
    // Locked anew on each call, so a task manager that is gone gives an error and one that is
    // present stays alive until the call ends.
    auto tm = tm_.lock();
    if (!tm) throw errs::Internal("remote backup task manager not initialized");
    return tm->GetTasks(vask::ctx::Background(), {WithBriefMode()});
  }
  void RunScheduled(const model::Uuid& id) override {
    auto tm = tm_.lock();
    if (!tm) throw errs::Internal("remote backup task manager not initialized");
    tm->RunTaskAsync(vask::ctx::Background(), id, std::string(model::kTriggerSchedule));
  }

 private:
  // Weak: the task manager holds this manager as its schedules.
  std::weak_ptr<TaskManager> tm_;
};

std::string Show(const model::RemoteBackupSchedule& s) {
  return fmt::format("{{Interval:{} Weekdays:{} Monthdays:{} FirstRunTime:{} LastRunTime:{} Enable:{}}}", s.interval,
                     s.weekdays, s.monthdays, s.first_run_time, s.last_run_time, s.enable);
}

}  // namespace

ScheduleManager::ScheduleManager(std::shared_ptr<cron::Manager> cron, std::function<std::string()> timezone,
                                 vask::logger::Logger log, std::shared_ptr<cron::TimeWrapper> clock)
    : cron_(std::move(cron)),
      timezone_(std::move(timezone)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : std::make_shared<cron::SystemTimeWrapper>()) {}

void ScheduleManager::SetTaskManager(std::shared_ptr<TaskManager> tasks) {
  SetTasks(std::make_shared<TaskManagerTasks>(tasks));
}

void ScheduleManager::SetTasks(std::shared_ptr<ScheduledTasks> tasks) {
  std::lock_guard lk(mu_);
  tasks_ = std::move(tasks);
}

// Hands out a copy so that callers use the tasks with mu_ released: a slow listing does not block
// SetTasks, and a replacement does not destroy the object in use.
std::shared_ptr<ScheduledTasks> ScheduleManager::Tasks() const {
  std::lock_guard lk(mu_);
  return tasks_;
}

cron::Job ScheduleManager::BuildJob(const model::Uuid& task_id, const model::RemoteBackupSchedule& schedule,
                                    bool with_run) {
  cron::Job job;
  job.name = task_id.String();
  // The interval is in minutes: 90 means every hour and a half.
  job.interval = std::chrono::minutes(schedule.interval);
  job.first_run_time = schedule.first_run_time;
  job.last_run_time = schedule.last_run_time;
  job.periodic_config = cron::GenPeriodicConfig(schedule);  // list errors pass unchanged
  if (with_run) {
    // The job captures this manager by raw pointer, so the manager must outlive the jobs it has
    // set.
    job.do_fn = [this, name = job.name, task_id] { CronJob(name, task_id); };
  } else {
    job.do_fn = [] {};
  }
  return job;
}

// Runs as the job's function. Errors are logged and go no further, since no caller here could act
// on them.
void ScheduleManager::CronJob(const std::string& name, const model::Uuid& task_id) {
  try {
    auto tasks = Tasks();
    if (!tasks) throw errs::Internal("remote backup task manager not initialized");
    tasks->RunScheduled(task_id);
  } catch (const std::exception& e) {
    // The task no longer exists, so its job would fail at every firing. Other errors keep the job,
    // and its next firing tries again.
    if (errs::HasCode(e, kNotFound)) {
      log_.Errorf("got cronjob err from {}: {}. The cronjob will be removed from cron manager", name, e.what());
      try {
        cron_->Unset(name);
      } catch (const std::exception&) {
      }
      return;
    }
    log_.Errorf("got cronjob err from {}: {}", name, e.what());
  }
}

void ScheduleManager::ApplySchedule(const model::Uuid& task_id, const model::RemoteBackupSchedule& schedule) {
  log_.Infof("apply schedule to backup task {}: {}", task_id.String(), Show(schedule));
  if (schedule.enable) {
    EnableSchedule(task_id, schedule);
  } else {
    DisableSchedule(task_id);
  }
}

void ScheduleManager::EnableSchedule(const model::Uuid& task_id, const model::RemoteBackupSchedule& schedule) {
  // Built outside the try: a malformed schedule throws straight to the caller before the cron
  // manager is touched.
  const cron::Job job = BuildJob(task_id, schedule, true);
  // The cron manager checks the new job before it replaces the old one, so a
  // refused change keeps the task's current job.
  try {
    cron_->Set(job);
  } catch (const std::exception& e) {
    log_.Errorf("failed to set cronjob for backup task {}: {}", task_id.String(), e.what());
    throw;
  }
}

void ScheduleManager::DisableSchedule(const model::Uuid& task_id) {
  try {
    cron_->Unset(task_id.String());
  } catch (const std::exception& e) {
    log_.Errorf("failed to unset cronjob for backup task {}: {}", task_id.String(), e.what());
    throw;
  }
}

model::Time ScheduleManager::GetNextScheduledTime(const model::Uuid& task_id,
                                                  const model::RemoteBackupSchedule& schedule) {
  if (!schedule.enable) throw ErrScheduleDisabled();
  // The job is only calculated with, so asking for the next run leaves the task's registered job
  // as it is.
  return cron_->GetNextRunTime(BuildJob(task_id, schedule, false));
}

void ScheduleManager::Init() {
  log_.Infof("init remote backup schedule manager");
  auto tasks = Tasks();
  // Checked before UnsetAll, so a call that comes too early leaves the existing jobs in place.
  if (!tasks) throw errs::Internal("remote backup task manager not initialized");
  cron_->UnsetAll();
  const model::RemoteBackupTasks all = tasks->ListTasks();
  model::ErrorList failures;
  for (const auto& t : all) {
    if (!t.schedule.enable) continue;
    // One refused schedule must not cost the other tasks their jobs. With three enabled tasks and
    // the second refused, the first and third are set and the error thrown at the end carries one
    // failure.
    try {
      EnableSchedule(t.basic.id, t.schedule);
    } catch (const std::exception& e) {
      failures.Add(e);
    }
  }
  if (!failures.Empty()) throw model::CombinedError(failures.Errors());
}

// Reports problems in the log only and does not throw them to whoever signals the change.
void ScheduleManager::OnTimezoneChanged() {
  const std::string zone = timezone_ ? timezone_() : std::string();
  if (zone.empty()) {
    log_.Errorf("failed to get valid timezone");
    return;
  }
  log_.Infof("update cron manager to use the new timezone: {}", zone);
  try {
    cron_->ChangeTimezone(zone);
  } catch (const std::exception& e) {
    // Nothing changed, so the jobs are still right and the rebuild is skipped.
    if (errs::HasCode(e, errs::codes::kCronTimezoneAlreadySet)) {
      log_.Infof("timezone has already been set to {}", zone);
    } else {
      log_.Errorf("failed to change timezone: {}", e.what());
    }
    return;
  }
  try {
    // Comes after the zone change, so that the jobs are set again under the new zone.
    Init();
  } catch (const std::exception& e) {
    log_.Errorf("failed to reschedule tasks with init: {}", e.what());
    return;
  }
  log_.Infof("all tasks have been updated to follow the schedule of the new timezone: {}", zone);
}

std::vector<model::Time> ScheduleManager::ScheduleOfDay(const model::Uuid& task_id, model::Time at,
                                                        const model::RemoteBackupSchedule& schedule) {
  if (!schedule.enable) throw ErrScheduleDisabled();
  // Passes the cron manager's zone along, so the day's times agree with the actual firings.
  return BuildJob(task_id, schedule, false).ScheduleOfDay(at, Zone());
}

model::Time ScheduleManager::Now() const { return clock_->Now(); }

const date::time_zone* ScheduleManager::Zone() const {
  // The zone of the jobs, so that the overview shows the times they fire at.
  if (auto* c = dynamic_cast<const cron::CronManager*>(cron_.get())) return c->Zone();
  return TaskSchedules::Zone();
}

}  // namespace sundrel::remotebackup
