/*
 * Runs jobs on detached threads that share one mutex-guarded state with the pool object. TrySubmit
 * claims an idle worker and queues the job, or starts a thread; WorkerLoop runs the job, then
 * waits for another until the expiry or the release. The destructor closes the pool and waits for
 * the worker count to reach zero.
 */
#include "pkg/storage/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vask/errors/error.h"

namespace sundrel::storage {

struct WorkerPool::State {
  std::size_t max_workers;
  std::chrono::nanoseconds expiry;
  FaultHandler on_fault;

  mutable std::mutex mu;
  std::condition_variable wake;     // idle workers: a job or the release
  std::condition_variable drained;  // the destructor: every worker ended
  std::deque<Job> handed;           // jobs claimed for idle workers
  std::size_t running = 0;
  std::size_t idle = 0;  // waiting and not yet claimed
  std::size_t workers = 0;
  bool closed = false;
};

namespace {

void WorkerLoop(const std::shared_ptr<WorkerPool::State>& s, WorkerPool::Job job) {
  for (;;) {
    try {
      job();
    } catch (...) {
      if (s->on_fault) {
        try {
          s->on_fault(std::current_exception());
        } catch (...) {
        }
      }
    }
    // Destroys the job's captures outside the lock and before the worker counts as idle, so their
    // destructors may call the pool.
    job = nullptr;
    std::unique_lock lock(s->mu);
    --s->running;
    ++s->idle;
    s->wake.wait_for(lock, s->expiry, [&] { return !s->handed.empty() || s->closed; });
    // Checked first even after a timeout or the release, so a job that was accepted still runs.
    if (!s->handed.empty()) {
      // The submitter counted this worker out of the idle ones already.
      job = std::move(s->handed.front());
      s->handed.pop_front();
      continue;
    }
    --s->idle;
    --s->workers;
    if (s->workers == 0) s->drained.notify_all();
    return;
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_workers, std::chrono::nanoseconds worker_expiry, FaultHandler on_fault)
    : state_(std::make_shared<State>()) {
  if (max_workers < 1) throw vask::errors::Invalid("worker pool needs at least one worker");
  if (worker_expiry <= std::chrono::nanoseconds::zero()) {
    throw vask::errors::Invalid("worker expiry must be positive");
  }
  state_->max_workers = max_workers;
  state_->expiry = worker_expiry;
  state_->on_fault = std::move(on_fault);
}

WorkerPool::~WorkerPool() {
  Release();
  std::unique_lock lock(state_->mu);
  state_->drained.wait(lock, [&] { return state_->workers == 0; });
}

WorkerPool::Submit WorkerPool::TrySubmit(Job job) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return Submit::kClosed;
  if (state_->running >= state_->max_workers) return Submit::kBusy;
  // A claimed worker leaves the idle count at once, so two quick submissions cannot both count on
  // the same one.
  if (state_->idle > 0) {
    --state_->idle;
    ++state_->running;
    state_->handed.push_back(std::move(job));
    state_->wake.notify_one();
    return Submit::kAccepted;
  }
  std::thread t(WorkerLoop, state_, std::move(job));
  t.detach();
  // The new worker needs the lock held here before it can decrement running, so even a very short
  // job finds the counts raised. A failed thread start throws before either count changes.
  ++state_->running;
  ++state_->workers;
  return Submit::kAccepted;
}

void WorkerPool::Release() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->wake.notify_all();
}

std::size_t WorkerPool::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

}  // namespace sundrel::storage
