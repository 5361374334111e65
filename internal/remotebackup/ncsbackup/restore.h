#pragma once

// Restorations from the drive backups in the family cloud storage: the
// store over table remote_backup_restorations, and the manager that runs
// each restoration in the background, writing beneath the target drive's
// root through folder handles (no link followed), each file to a temporary
// name beside its target, checked against its SHA-256, then renamed into
// place ("skip" never touches an existing item, "overwrite" replaces it only
// with verified content).
//
//   auto id = restores.CreateRestoration(ctx, {task, 3, snapshot, "drives", {false, {drive}, {}}, "skip", {}, user});
//   restores.CancelRestoration(ctx, id);

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/archive/jobs/job_table.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/remotebackup/ncsbackup/notifiers.h"
#include "internal/remotebackup/ncsbackup/writer.h"
#include "vask/database/db.h"
#include "vask/files/fd.h"

namespace sundrel::remotebackup::ncsbackup {

struct RestoreScope {
  bool whole_task = false;
  std::vector<model::Uuid> drive_ids;
  std::vector<std::string> item_ids;
};

struct CreateRestorationRequest {
  model::Uuid TaskID;
  std::uint64_t SourceVersionID = 0;
  model::Uuid SourceSnapshotID;
  std::string ScopeType;
  RestoreScope Scope;
  std::string ConflictResolution;
  std::optional<std::string> RestorePath;
  model::Uuid TriggeredByUserID;
};

// The restorations' rows. A missing one is "ncsbackup: restoration not found".
class RestoreStore {
 public:
  explicit RestoreStore(std::shared_ptr<vask::database::DB> db);
  void Create(model::RemoteBackupRestoration& r);
  model::RemoteBackupRestoration Get(const model::Uuid& id);
  void Update(model::RemoteBackupRestoration& r, const vask::database::Assignments& values);
  // The status of the task's newest "idle" or "inProgress" restoration, or "".
  std::string ActiveRestoreStatusForTask(const model::Uuid& task_id);
  // Rows left "idle" or "inProgress" by an earlier process become "failed".
  std::int64_t FailUnfinished();

 private:
  std::shared_ptr<vask::database::DB> db_;
};

// Where a backed-up drive is restored on this console: its data root; none
// when the drive is gone.
struct RestoreTarget {
  std::string root;
  bool locked = false;
};
using TargetOf = std::function<std::optional<RestoreTarget>(const model::Uuid& drive_id)>;

struct RestoreDeps {
  vask::logger::Logger log;  // topic "ncsBackupRestore"
  std::shared_ptr<Writer> writer;
  std::shared_ptr<RestoreStore> store;
  TargetOf target;
  std::shared_ptr<RestoreNotifier> notifier;  // none: no notifications
  // ncs.restoreLogDir: "<restoration id>/<drive id>.log" and ".csv" of the
  // failed items; empty: no logs.
  std::string log_dir;
  // Whether a wipe of the task's cloud data runs.
  std::function<bool(const model::Uuid& task_id)> deleting;
};

struct DriveErrorLog {
  model::RemoteBackupRestoration restoration;
  vask::files::UniqueFd file;
};

class RestoreManager {
 public:
  explicit RestoreManager(RestoreDeps deps);
  ~RestoreManager();
  RestoreManager(const RestoreManager&) = delete;
  RestoreManager& operator=(const RestoreManager&) = delete;

  // "fetch snapshot: ..." for a version that is not there; conflicts while
  // a restoration of the task, a wipe or the task's backup runs; invalid
  // for a scope, conflict resolution or restore path it cannot take.
  model::Uuid CreateRestoration(const Ctx& ctx, const CreateRestorationRequest& req);
  void CancelRestoration(const Ctx& ctx, const model::Uuid& id);
  DriveErrorLog OpenDriveErrorLog(const Ctx& ctx, const model::Uuid& id, const model::Uuid& drive_id);
  bool IsRestoring(const model::Uuid& task_id);
  // Until every running restoration has ended.
  void Wait();
  // Stops every running restoration and waits for them.
  void CancelAll();
  const std::shared_ptr<RestoreStore>& Store() const { return d_.store; }

 private:
  // A restoration running in this process, under its id.
  struct Job : sundrel::archive::jobs::Job {
    explicit Job(const model::Uuid& id) : sundrel::archive::jobs::Job(id.String()) {}
    model::RemoteBackupRestoration row;
    VersionRecord version;
    CreateRestorationRequest req;
  };
  void Run(Job& job);

  RestoreDeps d_;
  // Serialises the check for a running restoration of the task with the
  // start of a new one.
  std::mutex create_mu_;
  // Last: the restorations use everything above, so they are joined first.
  sundrel::archive::jobs::Table jobs_;
};

// The outcome of restoring one entry beneath a drive root.
enum class RestoreItemResult { kRestored, kSkipped };

// Restores one manifest entry at `rel` (a safe item path) beneath the
// folder handle `root`: parents made or opened without following links;
// files and links written to a temporary name beside the target, files
// checked against their hash; "skip" keeps what exists, "overwrite"
// replaces a file or link (never a folder). Throws for a failed item.
RestoreItemResult RestoreEntry(const Ctx& ctx, Writer& writer, const model::Uuid& task_id, int root,
                               const std::string& rel, const ManifestEntry& e, bool overwrite);

}  // namespace sundrel::remotebackup::ncsbackup
