#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace sundrel::taskqueue {

// The outcome a task hands to whoever waits for it. The manager never reads
// it: tasks publish results through their own hand-over.
class Result {
 public:
  virtual ~Result() = default;
  virtual const std::any& Body() const = 0;
  // The failure of the work, or null.
  virtual std::exception_ptr Error() const = 0;
};

std::shared_ptr<Result> NewResult(std::any body, std::exception_ptr err);

// A named unit of background work. The name is the key of the manager's
// register: two tasks of one name never wait or run at the same time.
class Task {
 public:
  virtual ~Task() = default;
  virtual std::string Name() const = 0;
  virtual std::shared_ptr<::sundrel::taskqueue::Result> Result() = 0;
  // Does the work; throws on failure.
  virtual void Run() = 0;
};

// A task for the priority queue: a larger priority runs earlier.
class PriorityTask : public Task {
 public:
  virtual std::int64_t Priority() const = 0;
};

// Gives any task a priority; name, result and work are the wrapped task's.
class TaskWithPriority final : public PriorityTask {
 public:
  TaskWithPriority(std::shared_ptr<Task> task, std::int64_t priority)
      : task_(std::move(task)), priority_(priority) {}

  std::string Name() const override { return task_->Name(); }
  std::int64_t Priority() const override { return priority_; }
  std::shared_ptr<::sundrel::taskqueue::Result> Result() override { return task_->Result(); }
  void Run() override { task_->Run(); }

 private:
  std::shared_ptr<Task> task_;
  std::int64_t priority_;
};

std::shared_ptr<PriorityTask> NewTaskWithPriority(std::shared_ptr<Task> task, std::int64_t priority);

}  // namespace sundrel::taskqueue
