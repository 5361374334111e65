#pragma once

// Deduplication estimates of shared drives on ZFS: one background task per
// pool at a time, at most `max_tasks` registered, each running the ZFS
// debugger's simulation on a worker of its own; every change of a task is
// published as its Estimation on OnDeduplicationRatioEstimationUpdated.
//
//   Manager m(logger, db);          // limit 100
//   m.Start();                      // rows left "running" by a former run go
//   auto task = m.CreateDeduplicationRatioEstimationTask(pool_id, drive_id, path);
//   m.GetDeduplicationRatioEstimations({.drive_id = drive_id});
//   m.DeleteDeduplicationRatioEstimationTask(task->GetID());   // cancels it
//   auto drive_changes = m.OnSharedDriveChanged(changes);       // kept while it follows them
//   m.Close();
//
// Errors are vask::errors::Error with the codes of errors.h (found through
// wrapping with vask::errors::Is).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/deduplication/zfs/task.h"
#include "internal/zdpath/drive_path.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/workers/worker_pool.h"

namespace sundrel::deduplication::zfs {

inline constexpr int kDefaultMaxTasks = 100;

// A task's row with the progress of its registered task (0 otherwise); the
// view the API and the notifications hand out.
struct Estimation {
  std::string task_id;
  std::string drive_id;
  std::string status;
  std::chrono::system_clock::time_point created_at{};
  std::optional<std::chrono::system_clock::time_point> finished_at;
  std::int64_t estimated_savings = 0;
  double deduplication_ratio = 0;
  std::uint32_t progress = 0;

  bool operator==(const Estimation&) const = default;
};

// {"taskId", "driveId", "status", "createdAt", "finishedAt" (left out when
// empty), "estimatedSavings", "deduplicationRatio", "progress"}; times in
// RFC 3339.
nlohmann::ordered_json ToJSON(const Estimation& e);

struct TaskQuery {
  std::string status;    // empty: every status
  std::string drive_id;  // empty: every drive
  int limit = 0;         // applied only above 0
  int offset = 0;        // applied only above 0
};

class Manager {
 public:
  Manager(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, int max_tasks = kDefaultMaxTasks);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Deletes the rows a former run left "running", then starts the workers.
  void Start();
  // Cancels every registered task (each kill waited for) and stops the
  // workers.
  void Close();

  // Registers, stores ("running") and queues a task. Refused while a task
  // of the same pool is registered (kErrDatasetHasRunningTask), with
  // max_tasks registered (kErrTaskReachLimit), or by a full queue
  // (kErrWorkerPoolFull: the row is left "failed"); each wrapped in "failed
  // to enqueue deduplication ratio estimation task: ...".
  std::shared_ptr<Task> CreateDeduplicationRatioEstimationTask(const std::string& pool_id, const std::string& drive_id,
                                                               zdpath::DrivePathPtr drive_path);
  // Newest first.
  std::vector<Estimation> GetDeduplicationRatioEstimations(const TaskQuery& query);
  // Cancels a registered task and forgets it; kErrTaskNotFound otherwise.
  // Its row keeps the status the task ends with.
  void DeleteDeduplicationRatioEstimationTask(const std::string& task_id);

  // Subscribers receive a std::any holding an Estimation.
  std::shared_ptr<vask::observer::subject::Observable> OnDeduplicationRatioEstimationUpdated();
  // Follows the shared-drive changes: a deleted drive's tasks are cancelled
  // and all its rows deleted, until the registrations returned go (they keep
  // `changes` until then; a null one is refused with an Error of kind
  // kInvalid). No change reaches the manager once it has gone.
  [[nodiscard]] std::unique_ptr<vask::observer::subject::Registrations> OnSharedDriveChanged(
      std::shared_ptr<vask::observer::subject::Observable> changes);
  // What the shared-drive subscriber does for a deleted drive.
  void OnSharedDriveDeleted(const std::string& drive_id);

 private:
  void OnTaskUpdated(const std::string& task_id);
  // Throws kErrWorkerPoolFull when the queue is full or closed.
  void Submit(std::shared_ptr<Task> task);
  void Unregister(const std::string& task_id);
  std::vector<std::shared_ptr<Task>> RegisteredTasks() const;

  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  const int max_tasks_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> running_tasks_;
  std::shared_ptr<vask::observer::subject::Subject> updated_;
  std::unique_ptr<vask::workers::WorkerPool> pool_;
  // Closed when the manager goes, so no change reaches it after.
  std::vector<std::shared_ptr<vask::observer::subscriber::Closable>> subscriptions_;
};

}  // namespace sundrel::deduplication::zfs
