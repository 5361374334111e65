/*
 * Turns jobs that run several times a day into scheduler entries. A job has a trigger, either one
 * weekly entry or up to two monthly ones, which fires at the first run time and calls FireTrigger
 * to add that day's series, a counted entry at the job's interval. Set also adds the rest of
 * today's series when the first run time has come. Entries are found again by tag, a prefix and
 * the job's name, so removal and lookup need no other record. mu_ keeps the methods that add or
 * remove entries from interleaving, whether a caller or a trigger starts them.
 */
#include "internal/cron/manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vask/errors/codes.h"
#include "vask/timeutil/zone.h"

namespace sundrel::cron {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;
using namespace std::chrono;

// A trigger and a day series can exist for one job at the same time, so the prefix has to tell
// them apart.
const std::string kWeekPrefix = "week-";
const std::string kMonthPrefix = "month-";
const std::string kMonthLastDayPrefix = "month-last-day-";
const std::string kDayPrefix = "day-";

Error Over(std::string_view base_text, std::string_view code, std::string_view detail) {
  return Error(Kind::kInvalid, fmt::format("{}: {}", base_text, detail), std::string(code));
}
Error InvalidJob(std::string_view detail) { return Over("invalid job", codes::kCronInvalidJob, detail); }
Error InvalidSchedule(std::string_view detail) { return Over("invalid schedule", codes::kCronInvalidSchedule, detail); }

struct HourMinute {
  int hour = 0;
  int minute = 0;
  int Minutes() const { return hour * 60 + minute; }
};

// A time of day as jobs write it: an hour of one or two digits, ":", a
// minute of two digits, 0:00 to 23:59.
std::optional<HourMinute> ParseTimeOfDay(std::string_view s) {
  size_t colon = s.find(':');
  // The colon stands at index 1 or 2 with exactly two characters after it: "8:05" has its colon at
  // 1 and size 4 and passes, "8:5" has size 3 and fails.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != colon && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  }
  HourMinute hm;
  for (size_t i = 0; i < colon; ++i) hm.hour = hm.hour * 10 + (s[i] - '0');
  hm.minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  if (hm.hour > 23 || hm.minute > 59) return std::nullopt;
  return hm;
}

// Two numbers separated by ":", as the run count reads them.
std::optional<HourMinute> ParseTimeExpr(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view p, int* out) {
    // Six digits at most keep Minutes() inside an int: 999999 * 60 + 999999 is 60,999,939.
    if (p.empty() || p.size() > 6) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  HourMinute hm;
  if (!num(s.substr(0, colon), &hm.hour) || !num(s.substr(colon + 1), &hm.minute)) return std::nullopt;
  return hm;
}

// The instant of a wall-clock time: a time that the zone skips resolves to
// the end of the gap, a repeated time to its first occurrence.
Time Resolve(date::local_seconds lt, const date::time_zone* zone) {
  const date::local_info li = zone->get_info(lt);
  // The same rule as in Expression::Next for a fixed hour; the two must agree, or a first run time
  // inside a clock change would mean different instants here and there.
  if (li.result == date::local_info::nonexistent) return Time(li.first.end);
  // For a repeated time first is the earlier occurrence, for an ordinary one the only offset.
  return Time(date::sys_seconds{lt.time_since_epoch() - li.first.offset});
}

// The day depends on the zone: 23:30 UTC on 1 May is already 2 May in Tokyo.
date::local_days LocalDay(Time t, const date::time_zone* zone) {
  return date::floor<date::days>(zone->to_local(t));
}

bool IsLastDayOfMonth(date::local_days day) {
  // Asking whether tomorrow is the 1st covers month lengths and leap years without a table.
  return date::year_month_day{day + date::days(1)}.day() == date::day(1);
}

bool Contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Reads the optional that GetPeriodicType has just reported as set; a job of unknown type has no
// working days.
bool IsWorkingDay(const Job& job, date::local_days day) {
  if (job.GetPeriodicType() == kPeriodicTypeWeekly) {
    return Contains(job.periodic_config.weekly->days, static_cast<int>(date::weekday{day}.c_encoding()));
  }
  if (job.GetPeriodicType() == kPeriodicTypeMonthly) {
    const Monthly& m = *job.periodic_config.monthly;
    int dom = static_cast<int>(static_cast<unsigned>(date::year_month_day{day}.day()));
    return Contains(m.days, dom) || (m.last_day && IsLastDayOfMonth(day));
  }
  return false;
}

// Set calls this before it touches the scheduler, so a job refused here leaves the entries already
// held under its name in place.
void Validate(const Job& job) {
  if (job.GetPeriodicType() == kPeriodicTypeUnknown) throw InvalidJob("unknown periodic type");
  if (!job.do_fn) throw InvalidJob("missing Do");
  if (job.interval.count() == 0) throw InvalidSchedule("zero interval");
  if (job.interval.count() < 0) throw InvalidSchedule("negative interval");
  auto first = ParseTimeOfDay(job.first_run_time);
  if (!first) throw InvalidSchedule("wrong first run time format");
  auto last = ParseTimeOfDay(job.last_run_time);
  if (!last) throw InvalidSchedule("wrong last run time format");
  // Equal times pass and mean one run a day.
  if (last->Minutes() < first->Minutes()) throw InvalidSchedule("wrong first run time and last run time pair");
}

// Options apply in order, so a later one wins, and empty ones are skipped. The result has a clock
// in any case, the system's by default.
Config BuildConfig(const std::vector<Option>& options) {
  Config c;
  for (const auto& o : options) {
    if (o) o(c);
  }
  if (!c.time_wrapper) c.time_wrapper = std::make_shared<SystemTimeWrapper>();
  return c;
}

}  // namespace

Error ErrInvalidJob() { return Error(Kind::kInvalid, "invalid job", std::string(codes::kCronInvalidJob)); }
Error ErrInvalidSchedule() { return Error(Kind::kInvalid, "invalid schedule", std::string(codes::kCronInvalidSchedule)); }
Error ErrNotFound() { return Error(Kind::kNotFound, "not found", std::string(codes::kCronNotFound)); }
Error ErrTimezoneAlreadySet() {
  return Error(Kind::kConflict, "timezone already set", std::string(codes::kCronTimezoneAlreadySet));
}
Error ErrDayOfMonthOutOfRange() { return InvalidJob("day of month should be 1~28"); }
Error ErrDuplicateDayOfMonth() { return InvalidJob("duplicate monthly day"); }
Error ErrDayOfWeekOutOfRange() { return InvalidJob("day of week should be 0~6"); }
Error ErrDuplicateDayOfWeek() { return InvalidJob("duplicate weekly day"); }

Option WithTimeWrapper(std::shared_ptr<TimeWrapper> time_wrapper) {
  return [tw = std::move(time_wrapper)](Config& c) {
    // A null wrapper changes nothing, which leaves the choice to earlier options or the default.
    if (tw) c.time_wrapper = tw;
  };
}

// Exactly one of the two shapes may be set; both together count as unknown, just as neither does.
std::string_view Job::GetPeriodicType() const {
  const bool w = periodic_config.weekly.has_value();
  const bool m = periodic_config.monthly.has_value();
  if (w && !m) return kPeriodicTypeWeekly;
  if (m && !w) return kPeriodicTypeMonthly;
  return kPeriodicTypeUnknown;
}

int NumberOfRuns(std::string_view start, std::string_view last, std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) throw Error(Kind::kInvalid, "invalid interval");
  auto s = ParseTimeExpr(start);
  auto l = ParseTimeExpr(last);
  if (!s || !l) throw Error(Kind::kInvalid, "invalid time expr");
  if (l->hour < s->hour || (l->hour == s->hour && l->minute < s->minute)) return 0;
  const double span = l->Minutes() - s->Minutes();
  const double step = duration<double, std::ratio<60>>(interval).count();
  // The run at start counts too, hence the + 1: from 8:00 to 9:00 every 25 minutes, 60 / 25 = 2.4
  // gives 2 + 1 = 3 runs, at 8:00, 8:25 and 8:50.
  const double n = std::floor(span / step) + 1;
  // A tiny interval can exceed an int, as 1 ns over an hour does, and converting such a double to
  // int is undefined.
  if (n >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(n);
}

// Lists the runs of t's local day that do not come before t, so a t at midday gives only the rest
// of that day. A day on which the job does not run gives an empty list and not an error.
std::vector<Time> Job::ScheduleOfDay(Time t, const date::time_zone* zone) const {
  zone = vask::timeutil::ZoneOrLocal(zone);
  const date::local_days day = LocalDay(t, zone);
  const std::string_view type = GetPeriodicType();
  if (type == kPeriodicTypeUnknown) throw ErrInvalidSchedule();
  if (!IsWorkingDay(*this, day)) return {};

  auto first_hm = ParseTimeOfDay(first_run_time);
  if (!first_hm) throw InvalidSchedule("wrong first run time format");
  auto last_hm = ParseTimeOfDay(last_run_time);
  if (!last_hm) throw InvalidSchedule("wrong last run time format");
  if (last_hm->Minutes() < first_hm->Minutes()) throw InvalidSchedule("last run time is earlier than first run time");

  const Time first = Resolve(day + hours(first_hm->hour) + minutes(first_hm->minute), zone);
  const Time last = Resolve(day + hours(last_hm->hour) + minutes(last_hm->minute), zone);
  if (t > last) return {};
  std::vector<Time> out;
  // The loop needs a positive interval to move forward; any other interval gives the first run
  // alone.
  if (interval.count() > 0) {
    // Steps are elapsed time, so on a day when the clocks change the
    // wall-clock times after the change move by the size of the change.
    for (Time x = first; x <= last; x += duration_cast<Time::duration>(interval)) {
      // Steps count from first and not from t, which keeps the series' own times: from 8:00 every
      // 30 minutes with t at 8:40, the list starts at 9:00.
      if (x >= t) out.push_back(x);
    }
  } else if (t <= first) {
    out.push_back(first);
  }
  return out;
}

// Sets exactly one of the two shapes, as GetPeriodicType requires.
PeriodicConfig GenPeriodicConfig(const Schedule& schedule) {
  PeriodicConfig c;
  if (schedule.IsWeeklyBased()) {
    c.weekly = Weekly{schedule.GetWeekdays()};
  } else {
    MonthDays md = schedule.GetMonthdays();
    c.monthly = Monthly{std::move(md.days), md.last_day};
  }
  return c;
}

// scheduler_ is built from time_wrapper_ and logger_, so both must be declared before it in the
// class: members are initialized in the order of declaration.
CronManager::CronManager(vask::logger::Logger logger, const std::vector<Option>& options)
    : logger_(std::move(logger)),
      time_wrapper_(BuildConfig(options).time_wrapper),
      scheduler_(SchedulerOptions{time_wrapper_, nullptr, logger_}) {
  scheduler_.Start();
}

std::unique_ptr<Manager> New(vask::logger::Logger logger, const std::vector<Option>& options) {
  return std::make_unique<CronManager>(std::move(logger), options);
}

void CronManager::ChangeTimezone(std::string_view zone_name) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(std::string(zone_name));
  } catch (const std::exception& e) {
    // An unknown zone name is the caller's mistake, so the library's exception becomes an error of
    // kind invalid.
    throw Error(Kind::kInvalid, e.what());
  }
  if (scheduler_.Zone()->name() == zone->name()) throw ErrTimezoneAlreadySet();
  std::lock_guard lock(mu_);
  scheduler_.SetZone(zone);
}

// Replaces the job by name: the old entries go first, because the new ones use the same tags. One
// lock covers all steps, so a trigger that fires meanwhile waits and cannot add its series halfway
// through.
void CronManager::Set(const Job& job) {
  Validate(job);
  std::lock_guard lock(mu_);
  try {
    UnsetLocked(job.name);
  } catch (const std::exception& e) {
    // A failed removal is only logged; the new entries are still tried, and an error from adding
    // them reaches the caller.
    logger_.Warnf("failed to unset job {} before set: {}", job.name, e.what());
  }
  try {
    SubmitPeriodicLocked(job);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "submit periodic job failed");
  }
  try {
    SubmitTodayLocked(job);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "submit today job failed");
  }
}

// The caller holds mu_.
void CronManager::SubmitPeriodicLocked(const Job& job) {
  const auto first = ParseTimeOfDay(job.first_run_time);
  if (!first) throw InvalidSchedule("wrong first run time format");
  const TimeOfDay at{first->hour, first->minute, 0};
  // The trigger keeps its own copy of the job, so later changes to the caller's object do not
  // reach it. It also keeps this, so the manager must outlive the entry.
  auto fire = [this, job] { FireTrigger(job); };

  if (job.GetPeriodicType() == kPeriodicTypeWeekly) {
    if (!job.periodic_config.weekly) throw ErrInvalidJob();
    std::set<int> seen;
    for (int d : job.periodic_config.weekly->days) {
      if (d < 0 || d > 6) throw ErrDayOfWeekOutOfRange();
      if (!seen.insert(d).second) throw ErrDuplicateDayOfWeek();
    }
    scheduler_.AddWeekly(job.periodic_config.weekly->days, at, fire, kWeekPrefix + job.name);
    return;
  }
  if (!job.periodic_config.monthly) throw ErrInvalidJob();
  const Monthly& m = *job.periodic_config.monthly;
  // The whole list is checked before the first add, so a bad day leaves no entry from this call.
  std::set<int> seen;
  for (int d : m.days) {
    // 28 is the highest day that each month has; the end of the month goes through last_day
    // instead.
    if (d < 1 || d > 28) throw ErrDayOfMonthOutOfRange();
    if (!seen.insert(d).second) throw ErrDuplicateDayOfMonth();
  }
  if (!m.days.empty()) {
    try {
      scheduler_.AddMonthly(m.days, at, fire, kMonthPrefix + job.name);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "submit month job err");
    }
  }
  if (m.last_day) {
    try {
      scheduler_.AddMonthly({-1}, at, fire, kMonthLastDayPrefix + job.name);
    } catch (const std::exception& e) {
      // Takes back the entry for the listed days as well, so that a failure does not leave half a
      // trigger. Errors while removing are dropped, since a tag may not exist and the first error
      // is the one to report.
      for (const std::string& prefix : {kMonthPrefix, kMonthLastDayPrefix}) {
        try {
          scheduler_.RemoveByTag(prefix + job.name);
        } catch (const std::exception&) {
        }
      }
      throw vask::errors::Wrapf(e, "submit month last day job err");
    }
  }
}

// Covers a job set after today's first run time, when the trigger's next firing is on a later day.
// The caller holds mu_.
void CronManager::SubmitTodayLocked(const Job& job) {
  const date::time_zone* zone = scheduler_.Zone();
  const Time now = time_wrapper_->Now();
  const date::local_days today = LocalDay(now, zone);
  if (!IsWorkingDay(job, today)) return;
  const auto first_hm = ParseTimeOfDay(job.first_run_time);
  if (!first_hm) throw InvalidSchedule("wrong first run time format");
  const Time first = Resolve(today + hours(first_hm->hour) + minutes(first_hm->minute), zone);
  if (first > now) return;  // the trigger fires later today

  // The rest of today's runs come strictly after now, as the trigger's next
  // time does: a run due at this very instant has been started by the job
  // being replaced (a schedule applied again while its run is under way,
  // such as the pause of a hard retention, must not start it twice).
  const auto interval = duration_cast<Time::duration>(job.interval);
  // now is not before first here, so k is not negative. From 8:00 every 30 minutes, 9:10 gives 70
  // / 30 = 2, and 9:00 is not after now, so k becomes 3 and next is 9:30. At exactly 9:00 the
  // result is 9:30 too.
  auto k = (now - first) / interval;
  if (first + k * interval <= now) ++k;
  const Time next = first + k * interval;
  // A long interval can carry the next run past midnight, and that day belongs to the trigger.
  if (LocalDay(next, zone) != today) return;
  const auto tod = zone->to_local(next) - today;
  const std::string next_hm =
      fmt::format("{}:{:02}", duration_cast<hours>(tod).count(), duration_cast<minutes>(tod).count() % 60);
  // Counts from next and not from the first run: 9:30 to 10:30 every 30 minutes leaves 60 / 30 + 1
  // = 3 runs. It is 0 once next lies after the last run time.
  const int runs = NumberOfRuns(next_hm, job.last_run_time, job.interval);
  if (runs == 0) return;
  scheduler_.AddEvery(job.interval, next, runs, job.do_fn, kDayPrefix + job.name);
}

// Runs from a scheduler entry and not from a user's call, so failures are logged and not thrown.
// It takes mu_ itself and must not be called with the lock held.
void CronManager::FireTrigger(const Job& job) {
  std::lock_guard lock(mu_);
  int runs = 0;
  try {
    runs = NumberOfRuns(job.first_run_time, job.last_run_time, job.interval);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to submit day job {}: {}", job.name, e.what());
    return;
  }
  if (runs == 0) return;
  const std::string tag = kDayPrefix + job.name;
  try {
    scheduler_.AddEvery(job.interval, std::nullopt, runs, job.do_fn, tag);
  } catch (const Error& e) {
    // A used tag means that an earlier series of this job is still registered. It is removed and
    // the add is tried once more, so the new day's series takes its place; any other error ends
    // the attempt.
    if (!e.Has(codes::kCronTagUsed)) {
      logger_.Errorf("failed to submit day job {}: {}", job.name, e.what());
      return;
    }
    logger_.Warnf("found a legacy day job {}, to be removed", job.name);
    try {
      scheduler_.RemoveByTag(tag);
    } catch (const std::exception& e2) {
      logger_.Errorf("failed to remove legacy day job {}: {}", job.name, e2.what());
      return;
    }
    try {
      scheduler_.AddEvery(job.interval, std::nullopt, runs, job.do_fn, tag);
    } catch (const std::exception& e3) {
      logger_.Errorf("failed to resubmit day job {}: {}", job.name, e3.what());
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to submit day job {}: {}", job.name, e.what());
  }
}

void CronManager::Unset(std::string_view name) {
  std::lock_guard lock(mu_);
  UnsetLocked(name);
}

void CronManager::UnsetLocked(std::string_view name) {
  std::vector<std::string> failures;
  // The name does not tell which type the job had, so all four tags are tried.
  for (const std::string& prefix : {kWeekPrefix, kMonthPrefix, kMonthLastDayPrefix, kDayPrefix}) {
    try {
      scheduler_.RemoveByTag(prefix + std::string(name));
    } catch (const Error& e) {
      // A missing tag is normal, so removing an unknown name is no error. Other failures are
      // collected, so that one of them does not keep the remaining entries from being removed.
      if (!e.Has(codes::kCronTagNotFound)) failures.emplace_back(e.what());
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    }
  }
  if (!failures.empty()) throw Error(Kind::kInternal, fmt::format("{}", fmt::join(failures, "\n")));
}

void CronManager::UnsetAll() {
  std::lock_guard lock(mu_);
  scheduler_.Clear();
}

// Prefers the next run of the current day series and falls back to the trigger's next firing. Of
// job it reads the name, the periodic type and the last run time; the times come from the
// scheduler.
Time CronManager::GetNextRunTime(const Job& job) {
  std::optional<EntryInfo> series;
  try {
    series = scheduler_.FindByTag(kDayPrefix + job.name);
  } catch (const Error& e) {
    // Having no series is normal, for example before the trigger has first fired.
    if (!e.Has(codes::kCronTagNotFound)) throw;
  }
  const std::string_view type = job.GetPeriodicType();
  if (type == kPeriodicTypeUnknown) throw ErrInvalidJob();

  auto next_of = [&](const std::string& tag) -> std::optional<Time> {
    try {
      return scheduler_.FindByTag(tag).next_run;
    } catch (const Error& e) {
      if (e.Has(codes::kCronTagNotFound)) return std::nullopt;
      throw;
    }
  };
  std::optional<Time> trigger;
  if (type == kPeriodicTypeWeekly) {
    trigger = next_of(kWeekPrefix + job.name);
  } else {
    std::optional<Time> a = next_of(kMonthPrefix + job.name);
    std::optional<Time> b = next_of(kMonthLastDayPrefix + job.name);
    trigger = a;
    // The listed days and the last day have separate triggers, and the earlier one counts.
    if (b && (!trigger || *b < *trigger)) trigger = b;
  }
  // Without a trigger the job counts as not set, even if a day series is still found under its
  // name.
  if (!trigger) throw ErrNotFound();

  if (series && series->next_run) {
    const date::time_zone* zone = scheduler_.Zone();
    const Time next = *series->next_run;
    const date::local_days next_day = LocalDay(next, zone);
    if (series->last_run) {
      const date::local_days last_day = LocalDay(*series->last_run, zone);
      // A next run on another day of the month than the last run has left the series' day, so the
      // trigger decides.
      if (date::year_month_day{last_day}.day() != date::year_month_day{next_day}.day()) return *trigger;
    }
    const auto last_hm = ParseTimeOfDay(job.last_run_time);
    if (!last_hm) return *trigger;
    const Time day_end = Resolve(next_day + hours(last_hm->hour) + minutes(last_hm->minute), zone);
    // With a last run time of 18:00, a next run at 17:30 is returned, while one at 18:30 gives way
    // to the trigger.
    if (next <= day_end) return next;
  }
  return *trigger;
}

}  // namespace sundrel::cron
