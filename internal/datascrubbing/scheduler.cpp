/*
 * Turns each enabled schedule into calls of the fire function along one of two paths, chosen by
 * ParseClampedDay: a one-shot timer in timers_ or a job in the cron manager. Enable clears the
 * pool from the other path first, so a schedule that changes kind does not run on both. A clamped
 * timer leads to FireClamped, which calls the fire function and then arms the next timer with a
 * time from NextClampedFire. fire_mu_ guards the fire function, and clamped_mu_ guards the two
 * clamped maps.
 */
#include "internal/datascrubbing/scheduler.h"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include <date/date.h>
#include <date/tz.h>

#include "internal/cron/scheduler.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"
#include "vask/timeutil/zone.h"

namespace sundrel::datascrubbing {
namespace {

using cron::Time;
using vask::errors::Error;
using vask::errors::Kind;

Error ErrScheduleDisabled() { return Error(Kind::kInvalid, "schedule is disabled"); }
Error ErrInvalidFirstRunTime() { return Error(Kind::kInvalid, "invalid firstRunTime format (expected HH:MM)"); }

// One or two hour digits, a colon, two minute digits.
std::optional<std::pair<int, int>> ParseHourMinute(std::string_view s) {
  const auto colon = s.find(':');
  // The colon may sit at index 1 or 2 with exactly two characters after it: "2:00" and "02:00"
  // pass, "2:0" and ":30" do not.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  auto digits = [](std::string_view d) {
    int v = 0;
    for (char c : d) {
      // The -1 for a non-digit fails the range check below, so "1x:00" gives no result.
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const int h = digits(s.substr(0, colon)), m = digits(s.substr(colon + 1));
  if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  return std::make_pair(h, m);
}

using vask::timeutil::LocalZone;

// The schedule as the cron manager reads it: always month based.
class MonthlySchedule final : public cron::Schedule {
 public:
  explicit MonthlySchedule(const model::DataScrubbingSchedule& s) : s_(s) {}
  cron::MonthDays GetMonthdays() const override {
    auto [days, last] = s_.GetMonthdays();
    return {std::move(days), last};
  }
  std::vector<int> GetWeekdays() const override { return {}; }
  bool IsWeeklyBased() const override { return false; }

 private:
  // Only a reference, so the schedule must outlive this object. BuildJob uses it as a temporary
  // within one call.
  const model::DataScrubbingSchedule& s_;
};

// Only the month days and the time of day reach the job. Month frequency and start date do not, so
// the job comes up in every month and GetNextScheduledTime applies those two itself.
cron::Job BuildJob(const std::string& pool_id, const model::DataScrubbingSchedule& s, cron::JobFn fn) {
  cron::Job job;
  job.name = pool_id;
  job.interval = std::chrono::seconds(60);
  job.first_run_time = s.first_run_time;
  job.last_run_time = s.first_run_time;
  job.periodic_config = cron::GenPeriodicConfig(MonthlySchedule(s));
  job.do_fn = std::move(fn);
  return job;
}

// A timer far enough apart that a one-shot entry never fires twice.
constexpr auto kOneShotSpacing = std::chrono::hours(24 * 365 * 100);

class ScheduleImpl final : public Scheduler, public std::enable_shared_from_this<ScheduleImpl> {
 public:
  explicit ScheduleImpl(SchedulerDeps deps)
      : cron_(std::move(deps.cron)),
        timezone_(std::move(deps.timezone)),
        logger_(std::move(deps.logger)),
        clock_(deps.clock ? deps.clock : std::make_shared<cron::SystemTimeWrapper>()),
        timers_(cron::SchedulerOptions{clock_, nullptr, logger_}) {
    timers_.Start();
  }
  ~ScheduleImpl() override { timers_.Stop(); }

  // When disabling, the timer is cancelled before the cron manager is asked, so an error thrown by
  // Unset still leaves the pool without a clamped timer.
  void ApplySchedule(const std::string& pool_id, const model::DataScrubbingSchedule& s) override {
    if (s.enable) return Enable(pool_id, s);
    Cancel(pool_id);
    cron_->Unset(pool_id);
  }

  Time GetNextScheduledTime(const std::string& pool_id, const model::DataScrubbingSchedule& s) override {
    if (!s.enable) throw ErrScheduleDisabled();
    if (auto day = ParseClampedDay(s)) return NextClampedFire(clock_->Now(), *day, s, Location());
    // The job is built only to ask for a time; it is never set, so its function can be empty.
    const Time first = cron_->GetNextRunTime(BuildJob(pool_id, s, [] {}));
    // With a frequency below 2 the cron manager's answer is final, and the start date is not
    // looked at.
    if (s.frequency_months < 2) return first;
    // Each candidate keeps the first time's position: stepping from the
    // previous candidate would drift to the month's end after February.
    const date::time_zone* zone = Location();
    // Tries the first time itself (i = 0) and the 23 months after it. With a first time of 28
    // January and June as the next active month, i = 5 gives 28 June.
    for (int i = 0; i < 24; ++i) {
      const Time t = NextMonthSamePosition(first, zone, i);
      if (s.ActiveInMonth(t, zone) && !s.BeforeStartDate(t, zone)) return t;
    }
    throw ErrScheduleDisabled();
  }

  void Init(const std::vector<std::string>& pool_ids, LoadScheduleFn load, FireFn fire) override {
    {
      std::lock_guard l(fire_mu_);
      // Set before any schedule is enabled, so a timer that is due at once finds the new function.
      on_fire_ = std::move(fire);
    }
    try {
      cron_->UnsetAll();
    } catch (const std::exception& e) {
      logger_.Errorf("data scrubbing scheduler: failed to unset jobs: {}", e.what());
    }
    CancelAll();
    for (const auto& id : pool_ids) {
      model::DataScrubbingSchedule s;
      try {
        s = load(id);
      } catch (const std::exception& e) {
        logger_.Errorf("data scrubbing: failed to load schedule for pool {}: {}", id, e.what());
        // One pool's failure is logged and the loop goes on, so it cannot keep the remaining pools
        // from being scheduled.
        continue;
      }
      if (!s.enable) continue;
      try {
        Enable(id, s);
      } catch (const std::exception& e) {
        logger_.Errorf("data scrubbing: failed to enable schedule for pool {}: {}", id, e.what());
      }
    }
    std::size_t armed = 0;
    {
      std::lock_guard l(clamped_mu_);
      armed = clamped_configs_.size();
    }
    logger_.Infof("data scrubbing scheduler initialized: {} clamped schedule(s) armed", armed);
  }

  void OnTimezoneChanged() override {
    const std::string tz = timezone_ ? timezone_() : std::string();
    if (tz.empty()) {
      logger_.Error("data scrubbing scheduler: failed to get timezone");
      return;
    }
    try {
      cron_->ChangeTimezone(tz);
    } catch (const std::exception& e) {
      // A zone that is already set is not worth an error line. Whatever the outcome here, the
      // clamped timers are re-armed below, since they take their zone from Location and not from
      // the cron manager.
      if (!vask::errors::HasCode(e, vask::errors::codes::kCronTimezoneAlreadySet)) {
        logger_.Errorf("data scrubbing scheduler: failed to change timezone: {}", e.what());
      }
    }
    RearmAll();
  }

 private:
  // Asks for the zone name on each call, so a change takes effect at the next computation. An
  // empty or unknown name falls back to the local zone instead of throwing.
  const date::time_zone* Location() const {
    const std::string tz = timezone_ ? timezone_() : std::string();
    if (tz.empty()) return LocalZone();
    try {
      return date::locate_zone(tz);
    } catch (const std::exception& e) {
      logger_.Warnf("data scrubbing scheduler: invalid timezone \"{}\", falling back to local: {}", tz, e.what());
      return LocalZone();
    }
  }

  void Enable(const std::string& pool_id, const model::DataScrubbingSchedule& s) {
    if (ParseClampedDay(s)) {
      try {
        // An error from Unset is ignored so that it cannot stop the timer from being armed.
        cron_->Unset(pool_id);
      } catch (const std::exception&) {
      }
      Arm(pool_id, s, false);
      return;
    }
    Cancel(pool_id);
    // The job holds a weak pointer, so it neither keeps the scheduler alive nor touches it after
    // it is gone. weak_from_this needs a shared_ptr owner, which NewScheduler provides.
    std::weak_ptr<ScheduleImpl> self = weak_from_this();
    // Built before Unset, so a month-day error thrown here leaves the pool's earlier cron job in
    // place.
    cron::Job job = BuildJob(pool_id, s, [self, pool_id] {
      if (auto me = self.lock()) me->CallFire(pool_id);
    });
    try {
      cron_->Unset(pool_id);
    } catch (const std::exception&) {
    }
    cron_->Set(job);
  }

  void CallFire(const std::string& pool_id) {
    FireFn fire;
    {
      std::lock_guard l(fire_mu_);
      // Copied under the lock and called outside it, so the fire function may take its time or
      // call Init without blocking on fire_mu_.
      fire = on_fire_;
    }
    if (fire) fire(pool_id);
  }

  void Arm(const std::string& pool_id, const model::DataScrubbingSchedule& s, bool only_if_tracked) {
    const auto day = ParseClampedDay(s);
    if (!day) throw Error(Kind::kInvalid, "not a clamped schedule");
    const Time now = clock_->Now();
    // Computed before the maps are touched: if this throws, an earlier timer and its stored
    // schedule stay as they were.
    const Time next = NextClampedFire(now, *day, s, Location());
    std::lock_guard l(clamped_mu_);
    // Checked under the same lock as the insert below, so a pool that Cancel or CancelAll removed
    // in the meantime does not come back.
    if (only_if_tracked && !clamped_configs_.count(pool_id)) return;
    if (auto it = clamped_timers_.find(pool_id); it != clamped_timers_.end()) timers_.Remove(it->second);
    clamped_configs_[pool_id] = s;
    std::weak_ptr<ScheduleImpl> self = weak_from_this();
    clamped_timers_[pool_id] = timers_.AddEvery(kOneShotSpacing, std::max(next, now), 1, [self, pool_id] {
      if (auto me = self.lock()) me->FireClamped(pool_id);
    });
    logger_.Infof("data scrubbing: armed clamped timer for pool {}, next fire {}", pool_id,
                  vask::timeutil::FormatRFC3339(next));
  }

  // A pool without a stored schedule was cancelled after its timer came due, and nothing fires.
  // Otherwise the schedule is copied, so clamped_mu_ is free while the fire function runs and that
  // function may call ApplySchedule.
  void FireClamped(const std::string& pool_id) {
    model::DataScrubbingSchedule s;
    {
      std::lock_guard l(clamped_mu_);
      auto it = clamped_configs_.find(pool_id);
      if (it == clamped_configs_.end()) return;
      s = it->second;
    }
    logger_.Infof("data scrubbing: clamped timer fired for pool {}", pool_id);
    CallFire(pool_id);
    try {
      // Runs after the fire function returns, and the next time is counted from the clock at that
      // point. A fire time that passes while the function is still running is therefore skipped,
      // not made up.
      Arm(pool_id, s, true);
    } catch (const std::exception& e) {
      logger_.Errorf("data scrubbing: failed to re-arm clamped timer for pool {}: {}", pool_id, e.what());
    }
  }

  void Cancel(const std::string& pool_id) {
    bool removed = false;
    {
      std::lock_guard l(clamped_mu_);
      if (auto it = clamped_timers_.find(pool_id); it != clamped_timers_.end()) {
        timers_.Remove(it->second);
        clamped_timers_.erase(it);
        removed = true;
      }
      clamped_configs_.erase(pool_id);
    }
    if (removed) logger_.Infof("data scrubbing: cancelled clamped timer for pool {}", pool_id);
  }

  void CancelAll() {
    std::lock_guard l(clamped_mu_);
    for (const auto& [_, id] : clamped_timers_) timers_.Remove(id);
    clamped_timers_.clear();
    clamped_configs_.clear();
  }

  void RearmAll() {
    std::map<std::string, model::DataScrubbingSchedule> copy;
    {
      std::lock_guard l(clamped_mu_);
      // Arm takes clamped_mu_ itself and the mutex is not recursive, so the loop below must work
      // on a copy with the lock released.
      copy = clamped_configs_;
    }
    for (const auto& [id, s] : copy) {
      try {
        Arm(id, s, true);
      } catch (const std::exception& e) {
        logger_.Errorf("data scrubbing scheduler: failed to re-arm clamped timer for pool {}: {}", id, e.what());
      }
    }
  }

  std::unique_ptr<cron::Manager> cron_;
  std::function<std::string()> timezone_;
  vask::logger::Logger logger_;
  // clock_ and logger_ must stay declared before timers_: members are initialised in declaration
  // order, and timers_ is built from both.
  std::shared_ptr<cron::TimeWrapper> clock_;
  std::mutex fire_mu_;
  FireFn on_fire_;
  std::mutex clamped_mu_;
  std::map<std::string, cron::EntryID> clamped_timers_;
  std::map<std::string, model::DataScrubbingSchedule> clamped_configs_;
  // Last: stopped first, so no timer runs while the rest goes.
  cron::Scheduler timers_;
};

}  // namespace

std::optional<int> ParseClampedDay(const model::DataScrubbingSchedule& s) {
  const std::string_view t = s.monthdays;
  if (t.empty() || t == "L") return std::nullopt;
  std::string_view digits = t;
  // from_chars does not accept a plus sign, so one is removed by hand; "+30" gives 30 and "++30"
  // gives nothing.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Requiring the whole text to be read turns away lists: "30,31" stops at the comma and so is no
  // clamped day.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (v < 29 || v > 31) return std::nullopt;
  return v;
}

Time NextClampedFire(Time now, int day, const model::DataScrubbingSchedule& s, const date::time_zone* zone) {
  const auto hm = ParseHourMinute(s.first_run_time);
  if (!hm) throw ErrInvalidFirstRunTime();
  const auto local_now = zone->to_local(now);
  // Today is taken in the zone, not in UTC, since the two can be in different months around
  // midnight.
  const date::year_month_day today{date::floor<date::days>(local_now)};
  date::year_month ym{today.year(), today.month()};
  // Covers the current month and the 13 after it. From January 2024 the last month tried is
  // February 2025, so a start date in 2026 ends in the throw.
  for (int i = 0; i < 14; ++i, ym += date::months(1)) {
    const unsigned last = static_cast<unsigned>(date::year_month_day_last{ym.year(), date::month_day_last{ym.month()}}.day());
    // Day 30 in February 2023 becomes min(30, 28) = 28.
    const date::day d{std::min(static_cast<unsigned>(day), last)};
    const auto local = date::local_days{ym.year() / ym.month() / d} + std::chrono::hours(hm->first) +
                       std::chrono::minutes(hm->second);
    // When clocks go back and the time occurs twice, the first one is taken; a time skipped when
    // clocks go forward becomes the moment of the change.
    const Time candidate = zone->to_sys(local, date::choose::earliest);
    // Strictly later than now, or re-arming at the moment of a fire would pick that same fire
    // again.
    if (candidate <= now) continue;
    if (!s.ActiveInMonth(candidate, zone) || s.BeforeStartDate(candidate, zone)) continue;
    return candidate;
  }
  throw ErrScheduleDisabled();
}

Time NextMonthSamePosition(Time t, const date::time_zone* zone, int months) {
  const auto local = zone->to_local(t);
  const auto day_start = date::floor<date::days>(local);
  const date::year_month_day ymd{day_start};
  const auto hms = date::floor<std::chrono::minutes>(local - day_start);
  const date::year_month next = date::year_month{ymd.year(), ymd.month()} + date::months(months);
  date::local_days target;
  // A month's last day stays a last day: 29 February 2024 goes to 31 March, not 29 March.
  if (ymd == date::year_month_day{date::year_month_day_last{ymd.year(), date::month_day_last{ymd.month()}}}) {
    target = date::local_days{date::year_month_day_last{next.year(), date::month_day_last{next.month()}}};
  } else {
    // Counting days from the 1st lets a missing day roll over: 30 January 2024 plus one month is 1
    // February plus 29 days, which is 1 March.
    target = date::local_days{next.year() / next.month() / date::day{1}} +
             date::days(static_cast<unsigned>(ymd.day()) - 1);
  }
  return zone->to_sys(target + hms, date::choose::earliest);
}

std::shared_ptr<Scheduler> NewScheduler(SchedulerDeps deps) { return std::make_shared<ScheduleImpl>(std::move(deps)); }

}  // namespace sundrel::datascrubbing
