/*
 * Wires the store, the task manager, the background workers and the volume databases of the
 * Microsoft 365 backup into one object and governs how long each of them runs. A task is a row in
 * the store, with a copy of its configuration in its pool's volume database; the code works from
 * the row and reaches the open task through the manager. Control comes in through Start and Stop,
 * through the pool hooks, which hand out callbacks bound to this object, and through direct calls
 * on tasks and tenants. The order of steps carries much of the meaning: whatever may open a task
 * ends before tasks are closed, and tasks close before the databases they write to. Background
 * steps and pool hooks mostly log a failure and go on, while direct operations wrap it and throw.
 */
#include "internal/protect/m365backup/service/service.h"

#include <fmt/format.h>

#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Zero and negative values mean the cap, not "none": with a cap of 4, 3 stays 3, while 0, -1 and 9
// all become 4.
int Capped(int value, int cap) { return value > 0 && value <= cap ? value : cap; }

// The client's default policy, ending after the service's retry limit.
class LimitedRetries : public msgraph::RetryPolicy {
 public:
  // The base policy is held rather than inherited from, so its own verdict still counts below the
  // limit and may end the retries sooner.
  explicit LimitedRetries(int limit) : limit_(limit), base_(msgraph::NewDefaultRetryPolicy()) {}
  std::optional<std::chrono::nanoseconds> Retry(const msgraph::Response* response, const std::exception* error,
                                                int attempt, std::chrono::nanoseconds elapsed,
                                                std::chrono::system_clock::time_point now) override {
    // The limit is exclusive: with 5, attempts numbered up to 4 are put to the base policy and
    // attempt 5 is refused without asking it.
    if (attempt >= limit_) return std::nullopt;
    return base_->Retry(response, error, attempt, elapsed, now);
  }

 private:
  int limit_;
  std::shared_ptr<msgraph::RetryPolicy> base_;
};

}  // namespace

// Members are built in the order the class declares them, whatever the order of this list. The
// manager receives pointers to store_, volumes_ and console_backup_, so these must stay declared
// before it, and opener_ must stay between the manager and the two workers that use it. The
// lambdas that capture this reach graph_clients_, credential_key_ and graph_settings_, which are
// built later, so nothing may call them while the members are still being constructed.
Service::Service(Deps deps)
    : store_(deps.db),
      logger_(deps.logger),
      resolve_pool_path_(deps.resolve_pool_path),
      storage_enc_mgr_(deps.storage_enc_mgr),
      volumes_(deps.logger, deps.volume_options),
      console_backup_(volumes_, store_, logger_),
      manager_(std::make_unique<service::TaskManager>(service::TaskManager::Deps{
          .store = &store_,
          .resolve_pool_path = deps.resolve_pool_path,
          .pool_ready = deps.pool_ready,
          .storage_enc_mgr = deps.storage_enc_mgr,
          .logger = deps.logger,
          .console_backup = &console_backup_,
          .volumes = &volumes_,
          .now = deps.now,
          .graph_client = [this](const std::string& tenant_id) { return GetGraphClient(tenant_id); },
          .backup_timings = deps.backup_timings,
          .engine_options = deps.engine_options,
          .config_copy_retry = deps.config_copy_retry,
      })),
      opener_(*manager_),
      scheduler_(std::make_unique<jobs::Scheduler>(store_, opener_, logger_, nullptr, deps.scheduler_now,
                                                   deps.scheduler_tick)),
      retention_worker_(std::make_unique<jobs::RetentionWorker>(store_, opener_, logger_, nullptr,
                                                                jobs::RetentionWorker::Clock{},
                                                                deps.retention_period)),
      user_sync_(std::make_unique<UserSyncManager>(UserSyncManager::Deps{
          .store = &store_,
          .graph_client = [this](const std::string& tenant_id) { return GetGraphClient(tenant_id); },
          .drop_graph_client = [this](const std::string& tenant_id) { DropGraphClient(tenant_id); },
          .logger = deps.logger,
          .interval = deps.user_sync_interval,
          .backoff_base = deps.user_sync_backoff,
      })),
      graph_client_override_(deps.graph_client),
      credential_key_(deps.credential_key),
      graph_settings_(deps.graph_settings),
      // Entries leave by use order only.
      graph_clients_(kGraphClientCacheSize, std::chrono::hours(24 * 365 * 100),
                     [] { return std::chrono::steady_clock::now(); }) {
  // Restorations.
  InitRestorations(deps);
  // Media.
  InitMedia(deps);
  // Cloud copy.
  InitCloud(deps);
  // FUSE view.
  InitFUSE();
  // Encryption: tasks opened before Start report their migrations' ends
  // too, so that the slot is never left taken.
  InstallEncryptionMigrationHandlers();
}

// After an explicit Stop, or without any Start, this call returns at once and the members' own
// destructors do the rest, in reverse order of declaration.
Service::~Service() { Stop(); }

void Service::SetConcurrency(int item_workers, int task_backups, int task_restores) {
  item_worker_concurrency_ = Capped(item_workers, kMaxItemWorkerConcurrency);
  task_backup_concurrency_ = Capped(task_backups, kMaxTaskBackupConcurrency);
  task_restore_concurrency_ = Capped(task_restores, kMaxTaskRestoreConcurrency);
  // The manager is given only the item worker and backup limits, already capped; the restore limit
  // stays in its field and is passed on separately below.
  manager_->SetConcurrency(item_worker_concurrency_, task_backup_concurrency_);
  logger_.Infof("m365backup concurrency: itemWorker={} taskBackup={} taskRestore={}", item_worker_concurrency_,
                task_backup_concurrency_, task_restore_concurrency_);
  // Cloud copy.
  PassCloudRestoreConcurrency();
}

void Service::RegisterEventCenter(std::shared_ptr<EventCenter> events) {
  // This copy has to be taken before the next line moves the pointer away, otherwise Events()
  // would return null.
  events_ = events;
  manager_->RegisterEventCenter(std::move(events));
}

void Service::SetEncryptionMigrationCallbacks(EncryptionMigrationProgressCallback progress,
                                              EncryptionMigrationFailedCallback failed,
                                              EncryptionMigrationCompleteCallback completed) {
  // The three are replaced together, so an empty function passed here removes the callback set
  // earlier.
  on_progress_ = std::move(progress);
  on_failed_ = std::move(failed);
  on_completed_ = std::move(completed);
}

void Service::PostConsoleRestore(const std::vector<std::string>& pool_paths) {
  // Rows are rebuilt before directories are looked at, because the second step works from the rows
  // the store knows. No exception is caught here: one thrown for a pool leaves the pools after it
  // undone.
  for (const std::string& path : pool_paths) {
    // Recovery: the pool's task rows from its copies.
    console_backup_.RestoreFromVolumeDB(path);
    manager_->ReinitOrphanTaskDirs(path);
  }
}

void Service::Start() {
  if (is_running_) {
    logger_.Warn("task service already running");
    return;
  }
  std::vector<model::M365BackupTask> tasks;
  bool listed = true;
  try {
    // A failed listing costs only the clean-up of stale restorations; the components below start
    // all the same.
    tasks = store_.ListTasks();
  } catch (const std::exception& e) {
    listed = false;
    logger_.Errorf("failed to list tasks for stale restoration cleanup: {}", e.what());
  }
  if (listed) {
    for (const model::M365BackupTask& t : tasks) {
      try {
        // This has to run before StartRestorations: once the queue is working, the sweep could
        // meet restorations that belong to this run. Each task has its own try, so one failure
        // does not keep the others from being cleaned.
        store_.FailStaleRestorations(t.id);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to fail stale restorations for task {}: {}", t.id, e.what());
      }
    }
  }
  // Step 4: the service's own migration handlers (Encryption).
  InstallEncryptionMigrationHandlers();
  logger_.Info("starting m365backup service components");
  // Step 6: the read-only view of the backups (FUSE view).
  MountFUSE();
  scheduler_->Start();
  user_sync_->Start();
  retention_worker_->Start();
  // Step 10: the volume layout migrations, in the background.
  VolumeMigrations().Start();
  // Step 11: the cloud copy (Cloud copy).
  StartCloud();
  // Cloud task restore: the user restores a stop cut short.
  ResumeCloudRestores();
  // Step 12: the restore queue.
  StartRestorations();
  // Step 13: migrations a restart cut short go on (Encryption).
  ResumePendingMigrations();
  // Set before the sweep that follows. A pool-ready hook that ran earlier saw false and skipped
  // its own resumption; the sweep, called with an empty pool id, covers that pool too. Until this
  // line Stop also returns without doing anything.
  is_running_ = true;
  // Runs a restart interrupted, and queued ones, go on without waiting for
  // the next trigger.
  ResumePendingTasks("");
  logger_.Info("m365backup service started successfully");
}

void Service::Stop() {
  // Makes a repeated Stop harmless, which the destructor relies on when the owner has already
  // stopped the service.
  if (!is_running_) return;
  // Step 2: the read-only view goes before any task closes (FUSE view).
  UnmountFUSE();
  // The resumption routines call OpenTask, so they must end before manager_->Close() below; one
  // still running could open a task after the others were closed.
  resumers_.Stop();
  // Step 3: the volume migrations end their wait.
  if (volume_migrator_) volume_migrator_->Stop();
  // The scheduler and the retention worker open tasks through opener_, which leads to the same
  // manager, so they too must be stopped before it closes.
  scheduler_->Stop();
  user_sync_->Stop();
  retention_worker_->Stop();
  // Cloud task restore: the whole-task restores end before the cloud copy.
  if (TaskCloudRestorer* restores = CloudTaskRestores()) restores->Shutdown();
  // Step 5: the cloud copy (Cloud copy).
  StopCloud();
  // Step 6: the restore queue (running restorations are cancelled first).
  CloseRestorations();
  // Encryption: the batch routines end before the tasks close.
  encryption_workers_.Stop();
  // Tasks close before the volume databases, since the manager holds a pointer to volumes_ and
  // writes configuration copies through it.
  manager_->Close();
  volumes_.CloseAll();
  // Step 9: the HLS cache's clean-up routine ends (Media).
  if (streaming_) streaming_->Close();
  is_running_ = false;
}

std::function<void(const std::string&)> Service::OnStoragePoolReady() {
  // The callback keeps a bare pointer to the service, as do those of the other two hooks, so the
  // service must outlive their registration.
  return [this](const std::string& pool_id) {
    std::string path;
    try {
      // An unknown pool and a failure to create the folders end the same way: the hook logs and
      // returns, and no rows are rebuilt and no migration or backup is resumed for this pool.
      path = resolve_pool_path_(pool_id);
      manager_->OnStoragePoolReady(path);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create m365 backups structure for storage pool {}: {}", pool_id, e.what());
      return;
    }
    // Step 3: the restoration error-log folder.
    try {
      // A failure here also ends the hook, although the backup folders already exist by now.
      CreateRestoreErrorLogFolder(path);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create .m365_restore_logs directory for storage pool {}: {}", pool_id, e.what());
      return;
    }
    // Step 4: the pool's task rows from its copies.
    console_backup_.RestoreFromVolumeDB(path);
    // Follows the rebuilding of rows, as in PostConsoleRestore, so that tasks just recovered from
    // the pool count as known.
    manager_->ReinitOrphanTaskDirs(path);
    // Step 6: each task's encryption flag follows its data, and migrations
    // an unmount cut short go on (Encryption).
    ReconcileEncryptionStateForPool(pool_id);
    ResumePendingMigrationsForPool(pool_id);
    logger_.Infof("created m365 backups and restore logs structures for storage pool {} successfully", pool_id);
    // Before Start has finished this is skipped, and the sweep at the end of Start takes over. It
    // comes last because the pending backups are looked up in the store, which the recovery above
    // may just have filled.
    if (is_running_) ResumePendingTasks(pool_id);
  };
}

std::function<void(const std::string&)> Service::OnStoragePoolNotReady() {
  return [this](const std::string& pool_id) {
    // The encryptors go first, then what was derived from the encrypted data. This hook does not
    // go through CloseTasksByPoolID; that belongs to UnmountTop.
    manager_->InvalidateEncryptorsForPool(pool_id);
    logger_.Infof("invalidated m365 task encryptors for storage pool {} (pool not-ready)", pool_id);
    // Media.
    RemoveMediaOfEncryptedTasks(pool_id);
    // Archives.
    RemoveArchivesOfEncryptedTasks(pool_id);
  };
}

std::function<void(const std::string&)> Service::OnStoragePoolRemoved() {
  return [this](const std::string& pool_id) {
    try {
      // The deletion throws only when the pool's tasks cannot be listed; the hook turns that into
      // a warning, so the pool manager sees no exception from it.
      DeleteTaskRecordsByPoolID(pool_id);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to delete m365 task records for removed pool {}: {}", pool_id, e.what());
    }
  };
}

// Removes rows only. Unlike DeleteTask it touches neither the task data nor the configuration
// copy, as both lie on the pool that has been removed.
void Service::DeleteTaskRecordsByPoolID(const std::string& pool_id) {
  logger_.Infof("deleting all task records for storage pool {}", pool_id);
  std::vector<model::M365BackupTask> tasks;
  try {
    tasks = store_.GetTasksByStoragePool(pool_id);
  } catch (const std::exception& e) {
    throw Error("failed to list tasks", e);
  }
  if (tasks.empty()) {
    logger_.Infof("no task records found for pool {}", pool_id);
    return;
  }
  logger_.Infof("found {} task records to delete for pool {}", tasks.size(), pool_id);
  std::size_t deleted = 0;
  for (const model::M365BackupTask& t : tasks) {
    try {
      // Each row is tried on its own and only successes are counted: with three tasks and one
      // failure the closing line reads "deleted 2/3", and the failed row stays in the store.
      store_.DeleteTask(t.id);
      logger_.Debugf("deleted task record {}", t.id);
      ++deleted;
    } catch (const std::exception& e) {
      logger_.Warnf("failed to delete task record {}: {}", t.id, e.what());
    }
  }
  logger_.Infof("deleted {}/{} task records for pool {}", deleted, tasks.size(), pool_id);
}

// Restorations end first because they use the tasks, then the tasks close, then the database they
// write to. No step's failure holds back the next, so as much as possible is released before the
// unmount.
void Service::UnmountTop(const std::string& pool_id) {
  try {
    CancelRestorationsByPoolID(pool_id);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to cancel restorations for pool {}: {}", pool_id, e.what());
  }
  CloseTasksByPoolID(pool_id);
  try {
    // Goes last and locks as well as closes: a database reopened between here and the unmount
    // would hold a file open on the volume and keep it busy. Resolving the path is inside the try,
    // so a pool that no longer resolves gives only a warning.
    volumes_.CloseByPathAndLock(VolumeDBPath(resolve_pool_path_(pool_id)));
  } catch (const std::exception& e) {
    logger_.Warnf("failed to close volume db of pool {}: {}", pool_id, e.what());
  }
}

void Service::CancelRestorationsByPoolID(const std::string& pool_id) {
  logger_.Infof("cancelling all restorations for storage pool {}", pool_id);
  std::vector<model::M365BackupTask> tasks;
  try {
    tasks = store_.GetTasksByStoragePool(pool_id);
  } catch (const std::exception& e) {
    // An unreadable list is an error here rather than an empty result, since the caller would
    // otherwise take it that no restoration was left to cancel.
    throw Error("failed to list tasks", e);
  }
  // Restorations.
  CancelRestorationsOfTasks(pool_id, tasks);
}

void Service::CloseTasksByPoolID(const std::string& pool_id) {
  std::vector<model::M365BackupTask> tasks;
  try {
    tasks = store_.GetTasksByStoragePool(pool_id);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to list tasks for pool {}: {}", pool_id, e.what());
    return;
  }
  for (const model::M365BackupTask& t : tasks) {
    try {
      // Every task of the pool is tried, open or not, so an exception is expected and logged at
      // debug level only. The public CloseTask below passes the same failure to its caller.
      manager_->CloseTask(t.id);
    } catch (const std::exception& e) {
      logger_.Debugf("task {} not open during close: {}", t.id, e.what());
    }
  }
}

void Service::CloseTask(const std::string& task_id) {
  try {
    manager_->CloseTask(task_id);
  } catch (const std::exception& e) {
    throw Error("close task", e);
  }
}

std::vector<model::M365BackupTask> Service::GetTasksByStoragePool(const std::string& pool_id) {
  return store_.GetTasksByStoragePool(pool_id);
}

bool Service::PoolLocked(const std::string& pool_id) {
  // The null test has to come first; without a storage encryption manager no pool counts as
  // locked.
  return storage_enc_mgr_ && !storage_enc_mgr_->IsStoragePoolUnlocked(pool_id);
}

std::optional<std::vector<std::string>> Service::EncryptedTaskIDsOfPool(const std::string& pool_id,
                                                                       std::string_view what) {
  std::vector<std::string> ids;
  try {
    for (const model::M365BackupTask& t : store_.GetTasksByStoragePool(pool_id)) {
      if (t.encryption_enabled) ids.push_back(CanonicalTaskID(t.id));
    }
  } catch (const std::exception& e) {
    logger_.Warnf("failed to list m365 tasks of storage pool {} for {}: {}", pool_id, what, e.what());
    // None means the answer is unknown, whereas an empty list means the pool has no encrypted
    // task. Ids collected before the failure are dropped, so a caller does not act on half a list.
    return std::nullopt;
  }
  return ids;
}

// The row is written before the task is set up on the pool. When the set-up fails, the row and
// whatever was already made are removed again, and the caller gets the set-up's error.
void Service::CreateTask(model::M365BackupTask& task) {
  try {
    store_.CreateTask(task);
  } catch (const std::exception& e) {
    throw Error("create task in store", e);
  }
  try {
    manager_->InitTask(task);
  } catch (const std::exception& init) {
    try {
      // Uses the full DeleteTask rather than deleting the row, because InitTask may have failed
      // after creating part of the data or the configuration copy.
      DeleteTask(task.id);
    } catch (const std::exception& rollback) {
      // Keeps the kind of the set-up failure, which is what the caller asked about, and attaches
      // the rollback's error as the cause. In this case the row may still be in the store.
      throw Error(vask::errors::KindOf(init),
                  fmt::format("initialize task failed: {}; rollback failed", init.what()), rollback);
    }
    throw Error("initialize task failed", init);
  }
}

UpdateTaskResult Service::UpdateTask(model::M365BackupTask& task) {
  model::M365BackupTask existing;
  // Must be the first step: it fills existing, from which the pool and tenant are taken below, and
  // it throws before anything is saved when the change is not allowed.
  const bool changed = CheckEncryptionChange(task, existing);  // Encryption.
  // The pool is not the caller's to change: the data stays where it is.
  task.storage_pool_id = existing.storage_pool_id;
  // Like the pool, the tenant is put back to the stored value. Since task is a reference, the
  // caller sees the corrected values too.
  task.tenant_id = existing.tenant_id;
  // Stands outside the try on purpose: a failure to save the row reaches the caller, whereas a
  // failure to copy it to the volume is only logged.
  store_.UpdateTaskSettings(task);
  try {
    // A copy refused by a locked volume is written once the lock ends.
    manager_->StoreTaskConfig(store_.GetTask(task.id), resolve_pool_path_(existing.storage_pool_id));
  } catch (const std::exception& e) {
    logger_.Warnf("failed to store task config in volume for task {}: {}", task.id, e.what());
  }
  // The target is reported even when nothing changed. Stored off and requested on gives changed
  // and encrypted both true, and a migration starts; on and on gives false and true, and
  // migration_result stays null.
  UpdateTaskResult result{changed, task.encryption_enabled};
  // Encryption: the data follows the flag.
  if (changed) StartUpdateMigration(task, result);
  return result;
}

void Service::DeleteTask(const std::string& task_id) {
  // Restorations: the task's restorations end before the task closes.
  CancelTaskRestorations(task_id);
  // Archives: so do its archive jobs.
  CancelTaskArchives(task_id);
  try {
    // A task that is not open is no obstacle to deletion, so an exception here is only logged.
    manager_->CloseTask(task_id);
  } catch (const std::exception& e) {
    logger_.Debugf("task {} not open during deletion: {}", task_id, e.what());
  }
  model::M365BackupTask task;
  try {
    // The row supplies the pool id needed to find the volume database. An unknown task id fails
    // here, before any stored data is touched.
    task = store_.GetTask(task_id);
  } catch (const std::exception& e) {
    throw Error("get task failed", e);
  }
  // The pool's copy of the configuration goes first: when the volume's
  // database cannot be written (it is held locked for a while after the
  // volume was unmounted), the deletion fails with the task's data intact
  // and can be asked again, instead of leaving a task without its data.
  try {
    // A copy left behind would let RestoreFromVolumeDB bring the deleted task back the next time
    // the pool becomes ready.
    console_backup_.DeleteTaskConfig(resolve_pool_path_(task.storage_pool_id), task.id);
  } catch (const std::exception& e) {
    throw Error(vask::errors::KindOf(e), fmt::format("delete task {} from volume db", task.id), e);
  }
  // An exception here goes straight to the caller with the row still stored, so the same deletion
  // can be asked again.
  manager_->DeleteTaskData(task);
  try {
    store_.DeleteCloudPendingRestoresByTask(task.id);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to clean up cloud pending restores for task {}: {}", task.id, e.what());
  }
  try {
    // The row goes last because it is what makes the task findable: as long as any required step
    // above fails, the task is still listed and can be deleted again.
    store_.DeleteTask(task.id);
  } catch (const std::exception& e) {
    throw Error("delete task from store", e);
  }
}

void Service::DeleteTenant(const std::string& tenant_id) {
  std::vector<model::M365BackupTask> tasks;
  try {
    tasks = store_.ListTasks();
  } catch (const std::exception& e) {
    throw Error("list tasks", e);
  }
  for (const model::M365BackupTask& t : tasks) {
    if (t.tenant_id != tenant_id) continue;
    try {
      // The first failure ends the loop, and tasks already deleted stay deleted. With tasks A, B
      // and C and a failure at B, A is gone while B, C and the tenant's records remain; a second
      // call finds only B and C.
      DeleteTask(t.id);
    } catch (const std::exception& e) {
      throw Error(vask::errors::KindOf(e), fmt::format("delete task {}", t.id), e);
    }
  }
  try {
    // Reached only when none of the tenant's tasks is left, so a task does not outlive the records
    // of its tenant.
    store_.DeleteTenantRecords(tenant_id);
  } catch (const std::exception& e) {
    throw Error("delete tenant records", e);
  }
  logger_.Infof("deleted M365 tenant {}", tenant_id);
}

void Service::TriggerAllUserSyncs() {
  std::vector<model::M365Application> apps;
  try {
    apps = store_.ListApplications();
  } catch (const std::exception& e) {
    logger_.Errorf("trigger all user syncs failed: list applications failed: {}", e.what());
    return;
  }
  // The object Trigger returns is dropped, which is why this does not wait for the syncs.
  for (const model::M365Application& app : apps) user_sync_->Trigger(app.tenant_id);
}

void Service::SyncTenantUsers(const vask::ctx::Context& ctx, const std::string& tenant_id) {
  std::shared_ptr<SyncDone> done = user_sync_->Trigger(tenant_id);
  // A context that ended counts only while the sync is still open, so a sync that finished at the
  // same moment reads as success. Only the end of the sync is waited for; its outcome is not
  // looked at here.
  if (!done->WaitFor(ctx.StopToken()) || (!done->Closed() && ctx.Done())) {
    throw Error(Kind::kCanceled, "context canceled", std::string(vask::errors::codes::kContextCanceled));
  }
}

void Service::ResumePendingTasks(const std::string& pool_id) {
  // The pool id is captured by value because the routine may run after the caller's string is
  // gone; Start, for one, passes a temporary.
  resumers_.Start([this, pool_id](std::stop_token stop) {
    std::vector<std::string> ids;
    try {
      ids = store_.ListTaskIDsWithPendingBackups(pool_id);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to list tasks with pending backups: {}", e.what());
      return;
    }
    for (const std::string& id : ids) {
      // Stop requests are noticed only between tasks, so an OpenTask already under way runs to its
      // end first.
      if (stop.stop_requested()) return;
      try {
        manager_->OpenTask(id);
        logger_.Infof("opened task {} to resume its pending backups", id);
      } catch (const std::exception& e) {
        logger_.Warnf("failed to open task {} to resume its pending backups: {}", id, e.what());
      }
    }
  });
}

AppGraphClient Service::GetGraphClient(const std::string& tenant_id) {
  // An injected client source takes the place of the whole path below, including the cache and the
  // need for a credential key.
  if (graph_client_override_) return graph_client_override_(tenant_id);
  // Returns a copy that shares the client, so a caller may go on using it after the entry was
  // evicted or dropped by DropGraphClient.
  if (auto cached = graph_clients_.Get(tenant_id)) return *cached;
  model::M365Application app;
  try {
    app = store_.GetTenantApplication(tenant_id);
  } catch (const std::exception& e) {
    throw Error("get application failed", e);
  }
  std::shared_ptr<msgraph::AuthProvider> provider;
  try {
    // Thrown inside the try so that a missing key reaches the caller under the same "create auth
    // provider failed" text as a credential that cannot be used.
    if (!credential_key_) throw Error(Kind::kUnavailable, "no credential key");
    provider = model::CreateAuthProvider(app, *credential_key_, msgraph::AuthSettingsFor(graph_settings_), &logger_);
  } catch (const std::exception& e) {
    throw Error("create auth provider failed", e);
  }
  std::shared_ptr<msgraph::Client> client = msgraph::NewClient(msgraph::ClientOptionsFor(graph_settings_));
  client->SetLogger(logger_).SetAuthProvider(std::move(provider)).SetRetryPolicy(
      std::make_shared<LimitedRetries>(kGraphClientMaxRetries));
  AppGraphClient entry{app.application_id, std::move(client)};
  // Only a complete entry is stored. A failure above leaves the cache as it was, and the next call
  // reads the application afresh.
  graph_clients_.Add(tenant_id, entry);
  return entry;
}

std::shared_ptr<msgraph::Client> Service::NewBearerGraphClient(const std::string& access_token) const {
  // Built anew on each call and never put in graph_clients_, which is keyed by tenant, so a client
  // made from a passed-in token is not handed to a tenant's backups. It needs neither a stored
  // application nor the credential key.
  std::shared_ptr<msgraph::Client> client = msgraph::NewClient(msgraph::ClientOptionsFor(graph_settings_));
  client->SetLogger(logger_).SetAuthProvider(msgraph::NewBearerTokenAuthProvider(access_token)).SetRetryPolicy(
      std::make_shared<LimitedRetries>(kGraphClientMaxRetries));
  return client;
}

void Service::CancelBackup(const std::string& task_id, const model::BackupID& id) {
  try {
    manager_->CancelBackup(task_id, id);
  } catch (const std::exception& e) {
    throw Error("cancel backup", e);
  }
}

}  // namespace sundrel::protect::m365backup::service
