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

#include "internal/protect/m365backup/jobs/retention_worker.h"
#include "internal/protect/m365backup/jobs/scheduler.h"
#include "internal/protect/m365backup/model/credential.h"
#include "internal/protect/m365backup/service/console_backup.h"
#include "internal/protect/m365backup/service/task_manager.h"
#include "internal/protect/m365backup/service/types.h"
#include "internal/protect/m365backup/service/user_sync.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "internal/protect/m365backup/volumedb/volume_db.h"
#include "internal/protect/msgraph/settings.h"
#include "internal/protect/msgraph/transport.h"
#include "pkg/util/expiringlru/expiring_lru.h"
#include "vask/logger/logger.h"
// Media.
#include "internal/protect/m365backup/media/streaming.h"
#include "internal/protect/m365backup/media/thumbnail_cache.h"
#include "internal/protect/repository/v2/object_reader.h"
#include "pkg/thumbnail/thumbnail.h"
#include "vask/ctx/context.h"
// Recovery and volume migrations.
#include "internal/protect/m365backup/service/volume_migrations.h"
// Restorations.
#include "internal/protect/m365backup/restore/restore_manager.h"
// Encryption.
#include "internal/protect/m365backup/service/encryption.h"
// FUSE view.
#include "internal/protect/m365backup/fuseview/fuse_manager.h"
// Cloud import.
#include "internal/protect/m365backup/service/cloud_import.h"
// Cloud task restore.
#include "internal/protect/m365backup/service/cloud_task_restore.h"

namespace vask::database {
class DB;
}
// Cloud copy.
namespace sundrel::protect::m365backup::cloud {
class CloudBackupService;
class ObjectStorage;
struct CloudFormats;
}  // namespace sundrel::protect::m365backup::cloud

namespace sundrel::protect::m365backup::service {

inline constexpr int kMaxItemWorkerConcurrency = 4;
inline constexpr int kMaxTaskBackupConcurrency = 5;
inline constexpr int kMaxTaskRestoreConcurrency = 5;

inline constexpr std::size_t kGraphClientCacheSize = 32;
inline constexpr int kGraphClientMaxRetries = 5;

struct UpdateTaskResult {
  bool encryption_changed = false;
  bool target_encrypted = false;
  // Encryption: the outcome of the migration the update started, else null.
  std::shared_ptr<Latch<TaskBatchResult>> migration_result;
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

// Restorations.
// Called on every status or progress change of a restoration, from several
// threads at once.
using RestorationStatusChangedCallback = std::function<void(
    const vask::ctx::Context& ctx, const model::Restoration& restoration, const restore::RestorationScope& scope)>;
struct RestorationWithUsers {
  model::Restoration restoration;
  model::User source_user;
  model::User target_user;
};
struct CreatedRestoration {
  model::Restoration restoration;
  model::User source_user;
  model::User target_user;
};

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
    // Media.
    // The thumbnail maker; null: one with the default tools.
    std::shared_ptr<const thumbnail::Generator> thumbnail_gen;
    // The thumbnail cache's clock; the steady clock when unset.
    media::ThumbnailCache::Clock thumbnail_now;
    // Restorations: the progress write period of a running restoration and
    // the restore queue's fallback check period.
    std::chrono::milliseconds restore_progress_interval = std::chrono::seconds(5);
    std::chrono::milliseconds restore_fallback = std::chrono::seconds(30);
    // Cloud copy: the claim loops' fallback period and the progress save
    // period of a running copy.
    std::chrono::milliseconds cloud_tick = std::chrono::seconds(30);
    std::chrono::milliseconds cloud_progress_interval = std::chrono::seconds(5);
    // The pools' volume.db cache (its lock time after an unmount hook), and
    // how often a configuration copy that a locked volume refused is tried
    // again.
    volumedb::VolumeDBManager::Options volume_options;
    std::chrono::milliseconds config_copy_retry = std::chrono::seconds(1);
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

  // For each pool service folder in order: rebuilds the PostgreSQL rows of
  // the tasks copied on the pool, then re-initialises the task directories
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

  // Media.
  // What a browser shows of a backed-up OneDrive file at a browse version
  // (media.cpp). The item id "root" names the root folder. A version
  // without a local backup fails with "no local backup at version %d for
  // item %s" (kind not found), except in IsHLSSupported and
  // CleanupHLSCache; a locked encrypted pool with "storage pool is locked".
  // Codes of media/errors.h: a folder or a type without thumbnails
  // kErrThumbnailNotApplicable, a folder's preview or manifest
  // kErrPreviewNotApplicable, no streaming manager
  // kErrHLSStreamingNotAvailable, a refused video
  // kErrHLSStreamingNotSupported, media before its manifest
  // kErrHLSFilesNotReady.
  struct HLSManifest {
    std::string path;  // the playlist file
    std::string key;   // the cache key: "<task>-<user>-<item>-<version>"
  };
  // The JPEG bytes of a thumbnail at most 310 pixels wide, from the cache
  // when it was made within the hour. Too little room in the temporary
  // folder for a copy of the file: kErrThumbnailNotApplicable.
  std::string GetOneDriveThumbnail(const vask::ctx::Context& ctx, const std::string& task_id,
                                   const std::string& user_id, const std::string& item_id, std::uint64_t version);
  // The item's own bytes; the caller closes the stream.
  std::unique_ptr<repository::v2::ObjectReader> GetOneDrivePreview(const vask::ctx::Context& ctx,
                                                                   const std::string& task_id,
                                                                   const std::string& user_id,
                                                                   const std::string& item_id, std::uint64_t version);
  // Makes the HLS presentation when the cache lacks it ("get HLS manifest:
  // ..." around the streaming manager's error).
  HLSManifest GetOneDriveHLSManifest(const vask::ctx::Context& ctx, const std::string& task_id,
                                     const std::string& user_id, const std::string& item_id, std::uint64_t version);
  // The media file of a presentation already made; nothing is made.
  std::string GetOneDriveHLSMedia(const vask::ctx::Context& ctx, const std::string& task_id,
                                  const std::string& user_id, const std::string& item_id, std::uint64_t version);
  // False for folders, refused streams and without a streaming manager.
  bool IsHLSSupported(const vask::ctx::Context& ctx, const std::string& task_id, const std::string& user_id,
                      const std::string& item_id, std::uint64_t version);
  // Removes the key's presentation ("root" is not resolved).
  void CleanupHLSCache(const std::string& task_id, const std::string& user_id, const std::string& item_id,
                       std::uint64_t version);
  // Makes the streaming manager over the media tools (the transcoder, with
  // the wrapper that starts it, and the probe); the wiring calls it once,
  // before Start. An empty cache folder keeps the streaming manager's
  // default.
  void InitStreamingManager(ffmpeg::Tools tools, const std::string& cache_dir = "");
  // Null until InitStreamingManager.
  media::StreamingManager* Streaming() { return streaming_.get(); }
  media::ThumbnailCache& Thumbnails() { return *thumbnail_cache_; }
  // Removes the HLS folders and cached thumbnails of the pool's encrypted
  // tasks (plaintext derived from data that is locked away with the pool).
  void RemoveMediaOfEncryptedTasks(const std::string& pool_id);

  // Recovery and volume migrations (volume_migrations.cpp).
  // The waits between failed attempts of the volume migrations (2 s
  // doubling up to 30 s); set before Start.
  void SetVolumeMigrationRetry(std::chrono::milliseconds first, std::chrono::milliseconds max);
  VolumeMigrator& VolumeMigrations();
  ConsoleBackup& ConsoleBackups() { return console_backup_; }

  // Restorations (restorations.cpp). Users are looked up within the task's
  // tenant: an unknown e-mail fails with restore::kErrUserNotFound. A
  // restoration is reached only through its own task: an id of another
  // task, or of none, fails with restore::kErrRestorationNotFound; a cancel
  // of a finished one with restore::kErrRestorationCannotBeCancelled.
  void AddOnRestorationStatusChangedCallback(RestorationStatusChangedCallback cb);
  CreatedRestoration CreateOneDriveRestorationByEmail(const vask::ctx::Context& ctx, const std::string& task_id,
                                                      const std::string& source_email,
                                                      const std::string& target_email, std::uint64_t version,
                                                      const std::vector<std::string>& item_ids,
                                                      const std::string& conflict_resolution,
                                                      bool restore_permissions, const std::string& restore_path);
  // "items list cannot be empty" (kind invalid) stores nothing.
  model::Restoration CreateOneDriveRestoration(const vask::ctx::Context& ctx, const std::string& task_id,
                                               const std::string& source_user_id, const std::string& target_user_id,
                                               std::uint64_t version, const std::vector<std::string>& item_ids,
                                               const std::string& conflict_resolution, bool restore_permissions,
                                               const std::string& restore_path);
  // Newest first; a restoration whose user row is gone is left out.
  std::vector<RestorationWithUsers> ListOneDriveRestorationsWithUsers(const vask::ctx::Context& ctx,
                                                                      const std::string& task_id);
  RestorationWithUsers GetOneDriveRestorationWithUsers(const vask::ctx::Context& ctx, const std::string& task_id,
                                                       const std::string& restoration_id);
  // Returns once the restoration reads cancelled.
  void CancelOneDriveRestoration(const vask::ctx::Context& ctx, const std::string& task_id,
                                 const std::string& restoration_id);
  restore::RestorationScope GetRestorationScope(const model::Restoration& restoration);
  // The folder of the pool's restoration error logs, "<id>.log" each.
  std::string RestoreErrorLogFolder(const std::string& pool_id);
  restore::RestoreManager& Restores() { return *restore_manager_; }

  // Encryption (encryption.cpp). Migrations run one at a time in the whole
  // service; their progress and ends reach the callbacks of
  // SetEncryptionMigrationCallbacks.
  // Runs the migrations of the tasks towards the target, each on a routine
  // of its own; never fails. A task whose migration a later one in the
  // other direction replaced is in neither list of the result; one closed
  // while its migration ran is among the failed (kErrMigrationInterrupted).
  BatchQueues EncryptTasksBatch(const std::vector<TaskBatchInfo>& tasks, bool encrypt);
  // Saves only the task's encryption flag; true when it changed. A change
  // on a locked pool fails with "storage pool is locked", saving nothing.
  // Switching encryption on abandons a pending pool-wide decryption.
  bool UpdateTaskEncryptionOnly(const model::M365BackupTask& task);
  // Before a pool password is deleted: switches every task of the pool to
  // plaintext and starts their decryptions. `waiter` (null when nothing
  // remains to wait for) receives none once all of them ended, or why the
  // password must stay.
  struct PoolDecryption {
    bool triggered = false;
    std::shared_ptr<MigrationDone> waiter;
  };
  PoolDecryption DisableEncryptionForPool(const vask::ctx::Context& ctx, const std::string& pool_id);
  // True when a task of the pool has encryption on, migrates, or holds an
  // encrypted chunk; an audit that fails throws ("disk audit for task %s").
  bool HasPendingEncryptedData(const vask::ctx::Context& ctx, const std::string& pool_id);
  // After an unlock (and a pool-ready): resumes the pool's migrations that
  // a restart, an unmount or a close cut short.
  void ResumePendingMigrationsForPool(const std::string& pool_id);
  void AcquireMigrationSlot(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& task_id);
  void ReleaseMigrationSlot(const std::string& pool_id, const std::string& task_id);
  // The task's migration for its API answer, none without one or when it
  // cannot be read; a task that is not open is read without opening it.
  std::optional<MigrationStateResponse> GetMigrationStateForAPI(const std::string& task_id);
  MigrationLocker& Migrations() { return migration_locker_; }

  // Archives (archives.cpp). The zip archive jobs live outside the service;
  // it reaches them through these hooks, set once by the wiring:
  // `cancel_task` cancels a task's running jobs and waits for them (before
  // DeleteTask closes the task), `remove_tasks` removes the staged
  // archives of tasks (when the pool of encrypted ones goes not-ready).
  struct ArchiveHooks {
    std::function<void(const std::string& task_id)> cancel_task;
    std::function<void(const std::vector<std::string>& task_ids)> remove_tasks;
  };
  void RegisterArchiveHooks(ArchiveHooks hooks);
  void CancelTaskArchives(const std::string& task_id);
  void RemoveArchivesOfEncryptedTasks(const std::string& pool_id);

  // Cloud copy (cloud_backup.cpp). Makes the cloud backup service over the
  // storage (once; a second call is ignored) and, when the service already
  // runs, starts it. Finished local backups and task triggers of every
  // task, open or not, reach it from then on.
  void RegisterCloudStorage(std::shared_ptr<cloud::ObjectStorage> storage, const cloud::CloudFormats& formats);
  // Null before RegisterCloudStorage.
  cloud::CloudBackupService* CloudService() { return Cloud().get(); }

  // Cloud import (cloud_import.cpp): the cloud tasks of the tenants that
  // have a local application, and the import of one onto a pool. Without
  // cloud storage both fail with "cloud storage not configured" (kind
  // unavailable).
  std::vector<CloudTaskListing> ListCloudTasks(const vask::ctx::Context& ctx);
  ImportCloudTaskResult ImportCloudTask(const vask::ctx::Context& ctx, const ImportCloudTaskRequest& req);

  // Cloud task restore (cloud_task_restore.cpp): the whole-task restores
  // from the cloud, null without cloud storage; the display name of a user
  // of the task, empty when the task or the user cannot be read.
  TaskCloudRestorer* CloudTaskRestores();
  std::string GetCloudUserDisplayName(const std::string& task_id, const std::string& user_id);
  // Resumes, once while running with cloud storage, the user restores a
  // stop cut short (the pending rows); rows of tasks that cannot be opened
  // are deleted, rows of a task already being restored wait.
  void ResumeCloudRestores();

  // FUSE view (fuse_view.cpp): the path of a backed-up object in the
  // read-only view of the open tasks' repositories; none while the view is
  // not mounted (Start mounts it, Stop unmounts it; a failed mount is logged
  // and the service runs without it).
  std::optional<std::string> GetFUSEItemPath(const std::string& task_id, const std::string& bucket_name,
                                             const std::string& object_id);
  fuseview::FUSEManager& FUSE() { return *fuse_manager_; }

  // User readers (user_reader.cpp): one user's OneDrive backup reader at a
  // browse version, for browsing, media and restorations alike.
  struct UserDriveReader {
    std::shared_ptr<Task> task;
    std::unique_ptr<onedrive::BackupReader> reader;  // the caller closes it
  };
  // The contexts that wrap the failures of the opener's three steps.
  struct UserReaderTexts {
    std::string_view open_task = "get active task";
    std::string_view bucket = "get bucket failed";
    std::string_view open_reader = "open backup reader";
  };
  // The task the task manager shares, a failure to open it wrapped in
  // `context`.
  std::shared_ptr<Task> OpenTaskAs(const std::string& task_id, std::string_view context);
  // Opens the task, checks the user id ("invalid user id",
  // kErrInvalidUserID) before any path or bucket is made from it, and opens
  // the reader over the user's drive bucket.
  UserDriveReader OpenUserDriveReader(const std::string& task_id, const std::string& user_id);
  UserDriveReader OpenUserDriveReader(const std::string& task_id, const std::string& user_id,
                                      const UserReaderTexts& texts);
  // Whether the task has a local backup of the user's drive at the version;
  // a task id that does not parse fails with "parse taskID: ...".
  bool HasLocalDriveSnapshot(const std::string& task_id, const std::string& user_id, std::uint64_t version);
  // The same, its failures wrapped in "check local snapshot".
  bool CheckLocalDriveSnapshot(const std::string& task_id, const std::string& user_id, std::uint64_t version);
  // Fails with "no local backup at version %d for item %s" (kind not found)
  // when there is none.
  void RequireLocalDriveSnapshot(const std::string& task_id, const std::string& user_id, const std::string& item_id,
                                 std::uint64_t version);

  // The task opener the scheduler and the retention worker use: the jobs'
  // view of a task manager.
  class Opener : public jobs::TaskManager {
   public:
    explicit Opener(service::TaskManager& m) : m_(m) {}
    std::shared_ptr<jobs::ServiceTask> OpenTask(const std::string& task_id) override { return m_.OpenTask(task_id); }

   private:
    service::TaskManager& m_;
  };

 private:

  bool PoolLocked(const std::string& pool_id);
  // The canonical ids of the pool's encrypted tasks; none (after a warning
  // naming `what` the list was for) when the tasks cannot be listed.
  std::optional<std::vector<std::string>> EncryptedTaskIDsOfPool(const std::string& pool_id, std::string_view what);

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
  // The resumptions of pending backups, one routine each.
  BackgroundWorkers resumers_;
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
  // Media.
  void InitMedia(const Deps& deps);
  std::shared_ptr<const thumbnail::Generator> thumbnail_gen_;
  std::unique_ptr<media::ThumbnailCache> thumbnail_cache_;
  std::unique_ptr<media::StreamingManager> streaming_;
  // Recovery and volume migrations.
  std::mutex volume_migrator_mu_;
  std::chrono::milliseconds volume_migration_first_retry_ = std::chrono::seconds(2);
  std::chrono::milliseconds volume_migration_max_retry_ = std::chrono::seconds(30);
  std::unique_ptr<VolumeMigrator> volume_migrator_;
  // Restorations.
  // The executor and the scope computer the restore manager calls.
  class RestoreBridge : public restore::RestorationExecutor, public restore::ScopeComputer {
   public:
    explicit RestoreBridge(Service& s) : s_(s) {}
    void Execute(const vask::ctx::Context& ctx, model::Restoration r) override { s_.ExecuteRestoration(ctx, r); }
    restore::RestorationScope ComputeScope(const vask::ctx::Context& ctx, const model::Restoration& r) override {
      return s_.ComputeRestorationScope(ctx, r);
    }

   private:
    Service& s_;
  };
  struct OpenedReader {
    std::shared_ptr<Task> task;
    std::unique_ptr<onedrive::BackupReader> reader;
  };
  void InitRestorations(const Deps& deps);
  void StartRestorations();
  void CloseRestorations();
  void CreateRestoreErrorLogFolder(const std::string& pool_path);
  void CancelRestorationsOfTasks(const std::string& pool_id, const std::vector<model::M365BackupTask>& tasks);
  void CancelTaskRestorations(const std::string& task_id);
  void PublishRestorationStatusChanged(const vask::ctx::Context& ctx, const model::Restoration& restoration);
  OpenedReader OpenRestorationReader(const std::string& task_id, const std::string& source_user_id);
  std::int64_t EstimateTotalItems(const vask::ctx::Context& ctx, const std::string& task_id,
                                  const std::string& source_user_id, std::uint64_t version,
                                  const std::vector<std::string>& item_ids);
  void ExecuteRestoration(const vask::ctx::Context& ctx, const model::Restoration& restoration);
  void ExecuteOneDriveRestoration(const vask::ctx::Context& ctx, const model::Restoration& restoration);
  restore::RestorationScope ComputeRestorationScope(const vask::ctx::Context& ctx,
                                                    const model::Restoration& restoration);
  model::Restoration GetTaskRestoration(const vask::ctx::Context& ctx, const std::string& task_id,
                                        const std::string& restoration_id);
  std::chrono::milliseconds restore_progress_interval_ = std::chrono::seconds(5);
  std::mutex restoration_cb_mu_;
  RestorationStatusChangedCallback restoration_cb_;
  std::unique_ptr<RestoreBridge> restore_bridge_;
  std::unique_ptr<restore::RestoreManager> restore_manager_;
  // Encryption.
  void InstallEncryptionMigrationHandlers();
  void OnEncryptionMigrationComplete(const std::string& task_id, const std::string& pool_id,
                                     const std::string& target);
  void OnEncryptionMigrationFailed(const std::string& task_id, const std::string& pool_id, const std::string& target,
                                   const std::string& error);
  void OnEncryptionMigrationInterrupted(const std::string& task_id, const std::string& pool_id,
                                        const std::string& target);
  std::shared_ptr<MigrationDone> TriggerEncryptionMigration(const std::string& task_id, bool encrypt,
                                                            std::stop_token stop);
  void StartUpdateMigration(const model::M365BackupTask& task, UpdateTaskResult& result);
  // The stored row into `existing`; true when the flag changes. A change
  // on a locked pool fails with "storage pool is locked".
  bool CheckEncryptionChange(const model::M365BackupTask& task, model::M365BackupTask& existing);
  void SaveEncryptionFlag(const std::string& task_id, bool enabled);
  void SyncTaskConfigToVolume(const model::M365BackupTask& task);
  struct DiskAnswer {
    repository::v2::DiskEncryptionState state = repository::v2::DiskEncryptionState::kEmpty;
    bool known = false;
  };
  DiskAnswer TaskDiskEncryptionState(const model::M365BackupTask& task);
  bool TaskHasEncryptedData(const model::M365BackupTask& task);
  void ReconcileEncryptionStateForPool(const std::string& pool_id);
  void ReconcileTaskEncryptionState(const model::M365BackupTask& task);
  void ResumePendingMigrations();
  void ResumeTaskMigrationIfNeeded(const model::M365BackupTask& task);
  MigrationLocker migration_locker_{logger_};
  // Archives.
  std::mutex archive_hooks_mu_;
  ArchiveHooks archive_hooks_;
  // Cloud copy.
  void InitCloud(const Deps& deps);
  void StartCloud();
  void StopCloud();
  void PassCloudRestoreConcurrency();
  std::shared_ptr<cloud::CloudBackupService> Cloud() const;
  mutable std::mutex cloud_mu_;
  std::chrono::milliseconds cloud_tick_ = std::chrono::seconds(30);
  std::chrono::milliseconds cloud_progress_interval_ = std::chrono::seconds(5);
  std::shared_ptr<cloud::CloudBackupService> cloud_backup_;
  // Cloud task restore.
  std::mutex cloud_task_restore_mu_;
  std::unique_ptr<TaskCloudRestorer> cloud_task_restorer_;
  std::atomic<bool> cloud_restores_resumed_{false};
  // FUSE view: gone before the task manager its requests read.
  void InitFUSE();
  void MountFUSE();
  void UnmountFUSE();
  std::unique_ptr<fuseview::FUSEManager> fuse_manager_;
  // Last, so that its routines end first.
  BackgroundWorkers encryption_workers_;
};

}  // namespace sundrel::protect::m365backup::service
