/*
 * Matches replies, failures and time-outs to waiting requests, giving a request the first outcome
 * that removes its entry from the table. Register stores an entry and starts a timer; a resolve or
 * reject takes the entry out and cancels the timer, while a timer that fires first removes it and
 * rejects. User callbacks are posted to worker threads, so they run outside the table lock and off
 * the timer thread. The locked table passes its mutex to the plain table as the guard that expiry
 * takes, and the sharded manager picks a table by hashing the id.
 */
#include "vask/requestmanager/requestmanager.h"

#include <condition_variable>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vask/workers/worker_pool.h"

namespace vask::requestmanager {

errors::Error RequestTimeout() {
  return errors::Error(errors::Kind::kTimeout, std::string(kRequestTimeout), std::string(kRequestTimeout));
}

// ---- Scheduler ----

struct Scheduler::Impl {
  std::mutex mu;
  std::condition_variable timer_cv;
  std::condition_variable fired_cv;
  bool stopping = false;

  TimerID next_id = 0;
  // Ordered by due time, then by id, so the first entry is the next to fire and two timers due at
  // the same instant stay distinct.
  std::map<std::pair<Clock::time_point, TimerID>, std::function<void()>> timers;
  // Maps an id to its due time, from which Cancel rebuilds the key in timers. Both maps must
  // change together under mu.
  std::map<TimerID, Clock::time_point> index;
  // The timer whose function is executing, or 0 for none; ids start at 1, so 0 is free for this.
  TimerID running = 0;
  std::thread timer_thread;

  // No bound and no queue: a worker starts whenever none is idle.
  vask::workers::WorkerPool workers{{.max_workers = std::numeric_limits<std::size_t>::max()}};

  void TimerLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      auto first = timers.begin();
      // A copy: the node may be erased while this thread waits.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        // Loops again after waking instead of firing: an earlier timer may have been added, this
        // one cancelled, or the wake-up spurious.
        timer_cv.wait_until(lock, when);
        continue;
      }
      const TimerID id = first->first.second;
      auto fn = std::move(first->second);
      timers.erase(first);
      index.erase(id);
      // Set before the lock is released, so CancelAndWait cannot find the timer gone from the
      // index yet not marked as running.
      running = id;
      // The function runs unlocked, so it can take a table's guard while a holder of that guard
      // calls After or Cancel.
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A timer function reports through its own callbacks.
      }
      lock.lock();
      running = 0;
      fired_cv.notify_all();
    }
  }
};

Scheduler::Scheduler() : impl_(std::make_unique<Impl>()) {
  impl_->timer_thread = std::thread([impl = impl_.get()] { impl->TimerLoop(); });
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->timers.clear();
    impl_->index.clear();
  }
  impl_->timer_cv.notify_all();
  // Joined while impl_ is still whole, so a function that is firing can finish and post to the
  // workers.
  impl_->timer_thread.join();
  // The workers finish the callbacks already posted before they end (the
  // pool's own destructor waits for them).
}

Scheduler::TimerID Scheduler::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (delay < std::chrono::milliseconds::zero()) delay = std::chrono::milliseconds::zero();
  std::lock_guard lock(impl_->mu);
  const TimerID id = ++impl_->next_id;
  const auto when = Clock::now() + delay;
  impl_->timers.emplace(std::make_pair(when, id), std::move(fn));
  impl_->index.emplace(id, when);
  // The new timer may be due before the one the thread sleeps for, so the thread must work out its
  // wait again.
  impl_->timer_cv.notify_all();
  return id;
}

bool Scheduler::Cancel(TimerID id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->index.find(id);
  if (it == impl_->index.end()) return false;
  impl_->timers.erase({it->second, id});
  impl_->index.erase(it);
  return true;
}

void Scheduler::CancelAndWait(TimerID id) {
  std::unique_lock lock(impl_->mu);
  auto it = impl_->index.find(id);
  if (it != impl_->index.end()) {
    impl_->timers.erase({it->second, id});
    impl_->index.erase(it);
    return;
  }
  // Returns at once for a timer that has already finished or an unknown id, since running then
  // holds a different value.
  impl_->fired_cv.wait(lock, [&] { return impl_->running != id; });
}

void Scheduler::Post(std::function<void()> fn) {
  // A callback's failure is its own (the pool has no fault handler) and the
  // worker stays; once the scheduler is going, a callback is dropped.
  impl_->workers.TrySubmit(std::move(fn));
}

// ---- RequestManager ----

RequestManager::RequestManager(std::shared_ptr<Scheduler> scheduler, std::mutex* guard)
    : scheduler_(scheduler ? std::move(scheduler) : std::make_shared<Scheduler>()), guard_(guard) {}

RequestManager::~RequestManager() {
  // Timers still pending must not fire into a destroyed table.
  std::vector<Scheduler::TimerID> timers;
  {
    std::unique_lock<std::mutex> lock;
    if (guard_ != nullptr) lock = std::unique_lock(*guard_);
    for (const auto& [id, entry] : pending_requests_) timers.push_back(entry.timer);
    pending_requests_.clear();
  }
  // Done after the guard is released: a firing Expire needs the guard, so waiting while holding it
  // would deadlock.
  for (auto timer : timers) scheduler_->CancelAndWait(timer);
}

// Removing the entry is what decides the outcome: whoever takes it delivers, and later callers
// find nothing and return.
bool RequestManager::Take(const RequestID& id, Entry& out) {
  auto it = pending_requests_.find(id);
  if (it == pending_requests_.end()) return false;
  out = std::move(it->second);
  pending_requests_.erase(it);
  // A timer already firing finds the entry gone and does nothing.
  scheduler_->Cancel(out.timer);
  return true;
}

void RequestManager::Expire(const RequestID& id, std::uint64_t seq) {
  std::unique_lock<std::mutex> lock;
  if (guard_ != nullptr) lock = std::unique_lock(*guard_);
  auto it = pending_requests_.find(id);
  // The sequence number tells registrations of one id apart. If id "a" is registered as 1 and
  // again as 2, a late timer for 1 sees 2 and leaves the new request alone.
  if (it == pending_requests_.end() || it->second.seq != seq) return;
  auto reject = std::move(it->second.callback.reject);
  pending_requests_.erase(it);
  if (lock.owns_lock()) lock.unlock();
  // Posted rather than called here, so a slow callback does not hold up the other timers.
  if (reject) scheduler_->Post([reject = std::move(reject)] { reject(RequestTimeout()); });
}

void RequestManager::InvokeReject(const RequestID& id, const errors::Error& error) {
  Entry entry;
  if (!Take(id, entry)) return;
  if (entry.callback.reject) {
    scheduler_->Post([reject = std::move(entry.callback.reject), error] { reject(error); });
  }
}

void RequestManager::InvokeResolve(const RequestID& id, std::vector<std::any> values) {
  Entry entry;
  if (!Take(id, entry)) return;
  if (entry.callback.resolve) {
    scheduler_->Post([resolve = std::move(entry.callback.resolve), values = std::move(values)]() mutable {
      resolve(std::move(values));
    });
  }
}

void RequestManager::Register(const RequestID& id, Callback callback) {
  auto previous = pending_requests_.find(id);
  if (previous != pending_requests_.end()) {
    // Cancel fails if the old timer is already firing; the new sequence number then makes its
    // Expire do nothing.
    scheduler_->Cancel(previous->second.timer);
    pending_requests_.erase(previous);
  }
  Entry entry;
  entry.seq = ++next_seq_;
  const auto timeout = callback.timeout;
  entry.callback = std::move(callback);
  // The timer function takes the guard, which the caller holds now, so it
  // cannot run before the entry is stored.
  entry.timer = scheduler_->After(timeout, [this, id, seq = entry.seq] { Expire(id, seq); });
  pending_requests_.emplace(id, std::move(entry));
}

void RequestManager::UnRegister(const RequestID& id) {
  // The entry is dropped on return with its callbacks uncalled.
  Entry entry;
  Take(id, entry);
}

// ---- LockRequestManager ----

LockRequestManager::LockRequestManager(std::shared_ptr<Scheduler> scheduler)
    : delegate_(std::move(scheduler), &mutex_) {}

void LockRequestManager::InvokeReject(const RequestID& id, const errors::Error& error) {
  // This is the mutex given to the delegate as its guard, so table changes and expiry exclude each
  // other. Callbacks only get posted under it, so they may call this manager again from their
  // worker.
  std::lock_guard lock(mutex_);
  delegate_.InvokeReject(id, error);
}

void LockRequestManager::InvokeResolve(const RequestID& id, std::vector<std::any> values) {
  std::lock_guard lock(mutex_);
  delegate_.InvokeResolve(id, std::move(values));
}

void LockRequestManager::Register(const RequestID& id, Callback callback) {
  std::lock_guard lock(mutex_);
  delegate_.Register(id, std::move(callback));
}

void LockRequestManager::UnRegister(const RequestID& id) {
  std::lock_guard lock(mutex_);
  delegate_.UnRegister(id);
}

std::size_t LockRequestManager::Pending() const {
  std::lock_guard lock(mutex_);
  return delegate_.Pending();
}

// ---- ConcurrentRequestManager ----

namespace {

// A power of two has a single bit set: 8 & 7 is 0, but 6 & 5 is 4. Zero is refused separately, as
// the bit test alone would accept it.
bool IsPowerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::vector<std::unique_ptr<Manager>> LockedShards(std::size_t concurrency) {
  // Checked before the scheduler is made, so a bad count starts no thread and allocates no shards.
  if (!IsPowerOfTwo(concurrency)) {
    throw errors::Error(errors::Kind::kInvalid,
                        fmt::format("request manager concurrency {} is not a power of two", concurrency));
  }
  // Shared by the shards, so one timer thread serves them all.
  auto scheduler = std::make_shared<Scheduler>();
  std::vector<std::unique_ptr<Manager>> managers;
  managers.reserve(concurrency);
  for (std::size_t i = 0; i < concurrency; ++i) managers.push_back(std::make_unique<LockRequestManager>(scheduler));
  return managers;
}

}  // namespace

ConcurrentRequestManager::ConcurrentRequestManager(std::size_t concurrency)
    : ConcurrentRequestManager(LockedShards(concurrency)) {}

ConcurrentRequestManager::ConcurrentRequestManager(std::vector<std::unique_ptr<Manager>> managers)
    : concurrency_(managers.size()), managers_(std::move(managers)) {
  // ShardOf masks the hash with the count minus one. With 6 shards the mask would be 5, reaching
  // only shards 0, 1, 4 and 5.
  if (!IsPowerOfTwo(concurrency_)) {
    throw errors::Error(errors::Kind::kInvalid,
                        fmt::format("request manager concurrency {} is not a power of two", concurrency_));
  }
  for (const auto& m : managers_) {
    // Shard dereferences its pointer unchecked, so a null one is refused here.
    if (!m) throw errors::Error(errors::Kind::kInvalid, "request manager shard is null");
  }
}

std::uint32_t ConcurrentRequestManager::Hash(std::string_view id) {
  std::uint32_t hash = 2166136261u;
  // Read as unsigned char, so bytes from 0x80 up are not sign-extended into the upper bits. The
  // multiplication wraps modulo 2^32, which is well defined for unsigned values.
  for (unsigned char c : id) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

void ConcurrentRequestManager::InvokeReject(const RequestID& id, const errors::Error& error) {
  // The hash depends only on the id's bytes, so a reply reaches the same shard that registered the
  // request.
  Shard(id).InvokeReject(id, error);
}

void ConcurrentRequestManager::InvokeResolve(const RequestID& id, std::vector<std::any> values) {
  Shard(id).InvokeResolve(id, std::move(values));
}

void ConcurrentRequestManager::Register(const RequestID& id, Callback callback) {
  Shard(id).Register(id, std::move(callback));
}

void ConcurrentRequestManager::UnRegister(const RequestID& id) { Shard(id).UnRegister(id); }

}  // namespace vask::requestmanager
