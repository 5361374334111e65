#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vask/threads/cores.h"

namespace vask::http::server {

// Handler threads, started on demand up to a bound, and a bounded queue of
// tasks waiting for one; a thread idle for the idle time ends.
//
// Waking a sleeping thread costs context switches, and on few cores most
// of the time of a short request; threads beyond the cores only take turns
// on them. So a task wakes a thread only when no awake one will take it
// soon: a thread that finishes a task looks at the queue before it sleeps
// and takes the next task without sleeping, and while as many threads as
// there are cores (twice) have each just begun a task, further tasks wait
// for them. A task that runs longer than kFresh is taken to be waiting
// (for the database, a file, a tool) and counts no more; and the thread
// that slept last, the standby, looks every kStandbyCheck while tasks run,
// and each thread that takes a task wakes another if more wait than that
// allows, so that tasks never wait long behind tasks that all wait.
// The thread woken is the one that slept last (its stack and cache are
// warm); those asleep longest are the ones that end once idle.
// helpers-check: allow the handler threads keep their own wake policy (ARCHITECTURE.md)
class HandlerPool {
 public:
  // A unit of work, owned by the pool until it has run (or is dropped).
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;
  };

  HandlerPool(std::size_t max, std::size_t max_queued, std::chrono::milliseconds idle_timeout)
      : max_(max < 1 ? 1 : max),
        max_queued_(max_queued),
        idle_timeout_(idle_timeout),
        awake_(static_cast<std::size_t>(2 * vask::threads::UsableCores())) {}
  ~HandlerPool() { Join(); }

  // False, with the task dropped, when every thread is busy and the queue
  // is full.
  bool Submit(std::unique_ptr<Task> task);

  // Drops the tasks no thread has taken yet.
  void DropQueued();

  // Runs what is queued, then ends every thread.
  void Join();

 private:
  using Clock = std::chrono::steady_clock;
  // A task running this long is taken to be waiting rather than computing.
  static constexpr auto kFresh = std::chrono::microseconds(250);
  static constexpr auto kStandbyCheck = std::chrono::milliseconds(1);

  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    bool woken = false;     // taken off the sleepers to take a task
    bool checking = false;  // sleeps as the standby, looking every kStandbyCheck
    Clock::time_point began;
    // Its place in running_ while it runs a task; otherwise its node waits
    // in `node`, so that moving it costs no allocation.
    std::list<Worker*> node;
    std::list<Worker*>::iterator running;
  };

  // Threads that will look at the queue without being woken: those woken
  // or started and not yet there, and those that just finished a task.
  std::size_t Coming() const { return waking_ + finishing_.load(std::memory_order_relaxed); }

  // Under the lock, with the queue just grown or just taken from: when
  // more tasks wait than threads will come for, and they may not be left to
  // the running ones, the thread to wake (the one that slept last; null
  // when none sleeps, a thread being started instead while below the
  // bound). Called again by each thread that takes a task, so that tasks
  // that were left to running ones that then all wait are not left behind
  // a single standby.
  std::shared_ptr<Worker> WakeIfNeeded();

  // Whether the queued tasks may wait for the threads now running tasks
  // begun a moment ago, rather than wake another: only while the standby
  // looks, so that they are taken even if those tasks all wait.
  bool LeaveToRunning(std::size_t coming) const;

  void Loop(const std::shared_ptr<Worker>& me);

  const std::size_t max_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds idle_timeout_;
  // Threads with tasks begun a moment ago enough to keep the cores busy.
  const std::size_t awake_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Task>> tasks_;
  std::map<Worker*, std::shared_ptr<Worker>> threads_;
  // Threads waiting for a task, the one that slept last at the back.
  std::vector<std::shared_ptr<Worker>> sleepers_;
  // Threads running a task, in the order the tasks began.
  std::list<Worker*> running_;
  std::vector<std::thread> ended_;
  std::size_t waking_ = 0;
  std::atomic<std::size_t> finishing_{0};
  bool stopping_ = false;
};

}  // namespace vask::http::server
