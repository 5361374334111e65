#pragma once

// The busy state of the subvolume cleaner: how much of a recent window the
// deletion tasks ran, evaluated on a ticker.
//
//   BusyStateController ctrl(log, {.check_interval = 10s, .max_window = 60s, .busy_threshold = 0.5});
//   ctrl.SetCallback([](bool busy) { ... });   // called on its own task, in order
//   ctrl.Start();                               // the ticker
//   ctrl.Report({now, TaskStatus::kStart});     // from the running task
//   ctrl.IsBusy();
//   ctrl.Stop();                                // ticker and callback task end

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vask/logger/logger.h"

namespace sundrel::subvol {

using TimePoint = std::chrono::system_clock::time_point;
// The cleaner's time source; tests inject one.
using NowFn = std::function<TimePoint()>;

enum class TaskStatus { kStart, kEnd };

struct TaskEvent {
  TimePoint time;
  TaskStatus status = TaskStatus::kStart;
};

struct TaskExecution {
  TimePoint start;
  TimePoint end;
};

// What a running deletion tells about itself.
class TaskReporter {
 public:
  virtual ~TaskReporter() = default;
  virtual void Report(const TaskEvent& event) = 0;
};

struct BusyOptions {
  std::chrono::nanoseconds check_interval{std::chrono::seconds(10)};
  std::chrono::nanoseconds max_window{0};
  double busy_threshold = 0;
  NowFn now;  // null: the system clock
};

class BusyStateController final : public TaskReporter {
 public:
  BusyStateController(vask::logger::Logger logger, BusyOptions options);
  ~BusyStateController() override;  // Stop
  BusyStateController(const BusyStateController&) = delete;
  BusyStateController& operator=(const BusyStateController&) = delete;

  // Called with each new busy value on the controller's callback task, one
  // change after the other in the order they were found.
  void SetCallback(std::function<void(bool busy)> callback);
  // Tracks one running task: a start makes it current (the latest start
  // wins), an end closes the current one into the window.
  void Report(const TaskEvent& event) override;
  bool IsBusy() const;
  // One evaluation of the window at the current time (the ticker's step).
  void Evaluate();
  // Evaluates every check interval until Stop. Once.
  void Start();
  // Ends the ticker and the callback task (a callback running finishes).
  // Idempotent.
  void Stop();

  // The executions kept in the window (their starts clipped), for tests.
  std::vector<TaskExecution> FinishedForTesting() const;

 private:
  TimePoint Now() const { return options_.now ? options_.now() : std::chrono::system_clock::now(); }
  void Tick(std::stop_token stop);
  void Deliver(std::stop_token stop);

  vask::logger::Logger logger_;
  const BusyOptions options_;

  mutable std::mutex mu_;
  std::optional<TaskEvent> current_task_;
  std::vector<TaskExecution> finished_tasks_;
  bool busy_ = false;
  std::function<void(bool)> callback_;

  // The busy changes not yet handed to the callback.
  std::mutex pending_mu_;
  std::condition_variable_any pending_cv_;
  std::deque<bool> pending_;

  std::mutex lifecycle_mu_;
  bool started_ = false;
  std::jthread ticker_;
  std::jthread deliverer_;
};

}  // namespace sundrel::subvol
