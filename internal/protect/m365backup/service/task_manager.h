#pragma once

// The registry of open task runtimes of the Microsoft 365 backup. Every
// component that reads or writes a task's backup data gets the runtime from
// OpenTask, which opens it once and shares it. The manager also makes and
// removes task directories, prepares a pool's backup area when the pool
// becomes ready, re-creates the directories of tasks a pool lost, and turns
// backup failures into system events.
//
//   <pool service folder>/.m365_backups/volume.db
//   <pool service folder>/.m365_backups/tasks/<task id>/{task.db,repository,users}
//
// Opening never creates a task directory: a task whose pool is not ready
// or whose directory is missing is refused ("storage pool not ready"); only
// InitTask makes task directories.
//
// The registry's lock is held for the whole of an open or a close, so two
// callers opening one task get the same runtime. Code running in a task's
// workers never takes it (the failure reporter uses only its own set).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "internal/protect/m365backup/service/console_backup.h"
#include "internal/protect/m365backup/service/task.h"
#include "internal/protect/m365backup/service/types.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "internal/protect/m365backup/volumedb/volume_db.h"
#include "pkg/util/expiringlru/expiring_lru.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::service {

// The canonical lower-case form of a task id; "invalid task id: ..." (kind
// invalid) for text that is not a UUID.
std::string CanonicalTaskID(const std::string& text);

class TaskManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Deps {
    store::TaskStore* store = nullptr;
    StoragePoolPathFunc resolve_pool_path;
    // Absent: every pool with a service folder counts as ready.
    StoragePoolReadyFunc pool_ready;
    std::shared_ptr<StorageEncryptionManager> storage_enc_mgr;
    vask::logger::Logger logger;
    ConsoleBackup* console_backup = nullptr;
    volumedb::VolumeDBManager* volumes = nullptr;
    Clock now;  // for the expiry of sent task failures; steady clock when unset
    GraphClientFunc graph_client;  // the tenant's Graph client for the backup loops
    BackupManagerTimings backup_timings;
    onedrive::BackupManagerOptions engine_options;
    // How often configuration copies refused by a locked volume are tried
    // again.
    std::chrono::milliseconds config_copy_retry = std::chrono::seconds(1);
  };

  explicit TaskManager(Deps deps);
  ~TaskManager();

  void RegisterCreatePathFunc(CreatePathFunc fn) { create_path_ = std::move(fn); }
  void RegisterDeletePathFunc(DeletePathFunc fn) { delete_path_ = std::move(fn); }
  void RegisterEventCenter(std::shared_ptr<EventCenter> events) { event_center_ = std::move(events); }
  void SetOnEncryptionMigrationComplete(EncryptionMigrationCompleteCallback cb);
  void SetOnEncryptionMigrationProgress(EncryptionMigrationProgressCallback cb);
  void SetOnEncryptionMigrationFailed(EncryptionMigrationFailedCallback cb);
  // The service's settings handed to tasks opened from now on.
  void SetConcurrency(int item_workers, int task_backups);

  void InitTask(const model::M365BackupTask& task);
  void DeleteTaskData(const model::M365BackupTask& task);

  // Writes the task's configuration copy into the pool's volume.db; a
  // failure is logged ("failed to store task config in volume for task
  // ..."), never thrown. A copy refused only because the volume is locked
  // (the pool's unmount hook locks it for a while) is written again once
  // the lock has ended, from the task's record as PostgreSQL holds it then;
  // a task deleted meanwhile gets none.
  void StoreTaskConfig(const model::M365BackupTask& task, const std::string& pool_path);
  // The tasks whose copy waits for its volume.
  std::size_t PendingConfigCopies();

  std::shared_ptr<Task> OpenTask(const std::string& task_id);
  std::shared_ptr<Task> GetTask(const std::string& task_id);
  void CloseTask(const std::string& task_id);
  void CancelBackup(const std::string& task_id, const model::BackupID& id);
  void Close();
  std::size_t OpenCount();
  // FUSE view: the ids of the open runtimes, read under the registry's
  // read lock (fuse_view.cpp).
  std::vector<std::string> OpenTaskIDs();

  // Pool readiness; the argument is the pool's service folder.
  void OnStoragePoolReady(const std::string& pool_path);
  void ReinitOrphanTaskDirs(const std::string& pool_path);

  // Gives the open encrypted tasks of the pool a locked encryptor.
  void InvalidateEncryptorsForPool(const std::string& pool_id);

  // The failure reporter of every runtime: a user event each time, and the
  // task event of an error code at most once in 3 hours.
  void ReportBackupError(const std::string& task_id, const std::string& task_name, const std::string& user_id,
                         const std::string& user_name, const std::string& code);

  std::string GetTaskPath(const std::string& pool_id, const std::string& task_id);

  // Cloud copy: handed to tasks opened from now on.
  void SetCloudHooks(CloudHooks hooks) { cloud_hooks_ = std::move(hooks); }

  // Encryption (encryption_manager.cpp).
  void SetOnEncryptionMigrationInterrupted(EncryptionMigrationCompleteCallback cb);
  // The open runtime of the task, or null.
  std::shared_ptr<Task> FindOpenTask(const std::string& task_id);
  // Audits of a task whose runtime is not open: a read-only repository
  // instance, while OpenTask of that task waits. None when the task is
  // open (its runtime answers instead); a task without a repository
  // directory holds nothing.
  struct ReconcileAudit {
    bool migration_in_progress = false;
    repository::v2::DiskEncryptionState state = repository::v2::DiskEncryptionState::kEmpty;
  };
  std::optional<bool> AuditTaskHasEncryptedChunks(const model::M365BackupTask& task);
  std::optional<ReconcileAudit> AuditTaskReconcileState(const model::M365BackupTask& task);
  // The persisted migration of a task that is not open; the outer none
  // when it is open.
  std::optional<std::optional<repository::v2::MigrationState>> AuditTaskMigrationState(
      const model::M365BackupTask& task);

 private:
  enum class AuditRun { kOpen, kNoRepository, kDone };
  AuditRun WithAuditInstance(const model::M365BackupTask& task, const char* audit,
                             const std::function<void(repository::v2::Repository&)>& fn);

  // Configuration copies: the worker that writes those a locked volume
  // refused, and one attempt of such a copy.
  void RetryConfigCopies(std::stop_token stop);
  enum class CopyResult { kWritten, kLocked, kFailed };
  // A retry still refused by the lock is not logged again (the first refusal
  // said the copy waits).
  CopyResult WriteConfigCopy(const model::M365BackupTask& task, const std::string& pool_path, bool retry = false);
  void StopConfigCopies();

  void EnsureServicePath(const std::string& pool_id);
  // "storage pool not ready" unless the pool is ready and has a service folder.
  std::string ReadyPoolPath(const std::string& pool_id);

  store::TaskStore* store_;
  StoragePoolPathFunc resolve_pool_path_;
  StoragePoolReadyFunc pool_ready_;
  std::shared_ptr<StorageEncryptionManager> storage_enc_mgr_;
  vask::logger::Logger logger_;
  ConsoleBackup* console_backup_;
  volumedb::VolumeDBManager* volumes_;
  CreatePathFunc create_path_;
  DeletePathFunc delete_path_;
  GraphClientFunc graph_client_;
  BackupManagerTimings backup_timings_;
  onedrive::BackupManagerOptions engine_options_;
  std::shared_ptr<EventCenter> event_center_;

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> active_tasks_;
  EncryptionMigrationCompleteCallback on_complete_;
  EncryptionMigrationProgressCallback on_progress_;
  EncryptionMigrationFailedCallback on_failed_;
  int item_worker_concurrency_ = 4;
  int task_backup_concurrency_ = 5;
  // Cloud copy.
  CloudHooks cloud_hooks_;
  // Encryption: tasks whose repository an audit has open (guarded by mu_).
  EncryptionMigrationCompleteCallback on_interrupted_;
  std::condition_variable_any audit_cv_;
  std::set<std::string> auditing_;

  // Configuration copies refused by a locked volume, by task id.
  // copy_write_mu_ serialises every copy write, so that a retry (which
  // reads the record under it) never puts an older record over a newer.
  std::chrono::milliseconds config_copy_retry_;
  std::mutex copy_write_mu_;
  std::mutex copies_mu_;
  std::condition_variable_any copies_cv_;
  struct PendingCopy {
    std::string pool_id;
    std::uint64_t seq = 0;  // which refusal; a later one outranks a retry under way
  };
  std::map<std::string, PendingCopy> pending_copies_;
  std::uint64_t copy_seq_ = 0;
  std::jthread copies_worker_;

  // Keyed by task id and error code; its own lock makes check-and-add one step.
  std::mutex error_mu_;
  expiringlru::ExpiringLRU<std::string, bool> task_error_sent_;
};

}  // namespace sundrel::protect::m365backup::service
