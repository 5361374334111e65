#pragma once

// The scrub schedules of the pools: each enabled schedule becomes calls of
// one fire function with the pool id at the times the schedule names.
//
//   auto sched = NewScheduler({.cron = cron::New(log), .timezone = tz, .logger = log});
//   sched->Init(pool_ids, load, [&](const std::string& pool) { ... });
//   sched->ApplySchedule("p1", schedule);          // on every change
//   auto next = sched->GetNextScheduledTime("p1", schedule);
//
// Month days 1 to 28 and "L" go to the cron manager as a monthly job that
// runs once on each selected day. A single day 29, 30 or 31 is clamped: a
// one-shot timer fires on that day, or on the month's last day when the
// month is shorter, and the next timer is armed after each fire. Timers and
// start-date checks read the console's time zone; the cron manager moves to
// it on OnTimezoneChanged. Whether a fire starts a scrub is the fire
// function's decision.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cron/clock.h"
#include "internal/cron/manager.h"
#include "internal/model/pooljob/pool_job.h"
#include "vask/logger/logger.h"

namespace date {
class time_zone;
}  // namespace date

namespace sundrel::datascrubbing {

using LoadScheduleFn = std::function<model::DataScrubbingSchedule(const std::string& pool_id)>;
using FireFn = std::function<void(const std::string& pool_id)>;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Enables or disables the pool's schedule. Throws the month-day errors of
  // the schedule, the cron manager's errors, "invalid firstRunTime format
  // (expected HH:MM)" and "schedule is disabled" (no fire time of a clamped
  // schedule within 14 months); a timer armed earlier then stays.
  virtual void ApplySchedule(const std::string& pool_id, const model::DataScrubbingSchedule& schedule) = 0;
  // Throws "schedule is disabled" for a disabled schedule and when no fire
  // time is found.
  virtual cron::Time GetNextScheduledTime(const std::string& pool_id, const model::DataScrubbingSchedule& schedule) = 0;
  // Clears every job and timer, then enables the stored schedules of the
  // pools; a pool whose load fails is logged and skipped. Never throws.
  virtual void Init(const std::vector<std::string>& pool_ids, LoadScheduleFn load, FireFn fire) = 0;
  // Moves the cron manager to the console's zone and re-arms the timers.
  virtual void OnTimezoneChanged() = 0;
};

struct SchedulerDeps {
  // Built by the caller with the same clock; started in the process's zone.
  std::unique_ptr<cron::Manager> cron;
  // The console's time zone name; empty while unknown.
  std::function<std::string()> timezone;
  vask::logger::Logger logger;  // topic "dataScrubbing"
  // The clock of the timers; the system clock when null.
  std::shared_ptr<cron::TimeWrapper> clock;
};

std::shared_ptr<Scheduler> NewScheduler(SchedulerDeps deps);

// The day of a clamped schedule (29, 30 or 31), or none.
std::optional<int> ParseClampedDay(const model::DataScrubbingSchedule& schedule);

// The first fire of a clamped `day` strictly after `now` within 14 months in
// `zone` that lies in an active month and not before the start date. Throws
// "invalid firstRunTime format (expected HH:MM)" and "schedule is disabled".
cron::Time NextClampedFire(cron::Time now, int day, const model::DataScrubbingSchedule& schedule,
                           const date::time_zone* zone);

// The same time of day `months` months later in `zone`: the last day of
// that month from a month's last day, else the same day number, rolled over
// into the month after when that month lacks it; seconds are dropped.
cron::Time NextMonthSamePosition(cron::Time t, const date::time_zone* zone, int months = 1);

}  // namespace sundrel::datascrubbing
