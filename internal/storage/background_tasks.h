#pragma once

// The background work a storage service starts: each task runs on a thread of
// its own, a task's error is logged, and Wait returns once every task has
// ended, so that a disconnect leaves nothing running behind it.
//
//   tasks_.Go(logger_, [this] { Poll(); });
//   ...
//   tasks_.Wait();

#include <condition_variable>
#include <functional>
#include <mutex>

#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::storage {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  // Waits for the running tasks: none outlives the list it counts in.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Counts as a running task for as long as it lives, for work that runs on
  // a thread someone else started.
  class Hold {
   public:
    explicit Hold(BackgroundTasks& tasks) : tasks_(tasks) { tasks_.Enter(); }
    ~Hold() { tasks_.Leave(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BackgroundTasks& tasks_;
  };

  // Runs fn on a new thread; an exception it throws is logged as
  // "background task err: ...".
  void Go(const vask::logger::Logger& logger, std::function<void()> fn);
  // Returns once no task is running.
  void Wait();
  int Running() const;

 private:
  void Enter();
  void Leave();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int holds_ = 0;
  vask::workers::TaskGroup threads_;
};

}  // namespace sundrel::storage
