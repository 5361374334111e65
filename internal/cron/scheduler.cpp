/*
 * Keeps timed entries in a map under one mutex and fires them from a single background loop, each
 * firing in its own thread. A pass of the loop joins finished runs, launches what is due and
 * sleeps until the nearest planned time. Whatever changes the entries, the clock or the set of
 * running jobs raises generation_ and notifies cv_, which cuts that sleep short. Methods ending in
 * Locked expect mu_ to be held by the caller. WaitIdle and NextDue let a clock that is moved by
 * hand step from one planned time to the next.
 */
#include "internal/cron/scheduler.h"

#include <algorithm>

#include <date/tz.h>
#include <fmt/format.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/timeutil/zone.h"

namespace sundrel::cron {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;

}  // namespace

Scheduler::Scheduler(SchedulerOptions options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemTimeWrapper>()),
      logger_(std::move(options.logger)),
      zone_(vask::timeutil::ZoneOrLocal(options.zone)) {
  // From here the clock may call OnClockChanged, NextDue and WaitIdle; the destructor ends this
  // only after Stop has joined the loop and the runs.
  clock_->AddListener(this);
}

Scheduler::~Scheduler() {
  Stop();
  clock_->RemoveListener(this);
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (!stopped_) return;
  stopped_ = false;
  loop_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  // Runs may call back into the scheduler, so they are joined without the lock.
  for (;;) {
    // Each pass takes the whole map and joins it unlocked. A job may itself have launched another
    // run through AddEvery meanwhile, so the passes go on until one finds the map empty. That last
    // pass also clears the ids the joined runs left in finished_runs_.
    std::map<std::uint64_t, std::thread> runs;
    {
      std::lock_guard lock(mu_);
      runs.swap(runs_);
      finished_runs_.clear();
    }
    if (runs.empty()) break;
    for (auto& [id, t] : runs) t.join();
  }
  idle_cv_.notify_all();
}

void Scheduler::CheckTagLocked(const std::string& tag) const {
  if (tag.empty()) return;
  for (const auto& [id, e] : entries_) {
    if (e.tag == tag) {
      throw Error(Kind::kConflict, fmt::format("tag \"{}\" already used", tag), std::string(codes::kCronTagUsed));
    }
  }
}

std::optional<Time> Scheduler::PlanLocked(const Entry& e, Time after) const {
  if (e.expression) return e.expression->Next(after, zone_);
  return after + e.every;
}

// Raising generation_ makes the loop's wait predicate true, so an entry due sooner than the
// current sleep is not missed.
EntryID Scheduler::InsertLocked(Entry entry) {
  entry.id = next_id_++;
  EntryID id = entry.id;
  entries_.emplace(id, std::move(entry));
  ++generation_;
  cv_.notify_all();
  return id;
}

EntryID Scheduler::AddExpression(const Expression& expr, JobFn fn, std::string tag) {
  std::lock_guard lock(mu_);
  CheckTagLocked(tag);
  Entry e;
  e.tag = std::move(tag);
  e.fn = std::move(fn);
  e.expression = expr;
  e.next_run = expr.Next(clock_->Now(), zone_);
  return InsertLocked(std::move(e));
}

EntryID Scheduler::AddCron(std::string_view expression, JobFn fn, std::string tag) {
  Expression expr = Expression::Parse(expression);
  // An expression with a fixed duration becomes an interval entry without a limit. Its first run
  // comes one full interval from now, unlike AddEvery without a start, which runs at once.
  if (expr.Every().count() <= 0) return AddExpression(expr, std::move(fn), std::move(tag));
  std::lock_guard lock(mu_);
  CheckTagLocked(tag);
  Entry e;
  e.tag = std::move(tag);
  e.fn = std::move(fn);
  e.every = expr.Every();
  e.next_run = clock_->Now() + e.every;
  return InsertLocked(std::move(e));
}

EntryID Scheduler::AddWeekly(const std::vector<int>& weekdays, TimeOfDay at, JobFn fn, std::string tag) {
  return AddExpression(Expression::Weekly(weekdays, at), std::move(fn), std::move(tag));
}

EntryID Scheduler::AddMonthly(const std::vector<int>& days, TimeOfDay at, JobFn fn, std::string tag) {
  return AddExpression(Expression::Monthly(days, at), std::move(fn), std::move(tag));
}

EntryID Scheduler::AddEvery(std::chrono::nanoseconds every, std::optional<Time> start, int limit, JobFn fn,
                            std::string tag) {
  if (every.count() <= 0) throw Error(Kind::kInvalid, "interval must be positive");
  std::lock_guard lock(mu_);
  CheckTagLocked(tag);
  Entry e;
  e.tag = std::move(tag);
  e.fn = std::move(fn);
  e.every = every;
  e.limit = std::max(limit, 0);
  if (start) {
    e.next_run = *start;
  } else {
    Time now = clock_->Now();
    e.last_run = now;
    e.runs = 1;
    e.consumed = 1;
    LaunchLocked(e);
    // With a limit of 1 the run just launched was the only one, so no entry is stored. An id is
    // still used up, so the caller gets one that no other entry will have.
    if (e.limit > 0 && e.consumed >= e.limit) return next_id_++;
    e.next_run = now + every;
  }
  return InsertLocked(std::move(e));
}

EntryInfo Scheduler::Info(const Entry& e) {
  return EntryInfo{e.id, e.tag, e.last_run, e.next_run, e.runs};
}

// An empty tag matches nothing, even though untagged entries hold one, and so ends in the
// not-found error.
EntryInfo Scheduler::FindByTag(std::string_view tag) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : entries_) {
    if (!tag.empty() && e.tag == tag) return Info(e);
  }
  throw Error(Kind::kNotFound, fmt::format("no job found with tag \"{}\"", tag), std::string(codes::kCronTagNotFound));
}

void Scheduler::RemoveByTag(std::string_view tag) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!tag.empty() && it->second.tag == tag) {
      entries_.erase(it);
      ++generation_;
      cv_.notify_all();
      idle_cv_.notify_all();
      return;
    }
  }
  throw Error(Kind::kNotFound, fmt::format("no job found with tag \"{}\"", tag), std::string(codes::kCronTagNotFound));
}

void Scheduler::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
  ++generation_;
  cv_.notify_all();
  idle_cv_.notify_all();
}

void Scheduler::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  ++generation_;
  cv_.notify_all();
  idle_cv_.notify_all();
}

std::vector<EntryInfo> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<EntryInfo> out;
  for (const auto& [id, e] : entries_) out.push_back(Info(e));
  return out;
}

void Scheduler::SetZone(const date::time_zone* zone) {
  if (zone == nullptr) return;
  std::lock_guard lock(mu_);
  zone_ = zone;
}

const date::time_zone* Scheduler::Zone() const {
  std::lock_guard lock(mu_);
  return zone_;
}

void Scheduler::LaunchLocked(const Entry& e) {
  std::uint64_t run_id = next_run_id_++;
  ++running_;
  // The thread owns copies of the function and the tag, because the entry may be removed while the
  // run is still going.
  JobFn fn = e.fn;
  std::string tag = e.tag;
  runs_.emplace(run_id, std::thread([this, fn = std::move(fn), tag = std::move(tag), run_id] {
    try {
      if (fn) fn();
    } catch (const std::exception& ex) {
      logger_.Errorf("cron job {} failed: {}", tag, ex.what());
    } catch (...) {
      logger_.Errorf("cron job {} failed: unknown error", tag);
    }
    {
      std::lock_guard lock(mu_);
      --running_;
      // A thread cannot join itself, so the run leaves its id here and wakes the loop, whose next
      // ReapLocked joins it.
      finished_runs_.push_back(run_id);
      ++generation_;
    }
    cv_.notify_all();
    idle_cv_.notify_all();
  }));
}

void Scheduler::ReapLocked() {
  for (std::uint64_t id : finished_runs_) {
    auto it = runs_.find(id);
    if (it == runs_.end()) continue;
    // The run has given up the lock for good; joining only waits for its exit.
    it->second.join();
    runs_.erase(it);
  }
  finished_runs_.clear();
}

// One pass launches an entry at most once, however late it is. Interval entries count the skipped
// times as consumed, while cron entries simply plan their next time after now.
void Scheduler::FireDueLocked(Time now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!e.next_run || *e.next_run > now) {
      ++it;
      continue;
    }
    const Time planned = *e.next_run;
    e.last_run = planned;
    ++e.runs;
    LaunchLocked(e);
    if (!e.expression) {
      // Planned runs that a clock jump carried us past are not made up.
      auto missed = (now - planned) / e.every;
      e.consumed += 1 + static_cast<int>(std::min<decltype(missed)>(missed, 1 << 30));
      if (e.limit > 0 && e.consumed >= e.limit) {
        it = entries_.erase(it);
        continue;
      }
      // Stepping from the planned time keeps the series on its grid. Planned 12:00, every 2h, now
      // 17:00: missed is 2 (14:00 and 16:00), consumed grows by 3 and the next run is 18:00.
      e.next_run = planned + (missed + 1) * e.every;
    } else {
      e.next_run = PlanLocked(e, std::max(now, planned));
    }
    ++it;
  }
}

void Scheduler::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    ReapLocked();
    const Time now = clock_->Now();
    FireDueLocked(now);
    observed_ = now;
    idle_cv_.notify_all();

    // The sleep is real time while next_run follows clock_, so it is capped at one second and the
    // clock is read again at least that often.
    std::chrono::nanoseconds wait = std::chrono::seconds(1);
    for (const auto& [id, e] : entries_) {
      if (e.next_run) wait = std::min<std::chrono::nanoseconds>(wait, *e.next_run - now);
    }
    wait = std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0));
    // Taken under the lock that the wait releases, so a change made at any moment after this is
    // seen by the predicate.
    const std::uint64_t generation = generation_;
    cv_.wait_for(lock, st, wait, [&] { return generation_ != generation; });
  }
}

void Scheduler::OnClockChanged() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

std::optional<Time> Scheduler::NextDue() {
  std::lock_guard lock(mu_);
  if (stopped_) return std::nullopt;
  std::optional<Time> due;
  for (const auto& [id, e] : entries_) {
    if (e.next_run && (!due || *e.next_run < *due)) due = e.next_run;
  }
  return due;
}

// Forces a pass of the loop, then waits until no run is going and the loop has worked at the
// current clock time with nothing left due. On a stopped scheduler only the running jobs matter. A
// job must not call this, since its own run keeps running_ above 0.
void Scheduler::WaitIdle() {
  std::unique_lock lock(mu_);
  ++generation_;
  cv_.notify_all();
  idle_cv_.wait(lock, [&] {
    if (running_ > 0) return false;
    if (stopped_) return true;
    if (!observed_ || *observed_ < clock_->Now()) return false;
    for (const auto& [id, e] : entries_) {
      if (e.next_run && *e.next_run <= *observed_) return false;
    }
    return true;
  });
}

}  // namespace sundrel::cron
