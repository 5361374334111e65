#include "internal/storage/task_handler.h"

#include "internal/storage/errors.h"

namespace sundrel::storage {

TaskHandler::TaskHandler(vask::logger::Logger logger, std::shared_ptr<EventBus> bus, TaskToEventFn task_to_event,
                         GetUnexecutedFn get_unexecuted)
    : logger_(std::move(logger)),
      bus_(std::move(bus)),
      task_to_event_(std::move(task_to_event)),
      get_unexecuted_(std::move(get_unexecuted)) {}

TaskHandler::~TaskHandler() {
  std::thread runner;
  {
    // The runner needs the lock once more, to clear busy: join outside it.
    std::lock_guard lock(mu_);
    runner = std::move(runner_);
  }
  if (runner.joinable()) runner.join();
}

bool TaskHandler::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void TaskHandler::AddTask(const vask::ctx::Context& ctx, Task task, std::shared_ptr<TaskHold> hold) {
  std::lock_guard lock(mu_);
  if (busy_) throw ErrTaskIsProcessing();
  busy_ = true;
  // The previous runner has cleared busy, its last step: joining is immediate.
  if (runner_.joinable()) runner_.join();
  try {
    runner_ = std::thread(&TaskHandler::RunOne, this, ctx, std::move(task), std::move(hold));
  } catch (...) {
    busy_ = false;
    throw vask::errors::Wrapf(vask::errors::FromCurrent(), "start task run");
  }
}

void TaskHandler::RunOne(vask::ctx::Context ctx, Task task, std::shared_ptr<TaskHold> hold) {
  try {
    std::optional<vask::errors::Error> failure;
    try {
      RunTask(ctx, task, *bus_, get_unexecuted_, logger_);
    } catch (const vask::errors::Error& e) {
      failure = e;
    }
    PublishEvent(task);
    if (failure) {
      logger_.Errorf("task {} failed: {}", task.name, failure->what());
    } else {
      logger_.Infof("task {} finished", task.name);
    }
  } catch (...) {
    // A fault in a sub-task or a subscriber ends this task only.
    logger_.Errorf("task {} panic: {}", task.name, vask::errors::FromCurrent().what());
  }
  hold.reset();
  std::lock_guard lock(mu_);
  busy_ = false;
}

void TaskHandler::PublishEvent(const Task& task) {
  PublishTaskEvent(task, task_to_event_, *bus_, logger_, "task");
}

}  // namespace sundrel::storage
