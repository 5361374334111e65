#pragma once

// The wipe of all cloud data of a drive backup task: a "deleting" marker run
// among the task's runs, the task's prefix deleted in the background, the
// marker turned "deleted" at the end and a soft-deleted task row removed.
//
//   auto id = deletes.DeleteAllData(ctx, task_id);   // conflicts while busy
//   deletes.IsTaskInDeleteFlow(ctx, task_id);        // true until the end

#include <functional>
#include <memory>
#include <mutex>

#include "internal/archive/jobs/job_table.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/remotebackup/ncsbackup/notifiers.h"
#include "internal/remotebackup/ncsbackup/writer.h"
#include "vask/database/db.h"

namespace sundrel::remotebackup::ncsbackup {

struct DeleteDeps {
  vask::logger::Logger log;  // topic "ncsBackupDelete"
  std::shared_ptr<Writer> writer;
  std::shared_ptr<vask::database::DB> db;
  std::shared_ptr<DeleteNotifier> notifier;  // none: no notifications
  // Whether a restoration or a backup run of the task is in flight.
  std::function<bool(const model::Uuid& task_id)> restoring;
  std::function<bool(const model::Uuid& task_id)> backing_up;
  // Called once a wipe has ended (the browse cache forgets the task).
  std::function<void(const model::Uuid& task_id)> wiped;
};

class DeleteService {
 public:
  explicit DeleteService(DeleteDeps deps);
  ~DeleteService();
  DeleteService(const DeleteService&) = delete;
  DeleteService& operator=(const DeleteService&) = delete;

  // The id of the deletion (its marker run); "ncsbackup: task not found",
  // conflicts while a wipe, a restoration or a backup of the task runs,
  // "insert deleting marker: ..." when the marker cannot be stored.
  model::Uuid DeleteAllData(const Ctx& ctx, const model::Uuid& task_id);
  bool IsTaskInDeleteFlow(const Ctx& ctx, const model::Uuid& task_id);
  // Until every wipe has ended.
  void Wait();

 private:
  void Wipe(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name);

  DeleteDeps d_;
  // Serialises the checks before a wipe with its start.
  std::mutex start_mu_;
  // The wipes, one at a time per task, under the task's id. Last: they use
  // everything above, so they are joined first.
  sundrel::archive::jobs::Table wipes_;
};

}  // namespace sundrel::remotebackup::ncsbackup
