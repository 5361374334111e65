#pragma once

// The serial task engine: one task runs at a time, on a background thread,
// and nothing is accepted while it runs.
//
//   TaskHandler engine(logger, bus, task_to_event, get_unexecuted);
//   engine.AddTask(service_ctx, std::move(task));   // throws ErrTaskIsProcessing when busy
//
// Taking the task and starting its run is one step: a refused task never
// runs, and an accepted one always does, so a caller may roll its busy
// marks back exactly when AddTask throws.

#include <memory>
#include <mutex>
#include <thread>

#include "internal/storage/task.h"

namespace sundrel::storage {

// What a task keeps for its whole run (the disk slots it works on, say);
// released when the run ends.
class TaskHold {
 public:
  virtual ~TaskHold() = default;
};

class TaskHandler {
 public:
  TaskHandler(vask::logger::Logger logger, std::shared_ptr<EventBus> bus, TaskToEventFn task_to_event,
              GetUnexecutedFn get_unexecuted);
  // Waits for a running task to end.
  ~TaskHandler();
  TaskHandler(const TaskHandler&) = delete;
  TaskHandler& operator=(const TaskHandler&) = delete;

  // Starts running `task` with `ctx` (the service's context) in the
  // background, or throws ErrTaskIsProcessing, unwrapped, while a task runs.
  // When the task ends, successful or not, its event is published.
  // `hold` (the slots the task works on, say) is kept for the whole run and
  // let go after the event, before the engine takes a new task; a refused
  // task lets it go at once.
  void AddTask(const vask::ctx::Context& ctx, Task task, std::shared_ptr<TaskHold> hold = nullptr);

  bool Busy() const;

 private:
  void RunOne(vask::ctx::Context ctx, Task task, std::shared_ptr<TaskHold> hold);
  void PublishEvent(const Task& task);

  vask::logger::Logger logger_;
  std::shared_ptr<EventBus> bus_;
  TaskToEventFn task_to_event_;
  GetUnexecutedFn get_unexecuted_;

  mutable std::mutex mu_;
  bool busy_ = false;
  std::thread runner_;
};

}  // namespace sundrel::storage
