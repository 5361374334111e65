#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cron/clock.h"
#include "internal/cron/errors.h"
#include "internal/cron/scheduler.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::cron {

inline constexpr std::string_view kPeriodicTypeWeekly = "weekly";
inline constexpr std::string_view kPeriodicTypeMonthly = "monthly";
inline constexpr std::string_view kPeriodicTypeUnknown = "unknown";

// Weekdays numbered 0 (Sunday) to 6 (Saturday).
struct Weekly {
  std::vector<int> days;
};

// Days of the month 1 to 28, and whether the job also runs on the last day
// of every month.
struct Monthly {
  std::vector<int> days;
  bool last_day = false;
};

// Exactly one of the two is set in a valid job.
struct PeriodicConfig {
  std::optional<Weekly> weekly;
  std::optional<Monthly> monthly;
};

// A recurring job: on each working day it runs at `first_run_time` and then
// every `interval` up to `last_run_time` (times of day "H:MM" or "HH:MM").
struct Job {
  std::string name;
  std::chrono::nanoseconds interval{0};
  std::string first_run_time;
  std::string last_run_time;
  PeriodicConfig periodic_config;
  JobFn do_fn;

  // "weekly", "monthly" or "unknown" (both or neither set).
  std::string_view GetPeriodicType() const;

  // The run times on the calendar date of `t` in `zone` that are not before
  // `t`. Needs no manager. Throws invalid schedule errors.
  std::vector<Time> ScheduleOfDay(Time t, const date::time_zone* zone) const;
};

struct MonthDays {
  std::vector<int> days;
  bool last_day = false;
};

// Implemented by the schedule records of snapshots, remote backups and data
// scrubbing.
class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual MonthDays GetMonthdays() const = 0;
  virtual std::vector<int> GetWeekdays() const = 0;
  virtual bool IsWeeklyBased() const = 0;
};

// The weekly or monthly configuration of a schedule; the getters' errors
// pass through unchanged.
PeriodicConfig GenPeriodicConfig(const Schedule& schedule);

// The number of runs from `start` to `last` ("H:MM") at `interval`: zero when
// last is before start. Throws "invalid interval" and "invalid time expr".
int NumberOfRuns(std::string_view start, std::string_view last, std::chrono::nanoseconds interval);

class Manager {
 public:
  virtual ~Manager() = default;
  // Moves the scheduler to the named zone of the time-zone database.
  virtual void ChangeTimezone(std::string_view zone_name) = 0;
  virtual Time GetNextRunTime(const Job& job) = 0;
  // Validates the job and replaces every entry of its name by new ones.
  virtual void Set(const Job& job) = 0;
  virtual void Unset(std::string_view name) = 0;
  virtual void UnsetAll() = 0;
};

struct Config {
  std::shared_ptr<TimeWrapper> time_wrapper;
};
using Option = std::function<void(Config&)>;

Option WithTimeWrapper(std::shared_ptr<TimeWrapper> time_wrapper);

class CronManager final : public Manager {
 public:
  CronManager(vask::logger::Logger logger, const std::vector<Option>& options);

  void ChangeTimezone(std::string_view zone_name) override;
  Time GetNextRunTime(const Job& job) override;
  void Set(const Job& job) override;
  void Unset(std::string_view name) override;
  void UnsetAll() override;

  // The zone of the scheduler, in which working days and run times are read.
  const date::time_zone* Zone() const { return scheduler_.Zone(); }

 private:
  void UnsetLocked(std::string_view name);
  void SubmitPeriodicLocked(const Job& job);
  void SubmitTodayLocked(const Job& job);
  void FireTrigger(const Job& job);

  std::mutex mu_;
  vask::logger::Logger logger_;
  std::shared_ptr<TimeWrapper> time_wrapper_;
  // Last member: destroyed first, so that its runs finish while the rest of
  // the manager is still alive.
  Scheduler scheduler_;
};

// Makes a manager whose scheduler runs in the process's local time zone and
// is started at once.
std::unique_ptr<Manager> New(vask::logger::Logger logger, const std::vector<Option>& options = {});

}  // namespace sundrel::cron
