#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/cron/clock.h"
#include "internal/cron/expression.h"
#include "vask/logger/logger.h"

namespace sundrel::cron {

using JobFn = std::function<void()>;
using EntryID = std::uint64_t;

struct EntryInfo {
  EntryID id = 0;
  std::string tag;
  std::optional<Time> last_run;  // planned time of the latest firing
  std::optional<Time> next_run;
  int runs = 0;
};

struct SchedulerOptions {
  std::shared_ptr<TimeWrapper> clock;          // the system clock when absent
  const date::time_zone* zone = nullptr;       // the process's local zone when absent
  vask::logger::Logger logger;
};

// An in-process job scheduler. Entries fire on a cron expression, weekly or
// monthly at a time of day, or every duration for a limited number of runs.
// Each firing runs its function in a thread of its own, so a slow run never
// delays other entries and may overlap its own next run. Tags, when given,
// are unique within one scheduler.
class Scheduler final : public ClockListener {
 public:
  explicit Scheduler(SchedulerOptions options = {});
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the background loop; entries may be added before or after.
  void Start();
  // Stops the loop and waits for running jobs. Entries stay.
  void Stop();

  // Throws vask::errors::Error: kind invalid for a bad expression, kind
  // conflict with code codes::kCronTagUsed when the tag is taken.
  EntryID AddCron(std::string_view expression, JobFn fn, std::string tag = {});
  EntryID AddWeekly(const std::vector<int>& weekdays, TimeOfDay at, JobFn fn, std::string tag = {});
  // A negative day counts from the month's end (-1 is the last day).
  EntryID AddMonthly(const std::vector<int>& days, TimeOfDay at, JobFn fn, std::string tag = {});
  // Runs every `every`: the first run at once when `start` is absent (the run
  // begins before this returns), else at `start`. With `limit` above 0 the
  // entry removes itself after that many runs; planned runs missed while the
  // clock jumped count as runs.
  EntryID AddEvery(std::chrono::nanoseconds every, std::optional<Time> start, int limit, JobFn fn,
                   std::string tag = {});

  // Throws kind not found with code codes::kCronTagNotFound.
  EntryInfo FindByTag(std::string_view tag) const;
  void RemoveByTag(std::string_view tag);
  // Removing an id that is not there is no error.
  void Remove(EntryID id);
  void Clear();
  std::vector<EntryInfo> Entries() const;

  // Firings already planned keep their time; later ones use the new zone.
  void SetZone(const date::time_zone* zone);
  const date::time_zone* Zone() const;
  Time Now() const { return clock_->Now(); }

  void OnClockChanged() override;
  std::optional<Time> NextDue() override;
  void WaitIdle() override;

 private:
  struct Entry {
    EntryID id = 0;
    std::string tag;
    std::optional<Expression> expression;  // absent for interval entries
    std::chrono::nanoseconds every{0};
    int limit = 0;
    int consumed = 0;
    std::optional<Time> next_run;
    std::optional<Time> last_run;
    int runs = 0;
    JobFn fn;
  };

  EntryID InsertLocked(Entry entry);
  // Adds a job run at the times of `expr`.
  EntryID AddExpression(const Expression& expr, JobFn fn, std::string tag);
  void CheckTagLocked(const std::string& tag) const;
  std::optional<Time> PlanLocked(const Entry& e, Time after) const;
  void FireDueLocked(Time now);
  void LaunchLocked(const Entry& e);
  void ReapLocked();
  void Loop(std::stop_token st);
  static EntryInfo Info(const Entry& e);

  std::shared_ptr<TimeWrapper> clock_;
  vask::logger::Logger logger_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;       // wakes the loop
  std::condition_variable_any idle_cv_;  // wakes WaitIdle
  const date::time_zone* zone_;
  std::map<EntryID, Entry> entries_;
  EntryID next_id_ = 1;
  std::uint64_t generation_ = 0;
  std::optional<Time> observed_;  // the clock time the loop last worked at
  int running_ = 0;
  bool stopped_ = true;
  std::map<std::uint64_t, std::thread> runs_;
  std::vector<std::uint64_t> finished_runs_;
  std::uint64_t next_run_id_ = 1;
  std::jthread loop_;
};

}  // namespace sundrel::cron
