#pragma once

// A bounded pool of reusable worker threads. Submitting never waits: with
// every worker busy the job is refused. A worker idle for longer than the
// expiry ends; a new one starts when needed. An exception escaping a job is
// handed to the fault handler and ends only that job.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace sundrel::storage {

class WorkerPool {
 public:
  enum class Submit { kAccepted, kBusy, kClosed };
  using Job = std::function<void()>;
  using FaultHandler = std::function<void(std::exception_ptr)>;

  // Throws vask::errors::Error (kind invalid) for a size below 1 or an
  // expiry that is not positive.
  WorkerPool(std::size_t max_workers, std::chrono::nanoseconds worker_expiry, FaultHandler on_fault);
  // Releases the pool and waits until every job has ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Submit TrySubmit(Job job);
  // Refuses all later submissions and lets idle workers end; running jobs
  // finish on their own. Does not wait.
  void Release();
  // Jobs running now.
  std::size_t Running() const;
  // Worker threads alive now, running or idle.
  std::size_t Workers() const;

  // Shared with the worker threads.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sundrel::storage
