#pragma once

// A bounded pool of reusable worker threads. Submitting never waits: it says
// whether the job was taken, refused for want of room, or refused because
// the pool is closed. Workers start as jobs come, up to `max_workers`; with
// an idle expiry a worker idle for longer ends and a new one starts when
// needed, without one a worker stays until the pool closes. With every
// worker busy up to `max_queued` jobs wait for one (none by default). An
// exception escaping a job goes to the fault handler and ends only that job.
//
//   vask::workers::WorkerPool pool({.max_workers = 4, .max_queued = 8});
//   if (pool.TrySubmit([&] { Work(pool.StopToken()); }) != WorkerPool::Submit::kAccepted) ...
//
// Close refuses later jobs, drops the waiting ones, requests the stop token
// and waits for every worker; Release only refuses later jobs and lets the
// workers end once the accepted ones are done; the destructor releases,
// requests the stop token and waits until the accepted jobs have ended.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "vask/workers/task_group.h"

namespace vask::workers {

class WorkerPool {
 public:
  enum class Submit { kAccepted, kBusy, kClosed };
  using Job = std::function<void()>;
  using FaultHandler = std::function<void(std::exception_ptr)>;
  static constexpr std::chrono::nanoseconds kNoExpiry = std::chrono::nanoseconds::max();

  struct Options {
    std::size_t max_workers = 1;
    // How long a worker waits idle before it ends.
    std::chrono::nanoseconds idle_expiry = kNoExpiry;
    // Jobs that may wait while every worker is busy.
    std::size_t max_queued = 0;
    FaultHandler on_fault;
  };

  // Throws vask::errors::Error (kind invalid) for no workers or an expiry
  // that is not positive.
  explicit WorkerPool(Options options);
  // Workers that expire, and no queue.
  WorkerPool(std::size_t max_workers, std::chrono::nanoseconds idle_expiry, FaultHandler on_fault);
  // Releases the pool, requests the stop token and waits until every
  // accepted job has ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Submit TrySubmit(Job job);
  // Refuses all later submissions; idle workers end, accepted jobs finish on
  // their own. Does not wait.
  void Release();
  // Refuses later submissions, drops waiting jobs, requests the stop token
  // and waits until every worker has ended.
  void Close();
  // Requested by Close: for jobs that can end early.
  std::stop_token StopToken() const { return workers_.Token(); }
  // Jobs running or handed to a worker now.
  std::size_t Running() const;
  // Worker threads alive now, running or idle.
  std::size_t Workers() const;
  // Inside a job: the number of the worker running it, from 0 up to
  // max_workers - 1 (a number is reused once its worker has ended).
  static std::size_t CurrentWorker();

 private:
  void Work(std::size_t index, Job job);
  void StartWorkerLocked(Job job);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // idle workers: a handed job or the close
  std::deque<Job> handed_;        // jobs claimed for idle workers
  std::deque<Job> queued_;        // jobs waiting for a busy worker
  std::vector<bool> numbers_;     // worker numbers in use
  std::size_t running_ = 0;
  std::size_t idle_ = 0;  // waiting and not yet claimed
  std::size_t alive_ = 0;
  bool closed_ = false;
  // Last: its threads are joined before the state they use goes.
  TaskGroup workers_;
};

}  // namespace vask::workers
