#pragma once

// The concurrent task engine: every task runs on its own worker of a
// bounded pool, up to MaxWorkers at once. A submission never waits; with
// every worker busy it is refused with an error wrapping
// ErrTaskIsProcessing.
//
//   auto engine = NewMultipleTaskHandler(logger, bus, to_event, unexecuted,
//                                        {WithMaxWorkers(100), WithWorkerExpiryDuration(5min)});
//   engine->Start();
//   std::string id = engine->SubmitTask(service_ctx, std::move(task));   // "task-execution-<uuid>"
//   engine->Stop();   // for good: later submissions fail, also after Start

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/task.h"
#include "internal/storage/worker_pool.h"

namespace sundrel::storage {

enum class TaskExecutionStatus : int { kRunning = 1, kCompleted = 2, kFailed = 3 };

// One run of a task on the concurrent engine.
struct TaskExecution {
  std::string id;
  Task task;
  TaskExecutionStatus status = TaskExecutionStatus::kRunning;
  Time start_time{};
  Time end_time{};
  std::chrono::nanoseconds cost_time{};
  std::optional<vask::errors::Error> error;
  std::vector<std::any> results;  // left empty: the results are in the task's metadata
};

struct MultipleTaskHandlerConfig {
  int max_workers = 100;
  int max_queue_tasks = 10;  // no effect while submissions never wait
  std::chrono::nanoseconds worker_expiry_duration = std::chrono::minutes(5);
  bool nonblocking = true;
};

using MultipleTaskHandlerOption = std::function<void(MultipleTaskHandlerConfig&)>;
MultipleTaskHandlerOption WithMaxWorkers(int count);
MultipleTaskHandlerOption WithMaxQueueTasks(int count);
MultipleTaskHandlerOption WithWorkerExpiryDuration(std::chrono::nanoseconds duration);

// "task-execution-" and a fresh random UUID in its 36-character form.
std::string GenerateTaskExecutionID();

class MultipleTaskHandler {
 public:
  // Use NewMultipleTaskHandler.
  MultipleTaskHandler(vask::logger::Logger logger, std::shared_ptr<EventBus> bus, TaskToEventFn task_to_event,
                      GetUnexecutedFn get_unexecuted, const MultipleTaskHandlerConfig& config);
  // Stops and waits until every running task has ended.
  ~MultipleTaskHandler();
  MultipleTaskHandler(const MultipleTaskHandler&) = delete;
  MultipleTaskHandler& operator=(const MultipleTaskHandler&) = delete;

  void Start();
  void Stop();
  // Hands the task to a worker and returns its execution id. Throws
  // "multiple task handler is closed" when not started or stopped, and
  // "multiple task handler is busy: task is processing" when every worker
  // is busy. `ctx` is the context the sub-tasks get.
  std::string SubmitTask(const vask::ctx::Context& ctx, Task task);

  // The executions running now.
  std::size_t RunningCount() const;
  std::optional<TaskExecution> Execution(const std::string& id) const;

 private:
  void ExecuteTask(const vask::ctx::Context& ctx, const std::string& id, Task task);

  vask::logger::Logger logger_;
  std::shared_ptr<EventBus> bus_;
  mutable std::mutex tasks_mu_;
  std::map<std::string, std::shared_ptr<TaskExecution>> tasks_;
  std::atomic<bool> running_{false};
  TaskToEventFn task_to_event_;
  GetUnexecutedFn get_unexecuted_;
  // Last, so that it is destroyed first: its destructor waits for the
  // running tasks while the members they use are still alive.
  WorkerPool pool_;
};

// Throws "failed to create worker pool: <cause>" when the options make no
// usable pool.
std::unique_ptr<MultipleTaskHandler> NewMultipleTaskHandler(vask::logger::Logger logger, std::shared_ptr<EventBus> bus,
                                                            TaskToEventFn task_to_event, GetUnexecutedFn get_unexecuted,
                                                            const std::vector<MultipleTaskHandlerOption>& options = {});

}  // namespace sundrel::storage
