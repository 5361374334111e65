#pragma once

// The Microsoft 365 retention worker: at start and then every 24 hours it
// applies each task's retention policy to every backup target of the task.
// For a target it chooses the versions to drop (retention/policy.h),
// deletes, gap by gap, the repository data only those versions needed and
// then their snapshot rows, and finally recomputes the target's total size.
// An interrupted pass leaves only rows whose data is partly gone; the next
// pass chooses them again and finishes.
//
//   RetentionWorker w(store, tasks, logger);
//   w.Start();   // first pass at once
//   w.Stop();    // interrupts a deletion between batches

#include <chrono>
#include <functional>
#include <thread>

#include "internal/protect/m365backup/jobs/service.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace date {
class time_zone;
}

namespace sundrel::protect::m365backup::jobs {

struct RetentionSummary {
  int tasks = 0;
  int deletions = 0;  // backup states handled without error
  int errors = 0;
};

class RetentionWorker {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  RetentionWorker(store::TaskStore& store, TaskManager& tasks, vask::logger::Logger logger,
                  const date::time_zone* zone = nullptr, Clock now = {},
                  std::chrono::milliseconds period = std::chrono::hours(24));
  ~RetentionWorker();

  void Start();
  void Stop();

  // One pass over every task; throws when the context is done or the tasks
  // cannot be listed ("list tasks: ...").
  RetentionSummary EnforceAll(const vask::ctx::Context& ctx);
  // One backup target of a task.
  void Enforce(const vask::ctx::Context& ctx, const model::M365BackupTask& task, const model::BackupState& state);

 private:
  void Loop(std::stop_token stop);

  store::TaskStore& store_;
  TaskManager& tasks_;
  vask::logger::Logger logger_;
  const date::time_zone* zone_;
  Clock now_;
  std::chrono::milliseconds period_;
  std::jthread loop_;
};

}  // namespace sundrel::protect::m365backup::jobs
