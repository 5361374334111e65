/*
 * Shared helpers for the queue and manager tests: tasks built from a function, plus tools to steer
 * and observe them across threads. A typical test lets a task open one Gate and wait on another,
 * has it write to a Journal, and polls with Eventually until the expected state appears. Gate and
 * Journal lock internally, so tasks and the test may use them at the same time.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/taskqueue/task.h"

namespace sundrel::taskqueue::testing {

// A one-way latch with a bounded wait, so a broken test fails instead of hanging.
class Gate {
 public:
  void Open() {
    {
      // The flag must change under the mutex; otherwise a waiter could test it, miss the
      // notification and sleep until its timeout.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cond_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // Returns at once if the gate is already open, and false on timeout, so callers must check the
    // result where the order matters.
    return cond_.wait_for(lock, timeout, [this] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  bool open_ = false;
};

// A task that runs a function; the result hand-over is not used by the manager.
class FuncTask : public Task {
 public:
  FuncTask(std::string name, std::function<void()> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Name() const override { return name_; }
  std::shared_ptr<::sundrel::taskqueue::Result> Result() override { return NewResult({}, nullptr); }
  void Run() override {
    // A task without a function does nothing, which suits tests that need only its name.
    if (fn_) fn_();
  }

 private:
  std::string name_;
  std::function<void()> fn_;
};

// Implements the priority interface itself instead of being wrapped, so the priority queue takes
// it as it is.
class FuncPriorityTask final : public PriorityTask {
 public:
  FuncPriorityTask(std::string name, std::int64_t priority, std::function<void()> fn)
      : inner_(std::move(name), std::move(fn)), priority_(priority) {}
  std::string Name() const override { return inner_.Name(); }
  std::int64_t Priority() const override { return priority_; }
  std::shared_ptr<::sundrel::taskqueue::Result> Result() override { return inner_.Result(); }
  void Run() override { inner_.Run(); }

 private:
  FuncTask inner_;
  std::int64_t priority_;
};

inline std::shared_ptr<Task> MakeTask(std::string name, std::function<void()> fn = {}) {
  return std::make_shared<FuncTask>(std::move(name), std::move(fn));
}

// Records the order in which tasks ran.
class Journal {
 public:
  void Add(const std::string& s) {
    std::lock_guard lock(mu_);
    entries_.push_back(s);
  }
  // Returns a copy, as a reference would be read outside the lock while tasks still add.
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Polls until pred holds or the timeout passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The steady clock is not affected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline, in case the condition came true during the final sleep. The
  // predicate may run many times, so it should tolerate repetition.
  return pred();
}

}  // namespace sundrel::taskqueue::testing
