#pragma once

// Threads that belong to an owner and end with it. Each task runs on a
// thread of its own with a stop token; Stop (and the destructor) requests
// every task's stop and waits for all of them, so nothing a task touches can
// go before the task does.
//
//   class Manager {
//     ...
//     vask::workers::TaskGroup tasks_;  // last member: joined first
//   };
//   tasks_.Start([this](std::stop_token st) { Loop(st); });
//   tasks_.Start(async_id, work);        // named: Cancel(async_id) stops it
//
// A task may carry a name, unique among the running ones, to be cancelled
// alone; a group made with a cap refuses tasks past it. Finished tasks are
// joined and dropped as new ones start. Starting takes the slot and the name
// and creates the thread in one call: when the thread cannot be created both
// are free again before the error leaves Start. An exception escaping a task
// ends that task only (its text goes to standard error). A task counts as running until what it captured has
// gone.

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vask::workers {

class TaskGroup {
 public:
  using Body = std::function<void(std::stop_token)>;
  // Starts the thread of one task; std::jthread's constructor unless a test
  // hands in another. It may throw (std::system_error when the system has no
  // thread to give).
  using ThreadStarter = std::function<std::jthread(Body body)>;
  static constexpr int kNoCap = INT_MAX;

  explicit TaskGroup(int max_tasks = kNoCap, ThreadStarter starter = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False, running nothing, when the group is full or (named) the name runs
  // already. Rethrows the starter's error with the slot and name released.
  // A task started after Stop sees its stop requested from the outset.
  bool Start(Body body);
  bool Start(const std::string& name, Body body);
  // Asks the named task to stop; false when none runs under the name.
  bool Cancel(const std::string& name);
  // Requests every task's stop and waits until all have returned, those
  // the tasks start meanwhile included.
  void Stop();
  // Stopped once Stop has been called; for waits outside the tasks.
  std::stop_token Token() const { return stop_.get_token(); }
  // Tasks that have not returned yet.
  int Running() const;
  // Waits until no task runs, for at most `limit`; false when some still
  // ran then.
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  struct Task {
    std::string name;  // empty: unnamed
    std::stop_source stop;
    std::jthread thread;
    bool done = false;
  };
  bool StartTask(std::string name, Body body);
  void ReapLocked();
  int RunningLocked() const;

  const int max_tasks_;
  const ThreadStarter starter_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;  // a task returned
  std::stop_source stop_;
  std::vector<std::unique_ptr<Task>> tasks_;
};

// Work of an owner that goes on after the call that started it: with
// `spawn` when the owner was handed one (the work then keeps `owner` alive
// while it runs, and sees the group's stop), else as a task of the owner's
// `group`, which the owner joins when it goes. The group's Start rules hold.
using Spawner = std::function<void(std::function<void()>)>;
void StartOrSpawn(const Spawner& spawn, TaskGroup& group, std::shared_ptr<const void> owner, TaskGroup::Body work);

}  // namespace vask::workers
