/*
 * Starts due backups from a background thread that wakes once per tick. Each pass loads the
 * scheduled tasks, works out the next start of each from its last trigger time, triggers those
 * that are due and then stores the pass's time. Because that time is written only after a
 * successful trigger, a failed start stays due. Failures are caught per task, so one task cannot
 * hold back the rest.
 */
#include "internal/protect/m365backup/jobs/scheduler.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/protect/m365backup/schedule/schedule.h"
#include "vask/ctx/sleep.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::jobs {

namespace {

std::string Show(const std::optional<TimePoint>& t) {
  if (!t) return "none";
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(*t));
}

}  // namespace

Scheduler::Scheduler(store::TaskStore& store, TaskManager& tasks, vask::logger::Logger logger,
                     const date::time_zone* zone, Clock now, std::chrono::milliseconds tick)
    : store_(store),
      tasks_(tasks),
      logger_(std::move(logger)),
      zone_(zone ? zone : schedule::LocalZone()),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      tick_(tick) {}

// Ends the thread before the members it reads are destroyed.
Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  // Does nothing while a loop exists; Stop joins it, after which the scheduler can be started
  // again.
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  logger_.Info("scheduler started");
}

void Scheduler::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
  logger_.Info("scheduler stopped");
}

void Scheduler::Loop(std::stop_token stop) {
  logger_.Info("backup scheduler started");
  // The first check comes at the first tick.
  while (!vask::ctx::SleepOrStop(stop, tick_)) {
    // An exception escaping the thread would end the process, so a failed pass is logged and the
    // next tick tries again.
    try {
      CheckScheduledTasks(now_());
    } catch (const std::exception& e) {
      logger_.Errorf("check scheduled tasks failed: {}", e.what());
    }
  }
  logger_.Info("scheduler stopped");
}

void Scheduler::CheckScheduledTasks(TimePoint now) {
  std::vector<model::M365BackupTask> tasks;
  try {
    tasks = store_.LoadScheduledTasks();
  } catch (const std::exception& e) {
    throw vask::errors::Error("load scheduled tasks", e);
  }
  for (const model::M365BackupTask& t : tasks) {
    std::optional<TimePoint> next;
    try {
      next = schedule::NextTriggerTime(t.schedule, t.last_trigger_time, now, zone_);
      // A start that falls exactly on the pass's time is due; only a later one waits.
      if (!next || *next > now) continue;
    } catch (const std::exception& e) {
      // A schedule that cannot be evaluated any more makes the task due.
      logger_.Errorf("calculate next trigger time for task {} failed: {}", t.id, e.what());
      // The task goes on to be started, and the log line below shows its next trigger as "none".
      next.reset();
    }
    logger_.Infof("executing scheduled backup for task {} (last_trigger={}, next_trigger={})", t.id,
                  Show(t.last_trigger_time), Show(next));
    try {
      std::shared_ptr<ServiceTask> task;
      try {
        task = tasks_.OpenTask(t.id);
      } catch (const std::exception& e) {
        throw vask::errors::Error("open task", e);
      }
      // The inner handlers add the name of the failed step; the outer one logs the result and
      // moves on to the next task.
      try {
        task->TriggerBackup(model::kPrioritySchedule);
      } catch (const std::exception& e) {
        throw vask::errors::Error("trigger backup", e);
      }
    } catch (const std::exception& e) {
      logger_.Errorf("execute scheduled backup for task {} failed: {}", t.id, e.what());
      continue;
    }
    try {
      // Stores the pass's time rather than the planned start. A daily 02:00 task last started on
      // the 7th and found at 12:00 on the 10th gets the 10th at 12:00, so the starts missed in
      // between are not made up one by one.
      store_.UpdateLastTriggerTime(t.id, now);
    } catch (const std::exception& e) {
      logger_.Errorf("update last trigger time for task {} failed: {}", t.id, e.what());
    }
  }
}

}  // namespace sundrel::protect::m365backup::jobs
