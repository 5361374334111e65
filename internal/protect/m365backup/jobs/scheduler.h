#pragma once

// The Microsoft 365 backup scheduler: every 30 seconds it starts the tasks
// whose next scheduled start has come, at trigger priority 1, and moves
// their last trigger time to the pass's time. What was last started lives
// only in the task rows, so after a downtime a due task starts once.
//
//   Scheduler s(store, tasks, logger);
//   s.Start();
//   ...
//   s.Stop();
//
// A task whose stored schedule no longer validates is logged and treated as
// due; a task that fails to start keeps its last trigger time and is tried
// again at the next pass.

#include <chrono>
#include <functional>
#include <thread>

#include "internal/protect/m365backup/jobs/service.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/logger/logger.h"

namespace date {
class time_zone;
}

namespace sundrel::protect::m365backup::jobs {

using TimePoint = std::chrono::system_clock::time_point;

class Scheduler {
 public:
  using Clock = std::function<TimePoint()>;

  // `zone` null: the system's local zone; `now` unset: the system clock.
  Scheduler(store::TaskStore& store, TaskManager& tasks, vask::logger::Logger logger,
            const date::time_zone* zone = nullptr, Clock now = {},
            std::chrono::milliseconds tick = std::chrono::seconds(30));
  ~Scheduler();

  void Start();
  void Stop();

  // One pass at `now`; throws "load scheduled tasks: ..." when the tasks
  // cannot be read. Per-task failures are logged.
  void CheckScheduledTasks(TimePoint now);

 private:
  void Loop(std::stop_token stop);

  store::TaskStore& store_;
  TaskManager& tasks_;
  vask::logger::Logger logger_;
  const date::time_zone* zone_;
  Clock now_;
  std::chrono::milliseconds tick_;
  std::jthread loop_;
};

}  // namespace sundrel::protect::m365backup::jobs
