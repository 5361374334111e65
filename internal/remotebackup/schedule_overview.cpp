// The calendar of remote backup runs: the runs that happened over the past
// days and the runs the schedules will start over the coming ones.
#include <algorithm>
#include <chrono>
#include <map>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/task_manager.h"
#include "vask/database/db.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
namespace db = vask::database;

std::vector<model::Time> TaskSchedules::ScheduleOfDay(const model::Uuid&, model::Time,
                                                      const model::RemoteBackupSchedule&) {
  throw ErrScheduleDisabled();
}

model::Time TaskSchedules::Now() const { return std::chrono::system_clock::now(); }

const date::time_zone* TaskSchedules::Zone() const { return date::current_zone(); }

ScheduleOverviewOption WithPastDays(int days) {
  return [days](ScheduleOverviewConfig& c) { c.past_days = days; };
}

ScheduleOverviewOption WithFutureDays(int days) {
  return [days](ScheduleOverviewConfig& c) { c.future_days = days; };
}

namespace {

model::Time Midnight(date::local_days day, const date::time_zone* zone) {
  return date::make_zoned(zone, date::local_seconds(day), date::choose::earliest).get_sys_time();
}

}  // namespace

model::RemoteBackupScheduleOverview TaskManager::GetScheduleOverview(const Ctx& ctx,
                                                                     const std::vector<ScheduleOverviewOption>& options) {
  ScheduleOverviewConfig cfg{d_.overview.past_days, d_.overview.future_days};
  for (const auto& o : options) o(cfg);
  auto invalid = [&](std::string msg) {
    errs::Error e = errs::Invalid(std::move(msg));
    d_.log.Errorf("invalid schedule overview parameter: {}", e.what());
    throw e;
  };
  if (cfg.past_days < 0) invalid(fmt::format("past days {} is lower than 0", cfg.past_days));
  if (cfg.past_days > d_.overview.max_past_days) {
    invalid(fmt::format("past days {} exceeds limit {}", cfg.past_days, d_.overview.max_past_days));
  }
  if (cfg.future_days < 0) invalid(fmt::format("future days {} is lower than 0", cfg.future_days));
  if (cfg.future_days > d_.overview.max_future_days) {
    invalid(fmt::format("future days {} exceeds limit {}", cfg.future_days, d_.overview.max_future_days));
  }

  // Days are those of the zone the jobs fire in.
  const TaskSchedules* sched = d_.schedules.get();
  const date::time_zone* zone = sched ? sched->Zone() : date::current_zone();
  const model::Time now = sched ? sched->Now() : std::chrono::system_clock::now();
  const date::local_days today =
      date::floor<date::days>(date::make_zoned(zone, date::floor<std::chrono::seconds>(now)).get_local_time());
  const model::Time start = Midnight(today - date::days(cfg.past_days), zone);
  const model::Time end = Midnight(today + date::days(cfg.future_days + 1), zone);

  model::RemoteBackupTasks tasks;
  try {
    tasks = GetTasks(ctx, {WithBriefMode()});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get schedule overview: remote backup tasks: {}", e.what());
    throw;
  }
  std::map<model::Uuid, std::shared_ptr<const model::RemoteBackupTask>> index;
  for (auto& t : tasks) index[t.basic.id] = std::make_shared<const model::RemoteBackupTask>(std::move(t));

  model::RemoteBackupScheduleOverview out;
  std::vector<model::RemoteBackupTaskRun> runs;
  try {
    d_.db->WithContext(ctx).Find(model::RemoteBackupTaskRunsTable(), runs, db::Where{"created_at >= $1", {start}});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get schedule overview: remote backup task runs: {}", e.what());
    throw;
  }
  for (auto& r : runs) {
    model::RemoteBackupScheduleRun entry;
    const auto it = index.find(r.task_id);
    if (it != index.end()) entry.task = it->second;
    entry.run = std::move(r.run);
    out.occurred_runs.push_back(std::move(entry));
  }

  if (sched) {
    auto append = [&](const std::shared_ptr<const model::RemoteBackupTask>& task, model::Time at) {
      const auto& s = task->schedule;
      if (!s.enable) return;
      try {
        // A bad weekday or month-day list only hides the task's runs.
        (void)cron::GenPeriodicConfig(s);
      } catch (const std::exception& e) {
        d_.log.Warnf("failed to get remote backup schedule of task {}: {}", task->basic.id.String(), e.what());
        return;
      }
      std::vector<model::Time> times;
      try {
        times = d_.schedules->ScheduleOfDay(task->basic.id, at, s);
      } catch (const std::exception& e) {
        if (Is(e, kScheduleDisabled)) return;
        d_.log.Errorf("failed to get schedule of day, task {}, start {}: {}", task->basic.id.String(),
                      date::format("%F %T %Z", date::make_zoned(zone, date::floor<std::chrono::seconds>(at))),
                      e.what());
        throw;
      }
      for (model::Time t : times) {
        model::RemoteBackupScheduleRun entry;
        entry.task = task;
        entry.scheduled_at = t;
        out.scheduled_runs.push_back(std::move(entry));
      }
    };
    for (const auto& [id, task] : index) {
      append(task, now);
      for (date::local_days day = today + date::days(1);; day += date::days(1)) {
        const model::Time midnight = Midnight(day, zone);
        if (midnight >= end) break;
        append(task, midnight);
      }
    }
  }

  std::stable_sort(out.occurred_runs.begin(), out.occurred_runs.end(),
                   [](const auto& a, const auto& b) { return a.run->basic.created_at < b.run->basic.created_at; });
  std::stable_sort(out.scheduled_runs.begin(), out.scheduled_runs.end(),
                   [](const auto& a, const auto& b) { return a.scheduled_at < b.scheduled_at; });
  return out;
}

}  // namespace sundrel::remotebackup
