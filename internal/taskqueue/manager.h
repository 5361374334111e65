#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/taskqueue/queue.h"
#include "internal/taskqueue/task.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::taskqueue {

// Runs named tasks from one queue on a fixed number of workers.
class Manager {
 public:
  virtual ~Manager() = default;

  // Registers the task under its name and queues it. Throws an Error with
  // code kErrTaskAlreadyExisted (kind kConflict) while a task of that name
  // waits or runs, and the queue's error when it refuses (the name is then
  // released).
  virtual void AddTask(const vask::ctx::Context& ctx, std::shared_ptr<Task> task) = 0;
  // Holds the register still and gives the names of all waiting and running
  // tasks. Until Unfreeze, AddTask, GetTasks and workers finishing a task
  // wait; the caller must not call them itself before Unfreeze.
  virtual std::set<std::string> Freeze() = 0;
  // Every waiting and running task, in no particular order.
  virtual std::vector<std::shared_ptr<Task>> GetTasks() = 0;
  // Starts the workers; later calls, and calls after Stop, do nothing.
  virtual void Start() = 0;
  virtual void Unfreeze() = 0;
  // Teardown: lets running tasks finish, then ends and joins every worker.
  // Waiting tasks stay unrun; AddTask refuses from then on. Idempotent; the
  // destructor calls it.
  virtual void Stop() = 0;
};

struct ManagerSettings {
  vask::logger::Logger logger;
  std::int64_t worker_num = 1;
  std::shared_ptr<Queue> task_queue;
};
using ManagerOption = std::function<void(ManagerSettings&)>;

// Sets the worker count when n is greater than 0.
ManagerOption WithConcurrency(std::int64_t n);
ManagerOption WithLogger(vask::logger::Logger logger);
// Sets the queue when one is given.
ManagerOption WithTaskQueue(std::shared_ptr<Queue> queue);

std::unique_ptr<Manager> NewManagerWithOptions(const std::vector<ManagerOption>& options);

// One worker and a logger writing text lines at level info to standard error
// unless options say otherwise. A manager needs a queue (WithTaskQueue):
// without one Start and AddTask throw.
template <typename... Options>
std::unique_ptr<Manager> NewManager(Options&&... options) {
  return NewManagerWithOptions(std::vector<ManagerOption>{std::forward<Options>(options)...});
}

}  // namespace sundrel::taskqueue
