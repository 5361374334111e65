#pragma once

// The hooks of remote backup tasks of the remote type "ncs": the health
// check asks the writer whether the task can be backed up, the full sync
// runs one writer cycle over the task's source folders and reports it as
// the run's events and one job report per source folder.
//
//   NCSBackend backend({log, writer, sources, export_log_dir});
//   hooks["ncs"] = backend.Hook();

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/ncsbackup/writer.h"

namespace sundrel::remotebackup::ncsbackup {

// The task's source folders as drives of this console, in task order; none
// where a folder cannot be resolved.
class SourceDrives {
 public:
  virtual ~SourceDrives() = default;
  virtual std::vector<std::optional<SourceDrive>> Resolve(const model::RemoteBackupTask& task) = 0;
};

struct NCSBackendDeps {
  vask::logger::Logger log;  // topic "ncsBackend"
  std::shared_ptr<Writer> writer;
  std::shared_ptr<SourceDrives> sources;
  // syncTaskWorker.exportLogDir: the items a folder failed on go to
  // "<run id>/<folder index>.log" below it; empty: no list.
  std::string log_dir;
  // Called after each cycle that committed a version (browse caches).
  std::function<void(const model::Uuid& task_id)> after_cycle;
};

class NCSBackend {
 public:
  explicit NCSBackend(NCSBackendDeps deps);

  ExecuteHook Hook();
  void CheckHealth(const Ctx& ctx, const model::RemoteBackupTask& task);
  SyncOutcome FullSync(const Ctx& run_ctx, const model::RemoteBackupTask& task, const model::RemoteBackupTaskRun& run,
                       const EventSink& events);

 private:
  std::string WriteFailedItems(const model::RemoteBackupTaskRun& run, std::size_t index,
                               const std::vector<FailedItem>& items) const;

  NCSBackendDeps d_;
};

}  // namespace sundrel::remotebackup::ncsbackup
