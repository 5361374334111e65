#pragma once

// The one object through which the program reaches the Microsoft 365
// backup. The start-up wiring builds it, hands it its collaborators, starts
// it and stops it at teardown; the pool manager's hooks and the firmware
// unmount step call it.
//
//   Service s({.db = raw, .resolve_pool_path = paths, .pool_ready = ready, .logger = log});
//   s.SetConcurrency(4, 5, 5);
//   s.RegisterCreatePathFunc(create);
//   s.Start();
//   pools.AddOnStoragePoolReadyCallback(... s.OnStoragePoolReady() ...);
//   ...
//   s.Stop();
//
// Start runs the schedule checker and the retention worker over the task
// manager; Stop ends them and closes every open task and volume database.
// Neither fails: components log their own errors. A Start after Stop is not
// supported.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <string>
#include <vector>

#include "pkg/protect/m365backup/jobs/retention_worker.h"
#include "pkg/protect/m365backup/jobs/scheduler.h"
#include "pkg/protect/m365backup/model/credential.h"
#include "pkg/protect/m365backup/service/console_backup.h"
#include "pkg/protect/m365backup/service/task_manager.h"
#include "pkg/protect/m365backup/service/types.h"
#include "pkg/protect/m365backup/service/user_sync.h"
#include "pkg/protect/m365backup/store/task_store.h"
#include "pkg/protect/m365backup/volumedb/volume_db.h"
#include "pkg/protect/msgraph/settings.h"
#include "pkg/protect/msgraph/transport.h"
#include "pkg/util/expiringlru/expiring_lru.h"
#include "vask/logger/logger.h"

namespace vask::database {
class DB;
}

namespace sundrel::protect::m365backup::service {

inline constexpr int kMaxItemWorkerConcurrency = 4;
inline constexpr int kMaxTaskBackupConcurrency = 5;
inline constexpr int kMaxTaskRestoreConcurrency = 5;

inline constexpr std::size_t kGraphClientCacheSize = 32;
inline constexpr int kGraphClientMaxRetries = 5;

struct UpdateTaskResult {
  bool encryption_changed = false;
  bool target_encrypted = false;
};

// The users of one task with all their backup states.
struct UserWithStates {
  model::User user;
  std::vector<model::BackupState> states;
};
struct TaskUsersData {
  std::vector<UserWithStates> users;
  std::optional<model::TimePoint> next_trigger_time;
};
// The error log of the last backup of one user, opened beneath the task
// directory (no link followed); the caller owns the descriptor.
struct UserBackupErrorFile {
  int fd = -1;
  std::string file_path;  // for logs
  std::string user_name;
  model::TimePoint completed_at{};
};

// "<task id>/<user id>-<service>.log": the task id, the user id and the
// service (only the drive is accepted); else "invalid errorListPath"
// (kind invalid, code kErrInvalidErrorListPath).
struct ErrorListPath {
  std::string task_id;
  std::string user_id;
  model::M365Service service = model::M365Service::kDrive;
};
ErrorListPath ParseErrorListPath(std::string_view path);

class Service {
 public:
  struct Deps {
    std::shared_ptr<vask::database::DB> db;
    StoragePoolPathFunc resolve_pool_path;
    StoragePoolReadyFunc pool_ready;                            // may be empty
    std::shared_ptr<StorageEncryptionManager> storage_enc_mgr;  // may be null
    vask::logger::Logger logger;
    TaskManager::Clock now;  // expiry of sent task failures; steady clock when unset
    std::chrono::milliseconds scheduler_tick = std::chrono::seconds(30);
    std::chrono::milliseconds retention_period = std::chrono::hours(24);
    // Opens the tenants' sealed credentials; without it no Graph client is made.
    std::shared_ptr<const model::CredentialKey> credential_key;
    msgraph::Settings graph_settings;
    jobs::Scheduler::Clock scheduler_now;  // the system clock when unset
    std::chrono::milliseconds user_sync_interval = std::chrono::hours(4);
    std::chrono::milliseconds user_sync_backoff = std::chrono::seconds(1);
    BackupManagerTimings backup_timings;
    onedrive::BackupManagerOptions engine_options;
    // The Graph client of a tenant; unset: built from the stored sealed
    // credential (GetGraphClient).
    GraphClientFunc graph_client;
  };

  explicit Service(Deps deps);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A value in 1..cap is kept, any other becomes the cap (4, 5, 5).
  void SetConcurrency(int item_workers, int task_backups, int task_restores);
  int ItemWorkerConcurrency() const { return item_worker_concurrency_; }
  int TaskBackupConcurrency() const { return task_backup_concurrency_; }
  int TaskRestoreConcurrency() const { return task_restore_concurrency_; }

  void RegisterCreatePathFunc(CreatePathFunc fn) { manager_->RegisterCreatePathFunc(std::move(fn)); }
  void RegisterDeletePathFunc(DeletePathFunc fn) { manager_->RegisterDeletePathFunc(std::move(fn)); }
  void RegisterEventCenter(std::shared_ptr<EventCenter> events);
  // The event center the task events go to; null until one is registered.
  EventCenter* Events() const { return events_.get(); }
  void SetEncryptionMigrationCallbacks(EncryptionMigrationProgressCallback progress,
                                       EncryptionMigrationFailedCallback failed,
                                       EncryptionMigrationCompleteCallback completed);

  // Re-initialises, for each pool service folder, the task directories
  // that PostgreSQL knows but the pool's volume.db lacks.
  void PostConsoleRestore(const std::vector<std::string>& pool_paths);

  void Start();
  void Stop();
  bool IsRunning() const { return is_running_; }

  // The pool manager's hooks, by pool id.
  std::function<void(const std::string& pool_id)> OnStoragePoolReady();
  std::function<void(const std::string& pool_id)> OnStoragePoolNotReady();
  std::function<void(const std::string& pool_id)> OnStoragePoolRemoved();
  // Before a pool volume is unmounted: closes the pool's tasks and its
  // volume.db, which stays locked for a while.
  void UnmountTop(const std::string& pool_id);
  void CancelRestorationsByPoolID(const std::string& pool_id);
  void CloseTasksByPoolID(const std::string& pool_id);
  void DeleteTaskRecordsByPoolID(const std::string& pool_id);

  std::shared_ptr<Task> OpenTask(const std::string& task_id) { return manager_->OpenTask(task_id); }
  void CloseTask(const std::string& task_id);
  std::vector<model::M365BackupTask> GetTasksByStoragePool(const std::string& pool_id);
  // True when a storage encryption manager exists and does not report the
  // pool unlocked.
  bool StoragePoolLocked(const std::string& pool_id) { return PoolLocked(pool_id); }

  // Task and tenant operations.
  void CreateTask(model::M365BackupTask& task);
  model::M365BackupTask GetTask(const std::string& task_id) { return store_.GetTask(task_id); }
  std::vector<model::M365BackupTask> ListTasks() { return store_.ListTasks(); }
  // Writes only what a caller may change. Until the encryption migration is
  // available a change of the encryption flag is refused (kind unsupported).
  UpdateTaskResult UpdateTask(model::M365BackupTask& task);
  void DeleteTask(const std::string& task_id);
  void DeleteTenant(const std::string& tenant_id);

  // Tenant user sync: every tenant, without waiting; one tenant, waiting
  // until its sync (a running one is joined) has ended or `ctx` ends (then
  // "context canceled", while the sync goes on).
  void TriggerAllUserSyncs();
  void SyncTenantUsers(const vask::ctx::Context& ctx, const std::string& tenant_id);
  UserSyncManager& UserSync() { return *user_sync_; }

  // Task users: every tenant user of the task's tenant (deleted ones and
  // guests included, by display name) with their states, read in one query.
  TaskUsersData GetTaskUsersWithStates(const std::string& task_id);
  // Not-exist (kind not found, code kErrNoErrorList) when the user's last
  // backup left no error list; "error file path ... outside task base"
  // when the stored path does not lie beneath the task directory.
  UserBackupErrorFile GetErrorListByPath(std::string_view path);

  // Opens, one after the other, the tasks with queued or interrupted
  // backups whose pool is ready, so that their backup loops take them up;
  // `pool_id` empty: every pool. Runs in the background.
  void ResumePendingTasks(const std::string& pool_id);
  void CancelBackup(const std::string& task_id, const model::BackupID& id);
  std::map<std::string, model::TimePoint> GetLastBackupTime(const std::vector<std::string>& task_ids) {
    return store_.GetLastBackupTime(task_ids);
  }
  std::map<std::string, store::UserStatusCount> GetUserStatusCount(const std::vector<std::string>& task_ids) {
    return store_.GetUserStatusCount(task_ids);
  }
  std::map<std::string, store::UserStatusCount> GetCloudBackupStatusCount(const std::vector<std::string>& task_ids) {
    return store_.GetCloudBackupStatusCount(task_ids);
  }
  std::map<std::string, model::CloudBackupState> GetCloudBackupStatesForUsers(
      const std::string& task_id, model::EntityType type, const std::vector<std::string>& entity_ids) {
    return store_.GetCloudBackupStatesForUsers(task_id, type, entity_ids);
  }

  // Protection locks and statistics.
  std::vector<model::ProtectionLock> GetProtectionLocks(const std::string& task_id) {
    return store_.ListProtectionLocks(task_id);
  }
  void CreateProtectionLock(const std::string& task_id, model::TimePoint time) {
    store_.CreateProtectionLock(task_id, time);
  }
  // No ids: every lock of the task.
  void DeleteProtectionLocks(const std::string& task_id, const std::vector<std::string>& lock_ids) {
    store_.DeleteProtectionLocks(task_id, lock_ids);
  }
  std::vector<store::ProtectionLockWithCount> GetProtectionLocksWithUserCounts(const std::string& task_id) {
    return store_.GetProtectionLocksWithUserCounts(task_id);
  }
  std::int64_t PreviewProtectedUserCount(const std::string& task_id, model::TimePoint time) {
    return store_.GetProtectedUserCount(task_id, time);
  }
  std::vector<store::BackupStatistic> GetBackupStatistics(const std::string& task_id, std::int64_t interval_seconds,
                                                          model::TimePoint from, model::TimePoint to) {
    return store_.GetBackupStatistics(task_id, interval_seconds, from, to);
  }

  // The tenant's Graph client and its application id, made once and kept
  // for the 32 most recently used tenants.
  AppGraphClient GetGraphClient(const std::string& tenant_id);
  // Forgets the tenant's client (its application was stored again, or its
  // credential was refused).
  void DropGraphClient(const std::string& tenant_id) { graph_clients_.Remove(tenant_id); }
  std::size_t CachedGraphClients() const { return graph_clients_.Size(); }
  // Onboarding: a Graph client authorised by an administrator's bearer
  // token, with the tenant clients' settings, logger and retry limit; the
  // key that seals stored credentials (null without one); the settings.
  std::shared_ptr<msgraph::Client> NewBearerGraphClient(const std::string& access_token) const;
  std::shared_ptr<const model::CredentialKey> CredentialKeyRef() const { return credential_key_; }
  const msgraph::Settings& GraphSettings() const { return graph_settings_; }
  const vask::logger::Logger& Logger() const { return logger_; }

  store::TaskStore& Store() { return store_; }
  TaskManager& Manager() { return *manager_; }
  volumedb::VolumeDBManager& Volumes() { return volumes_; }

 private:
  // The task opener the scheduler and the retention worker use.
  class Opener : public jobs::TaskManager {
   public:
    explicit Opener(service::TaskManager& m) : m_(m) {}
    std::shared_ptr<jobs::ServiceTask> OpenTask(const std::string& task_id) override { return m_.OpenTask(task_id); }

   private:
    service::TaskManager& m_;
  };

  bool PoolLocked(const std::string& pool_id);

  store::TaskStore store_;
  vask::logger::Logger logger_;
  StoragePoolPathFunc resolve_pool_path_;
  std::shared_ptr<StorageEncryptionManager> storage_enc_mgr_;
  volumedb::VolumeDBManager volumes_;
  ConsoleBackup console_backup_;
  std::unique_ptr<service::TaskManager> manager_;
  Opener opener_;
  std::unique_ptr<jobs::Scheduler> scheduler_;
  std::unique_ptr<jobs::RetentionWorker> retention_worker_;
  std::unique_ptr<UserSyncManager> user_sync_;
  GraphClientFunc graph_client_override_;
  std::mutex resume_mu_;
  struct Resumer {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Resumer> resumers_;
  bool is_running_ = false;
  int item_worker_concurrency_ = kMaxItemWorkerConcurrency;
  int task_backup_concurrency_ = kMaxTaskBackupConcurrency;
  int task_restore_concurrency_ = kMaxTaskRestoreConcurrency;
  std::shared_ptr<const model::CredentialKey> credential_key_;
  msgraph::Settings graph_settings_;
  expiringlru::ExpiringLRU<std::string, AppGraphClient> graph_clients_;
  std::shared_ptr<EventCenter> events_;
  EncryptionMigrationProgressCallback on_progress_;
  EncryptionMigrationFailedCallback on_failed_;
  EncryptionMigrationCompleteCallback on_completed_;
};

}  // namespace sundrel::protect::m365backup::service
