/*
 * Runs jobs on threads that outlive a single job. A submission goes under mu_ to an idle worker
 * through handed_, to a new thread, or to queued_ when all are busy; a worker runs its job without
 * the lock, then draws from queued_ before it counts itself idle. Whenever mu_ is free, running_ +
 * idle_ equals alive_, so a change to one counter needs its counterpart in the same locked
 * section.
 */
#include "vask/workers/worker_pool.h"

#include "vask/errors/error.h"

namespace vask::workers {

namespace {

thread_local std::size_t current_worker = 0;

WorkerPool::Options Checked(WorkerPool::Options options) {
  if (options.max_workers < 1) throw vask::errors::Invalid("worker pool needs at least one worker");
  if (options.idle_expiry <= std::chrono::nanoseconds::zero()) {
    throw vask::errors::Invalid("worker expiry must be positive");
  }
  return options;
}

}  // namespace

WorkerPool::WorkerPool(Options options) : options_(Checked(std::move(options))) {}

WorkerPool::WorkerPool(std::size_t max_workers, std::chrono::nanoseconds idle_expiry, FaultHandler on_fault)
    : WorkerPool(Options{.max_workers = max_workers, .idle_expiry = idle_expiry, .on_fault = std::move(on_fault)}) {}

WorkerPool::~WorkerPool() {
  // Idle workers watch closed_, not their stop token, so without this one under kNoExpiry would
  // never end.
  Release();
  workers_.Stop();
}

std::size_t WorkerPool::CurrentWorker() { return current_worker; }

void WorkerPool::Work(std::size_t index, Job job) {
  current_worker = index;
  for (;;) {
    try {
      job();
    } catch (...) {
      if (options_.on_fault) {
        try {
          options_.on_fault(std::current_exception());
        } catch (...) {
        }
      }
    }
    // Frees the job's captures before mu_ is taken and running_ drops, so their destructors may
    // call the pool.
    job = nullptr;
    std::unique_lock lock(mu_);
    if (!queued_.empty()) {
      job = std::move(queued_.front());
      queued_.pop_front();
      continue;
    }
    --running_;
    ++idle_;
    const auto ready = [&] { return !handed_.empty() || closed_; };
    // kNoExpiry is the largest nanoseconds value; wait_for would overflow adding it to the current
    // time.
    if (options_.idle_expiry == kNoExpiry) {
      wake_.wait(lock, ready);
    } else {
      wake_.wait_for(lock, options_.idle_expiry, ready);
    }
    if (!handed_.empty()) {
      // The submitter counted this worker out of the idle ones already.
      job = std::move(handed_.front());
      handed_.pop_front();
      continue;
    }
    --idle_;
    --alive_;
    numbers_[index] = false;
    return;
  }
}

void WorkerPool::StartWorkerLocked(Job job) {
  // Takes the lowest free number: with 0 and 2 in use, 1.
  std::size_t index = 0;
  while (index < numbers_.size() && numbers_[index]) ++index;
  if (index == numbers_.size()) numbers_.push_back(false);
  // The group has no cap: it refuses nothing, and throws when no thread can
  // be made, with nothing counted yet.
  workers_.Start([this, index, job = std::move(job)](std::stop_token) mutable { Work(index, std::move(job)); });
  numbers_[index] = true;
  ++alive_;
  ++running_;
}

WorkerPool::Submit WorkerPool::TrySubmit(Job job) {
  std::lock_guard lock(mu_);
  if (closed_) return Submit::kClosed;
  if (idle_ > 0) {
    // Claims the worker before it wakes: with idle_ at 1, a second submission sees 0 and goes
    // elsewhere.
    --idle_;
    ++running_;
    handed_.push_back(std::move(job));
    wake_.notify_one();
    return Submit::kAccepted;
  }
  if (alive_ < options_.max_workers) {
    StartWorkerLocked(std::move(job));
    return Submit::kAccepted;
  }
  if (queued_.size() < options_.max_queued) {
    queued_.push_back(std::move(job));
    return Submit::kAccepted;
  }
  return Submit::kBusy;
}

void WorkerPool::Release() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_.notify_all();
}

void WorkerPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queued_.clear();
    // Jobs handed to workers that have not taken them yet are dropped too.
    running_ -= handed_.size();
    // Workers that wake to an empty handed_ subtract themselves from idle_, so the claims go back
    // first.
    idle_ += handed_.size();
    handed_.clear();
    wake_.notify_all();
  }
  workers_.Stop();
}

std::size_t WorkerPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace vask::workers
