/*
 * Hands tasks to a worker pool and tracks each one while it runs. A submission checks the running
 * flag, gets a fresh id and is offered to the pool; once accepted, ExecuteTask on a worker enters
 * the execution in the map, runs the sub-tasks, records the outcome, publishes the event and drops
 * the entry. One mutex guards the map and the executions in it. The submitter sees only a refused
 * submission; how a run went is told by the log and the event.
 */
#include "internal/storage/multiple_task_handler.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/chrono.h>

#include "internal/storage/errors.h"

namespace sundrel::storage {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error Closed() { return Error(Kind::kUnavailable, "multiple task handler is closed"); }

}  // namespace

MultipleTaskHandlerOption WithMaxWorkers(int count) {
  return [count](MultipleTaskHandlerConfig& c) { c.max_workers = count; };
}
MultipleTaskHandlerOption WithMaxQueueTasks(int count) {
  return [count](MultipleTaskHandlerConfig& c) { c.max_queue_tasks = count; };
}
MultipleTaskHandlerOption WithWorkerExpiryDuration(std::chrono::nanoseconds duration) {
  return [duration](MultipleTaskHandlerConfig& c) { c.worker_expiry_duration = duration; };
}

std::string GenerateTaskExecutionID() {
  // One generator per thread, because a Boost generator must not be used by several threads at
  // once.
  thread_local boost::uuids::random_generator generate;
  return "task-execution-" + boost::uuids::to_string(generate());
}

// A worker count below 1 becomes 0 before the cast, since -1 as a size_t would ask for an enormous
// pool. The fault callback holds its own copy of the logger.
MultipleTaskHandler::MultipleTaskHandler(vask::logger::Logger logger, std::shared_ptr<EventBus> bus,
                                         TaskToEventFn task_to_event, GetUnexecutedFn get_unexecuted,
                                         const MultipleTaskHandlerConfig& config)
    : logger_(std::move(logger)),
      bus_(std::move(bus)),
      task_to_event_(std::move(task_to_event)),
      get_unexecuted_(std::move(get_unexecuted)),
      pool_(config.max_workers < 1 ? 0 : static_cast<std::size_t>(config.max_workers), config.worker_expiry_duration,
            [log = logger_](std::exception_ptr fault) {
              try {
                std::rethrow_exception(fault);
              } catch (...) {
                log.Errorf("task execution panic: {}", vask::errors::FromCurrent().what());
              }
            }) {}

MultipleTaskHandler::~MultipleTaskHandler() { running_.store(false); }

// Only sets the flag. It does not reopen a released pool, so after Stop a submission passes the
// flag check and is then refused by the pool.
void MultipleTaskHandler::Start() {
  if (!running_.exchange(true)) logger_.Info("multiple task handler started");
}

// The exchange lets one of several concurrent calls release the pool. A Stop before Start does
// nothing, so the engine can still be started.
void MultipleTaskHandler::Stop() {
  if (running_.exchange(false)) {
    pool_.Release();
    logger_.Info("multiple task handler stopped");
  }
}

std::string MultipleTaskHandler::SubmitTask(const vask::ctx::Context& ctx, Task task) {
  if (!running_.load()) throw Closed();
  std::string id = GenerateTaskExecutionID();
  // Copied now because the task is moved away before the log line needs its name.
  const std::string name = task.name;
  // The closure is const when it runs, but through the pointer it can still move the task out.
  // That leaves the task empty, so the closure is good for one call.
  auto shared_task = std::make_shared<Task>(std::move(task));
  WorkerPool::Submit outcome;
  try {
    outcome = pool_.TrySubmit([this, ctx, id, shared_task] { ExecuteTask(ctx, id, std::move(*shared_task)); });
  } catch (const std::exception& e) {
    throw Error(Kind::kInternal, "failed to submit task", e);
  }
  switch (outcome) {
    case WorkerPool::Submit::kAccepted:
      logger_.Infof("submitted task execution {}: {}", id, name);
      return id;
    case WorkerPool::Submit::kBusy:
      throw Error(Kind::kConflict, "multiple task handler is busy", ErrTaskIsProcessing());
    // Reached when Stop came after the flag check, or when the engine was started again after a
    // Stop.
    case WorkerPool::Submit::kClosed:
      break;
  }
  throw Closed();
}

// Runs on a worker with a `task` of its own, which needs no lock. The execution in the map holds
// copies taken before and after the run, so a reader never meets one being changed.
void MultipleTaskHandler::ExecuteTask(const vask::ctx::Context& ctx, const std::string& id, Task task) {
  auto execution = std::make_shared<TaskExecution>();
  execution->id = id;
  execution->task = task;
  execution->status = TaskExecutionStatus::kRunning;
  execution->start_time = std::chrono::system_clock::now();
  {
    std::lock_guard lock(tasks_mu_);
    tasks_[id] = execution;
  }
  // Drops the entry on every way out, also when an exception leaves the function. It runs last, so
  // an execution stays listed until its event has been published.
  struct Forget {
    MultipleTaskHandler* self;
    const std::string& id;
    ~Forget() {
      std::lock_guard lock(self->tasks_mu_);
      self->tasks_.erase(id);
    }
  } forget{this, id};
  logger_.Infof("starting task execution {}: {}", id, task.name);

  // The steady clock measures the cost, so a change of the system time during the run cannot
  // distort it.
  const auto started = std::chrono::steady_clock::now();
  std::optional<Error> failure;
  // Only an Error counts as a failed task. Any other exception passes through to the pool's fault
  // callback, skipping the outcome and the event.
  try {
    RunTask(ctx, task, *bus_, get_unexecuted_, logger_);
  } catch (const Error& e) {
    failure = e;
  }
  const auto cost = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard lock(tasks_mu_);
    execution->task = task;
    execution->end_time = std::chrono::system_clock::now();
    execution->cost_time = cost;
    execution->status = failure ? TaskExecutionStatus::kFailed : TaskExecutionStatus::kCompleted;
    execution->error = failure;
  }
  const auto cost_ms = std::chrono::duration_cast<std::chrono::milliseconds>(cost);
  if (failure) {
    logger_.Errorf("task execution {} failed after {}: {}", id, cost_ms, failure->what());
  } else {
    logger_.Infof("task execution {} completed successfully in {}", id, cost_ms);
  }
  // Called without the mutex, so that an event handler may call RunningCount or Execution without
  // a deadlock.
  PublishTaskEvent(task, task_to_event_, *bus_, logger_, "task execution");
}

std::size_t MultipleTaskHandler::RunningCount() const {
  std::lock_guard lock(tasks_mu_);
  return tasks_.size();
}

// Returns a copy made under the lock. There is none for an unknown id, a finished task, or an
// accepted one whose worker has not entered it yet.
std::optional<TaskExecution> MultipleTaskHandler::Execution(const std::string& id) const {
  std::lock_guard lock(tasks_mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return *it->second;
}

std::unique_ptr<MultipleTaskHandler> NewMultipleTaskHandler(vask::logger::Logger logger, std::shared_ptr<EventBus> bus,
                                                            TaskToEventFn task_to_event, GetUnexecutedFn get_unexecuted,
                                                            const std::vector<MultipleTaskHandlerOption>& options) {
  MultipleTaskHandlerConfig config;
  // Applied in order: of two options for the same field the later wins.
  for (const auto& option : options) option(config);
  try {
    return std::make_unique<MultipleTaskHandler>(std::move(logger), std::move(bus), std::move(task_to_event),
                                                 std::move(get_unexecuted), config);
  } catch (const std::exception& e) {
    throw Error("failed to create worker pool", e);
  }
}

}  // namespace sundrel::storage
