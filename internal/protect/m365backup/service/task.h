#pragma once

// The open runtime of one Microsoft 365 backup task: its repository and its
// task.db on the pool, and for an encrypted task the chunk encryptor built
// from the pool's master key. Only the task manager builds runtimes; every
// other user gets the shared instance from it.
//
// PostgreSQL is authoritative; task.db mirrors the task's backup states and
// snapshots so that the pool can rebuild them after a console restore. Every
// change made here goes to PostgreSQL first and to the mirror after; a
// failed mirror write is logged, except inside a backup claim, where it
// rolls the claim back.
//
// Once the pool stops being ready an encrypted task keeps a locked
// encryptor: its chunk writes and reads fail with "storage pool is locked"
// and nothing of it is written in plaintext.
//
// Safe for concurrent use: PostgreSQL transactions and the SQLite file's
// own lock serialise the writes; the encryptor has its own lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/protect/m365backup/jobs/service.h"
#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/service/backup_manager.h"
#include "internal/protect/m365backup/service/encryption.h"
#include "internal/protect/m365backup/service/types.h"
#include "internal/protect/m365backup/store/task_db.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "internal/protect/m365backup/volumedb/volume_db.h"
#include "internal/protect/repository/v2/repository.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::service {

// The encryption part of a runtime.
struct TaskConfig {
  std::string task_id;
  std::string storage_pool_id;
  bool encryption_enabled = false;
  std::shared_ptr<StorageEncryptionManager> storage_enc_mgr;  // may be null: every pool counts as unlocked
  EncryptionMigrationCompleteCallback on_encryption_migration_complete;
  EncryptionMigrationProgressCallback on_encryption_migration_progress;
  EncryptionMigrationFailedCallback on_encryption_migration_failed;
  // Encryption migration: called when the task is closed while its
  // migration runs (the worker stops without calling either end callback).
  EncryptionMigrationCompleteCallback on_encryption_migration_interrupted;
};

// Cloud copy: how a runtime reaches the cloud backup service; both empty
// while the program has no cloud storage.
struct CloudHooks {
  // True while the program has a cloud storage.
  std::function<bool()> available;
  // After every finalised backup of a unit.
  std::function<void(const std::string& task_id, const model::BackupID& id)> unit_backup_finished;
  // Queues the task-level cloud copy at the priority; throws on failure.
  std::function<void(const std::string& task_id, int priority)> trigger_task;
};

struct TaskDeps {
  TaskConfig config;
  std::string base_path;  // the task directory
  store::TaskStore* store = nullptr;
  vask::logger::Logger logger;
  std::function<model::M365BackupTask()> get_task;  // the record, read fresh
  BackupFailedCallback on_backup_failed;
  int item_worker_concurrency = 4;
  int task_backup_concurrency = 5;
  // The tenant's Graph client for the backup loop.
  std::function<AppGraphClient()> get_graph_client;
  BackupManagerTimings backup_timings;
  onedrive::BackupManagerOptions engine_options;
  // Cloud copy.
  CloudHooks cloud;
};

// The entity id itself when it may name per-user files and buckets: it must
// match
// [A-Za-z0-9!._-]{1,128} and be neither "." nor ".."; else "invalid user id"
// (kind invalid).
std::string ValidUserID(const std::string& id);

class Task : public jobs::ServiceTask {
 public:
  explicit Task(TaskDeps deps);
  ~Task() override;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Opens the repository and task.db, re-queues interrupted backups and
  // starts the task's backup loop.
  // An encrypted task of a locked pool fails with "storage pool is locked"
  // before any file is opened.
  void Initialize();
  // Stops the backup loop (waiting for its runs), then releases whatever is
  // open; "close task: [close repository: ...]" when
  // the repository does not close cleanly. The repository's files close
  // here, even while readers hold the repository: their later reads fail
  // with "index database is closed".
  void Close();

  const std::string& TaskID() const { return config_.task_id; }
  const std::string& StoragePoolID() const { return config_.storage_pool_id; }
  const std::string& BasePath() const { return base_path_; }
  store::TaskDB& DB() { return db_; }
  // The open repository; null before Initialize and after Close. A caller
  // that keeps using it beyond the call at hand holds SharedRepo instead:
  // the raw pointer stays valid only while the caller holds this runtime.
  repository::v2::Repository* Repo();
  std::shared_ptr<repository::v2::Repository> SharedRepo();
  // The open task.db; null before Initialize and after Close. As with
  // Repo, the closed object stays with the runtime (its calls then fail
  // with "database is closed").
  volumedb::TaskVolumeDB* VolumeDB();
  const vask::logger::Logger& Logger() const { return logger_; }
  int ItemWorkerConcurrency() const { return item_worker_concurrency_; }
  int TaskBackupConcurrency() const { return task_backup_concurrency_; }
  const BackupFailedCallback& OnBackupFailed() const { return on_backup_failed_; }

  // Names of a backup target (entity type user only).
  std::string GetBackupDatabasePath(const model::BackupID& id) const;
  std::string GetUserBackupDatabasePath(const std::string& user_id, model::M365Service service) const;
  std::string GetBackupErrorLogPath(const model::BackupID& id) const;
  std::string GetRepoBackupBucketName(const model::BackupID& id) const;

  // Users and states.
  std::vector<model::User> GetUsers(std::optional<bool> enabled, const std::vector<std::string>& user_ids);
  store::UserStatistics GetUserStatistics();
  void EnableUsers(const std::vector<std::string>& user_ids);
  void DisableUsers(const std::vector<std::string>& user_ids);
  void SetDataDeleting(const std::string& user_id, bool deleting);
  void ResetBackupState(const model::BackupID& id);
  void UpdateTotalSize(const model::BackupID& id, std::int64_t size);
  void FinalizeBackup(model::BackupState& state);
  // Lifts the state's latest version to at least `version`.
  void RaiseLatestVersion(const model::BackupID& id, std::uint64_t version);
  // Claims the next queued backup; the mirror copy is part of the claim.
  model::BackupState FetchAndClaimBackup();
  void DeleteSnapshots(const model::BackupID& id);
  void DeleteSnapshotsByVersions(const model::BackupID& id, const std::vector<std::uint64_t>& versions);
  void SyncBackupState(const model::BackupID& id);
  void SyncUserBackupStates(const std::vector<std::string>& user_ids);

  // Backup control. The queued states wait for the task's backup loop.
  void TriggerBackup() { TriggerBackup(model::kPriorityManual); }
  void TriggerBackup(int priority) override;
  void TriggerUserBackup(const std::vector<std::string>& user_ids) {
    TriggerUserBackup(model::kPriorityManual, user_ids);
  }
  void TriggerUserBackup(int priority, const std::vector<std::string>& user_ids);
  // Cancels a queued or running backup of one target; a running one has
  // ended when this returns.
  void CancelBackup(const model::BackupID& id);
  // Marks the user's backed-up data for deletion by the backup loop's
  // deletion worker.
  void DeleteUserData(const std::string& user_id);
  // The backup loop; null before Initialize and after Close.
  TaskBackupManager* BackupManager() { return backup_.get(); }
  // True for an encrypted task whose pool is locked now.
  bool StoragePoolLocked() const;

  // Retention: the caller owns and closes the manager.
  std::unique_ptr<jobs::DataDeletion> GetServiceRetentionManager(const std::string& entity_id,
                                                                 model::M365Service service) override;
  void DeleteSnapshotsByVersions(model::EntityType type, const std::string& entity_id, model::M365Service service,
                                 const std::vector<std::uint64_t>& versions) override;
  void UpdateTotalSize(model::EntityType type, const std::string& entity_id, model::M365Service service,
                       std::int64_t size) override;

  // Encryption state.
  bool EncryptionEnabled() const;
  // Whether chunks are written through an encryptor (a locked one counts).
  bool HasEncryptor() const;
  // True once DisableEncryption left the task a locked encryptor.
  bool EncryptorLocked() const;
  // Drops the usable encryptor of the task: an encrypted task keeps a
  // locked one, so its writes fail rather than turn plaintext.
  void DisableEncryption();

  // Encryption migration (encryption_task.cpp). Starts the migration of the
  // task's sealed packs towards the target, or joins the one running in
  // that direction; the latch receives its one outcome. Writes take the
  // target form at once. "repository not initialized", "storage encryption
  // manager not available", "storage pool is locked".
  std::shared_ptr<MigrationDone> StartEncryptionMigration(bool encrypt);
  // The persisted migration, none before the first one.
  std::optional<repository::v2::MigrationState> GetMigrationStatus();
  bool IsMigrationRunning();
  bool HasEncryptedChunksOnDisk();
  repository::v2::DiskEncryptionState EncryptionDiskState();
  repository::v2::DiskEncryptionState EncryptionDiskStateExhaustive();
  std::optional<MigrationStateResponse> GetMigrationStateForAPI();

 private:
  // Encryption migration.
  std::shared_ptr<const repository::v2::Encryptor> CreateEncryptorFromStoragePool();
  void UpdateEncryptionState(bool encrypted, std::shared_ptr<const repository::v2::Encryptor> encryptor);
  // The open repository, else "repository not initialized".
  repository::v2::Repository& RequireRepo();
  // Moves the open repository to closed_repo_ and returns it (null when none).
  std::shared_ptr<repository::v2::Repository> TakeRepository();
  // Closes a repository of an Initialize that fails, quietly.
  void DropRepository();
  std::shared_ptr<MigrationDone> GetMigrationDone();
  std::shared_ptr<MigrationDone> CreateMigrationDone(bool target);
  void CloseMigrationDone();
  void SendMigrationResult(MigrationOutcome outcome);
  std::mutex migration_mu_;
  std::mutex migration_done_mu_;
  std::shared_ptr<MigrationDone> migration_done_;
  bool migration_done_target_ = false;

  TaskConfig config_;
  std::string base_path_;
  store::TaskDB db_;
  store::TaskStore* store_;
  vask::logger::Logger logger_;
  std::function<model::M365BackupTask()> get_task_;
  BackupFailedCallback on_backup_failed_;
  int item_worker_concurrency_;
  int task_backup_concurrency_;
  std::function<AppGraphClient()> get_graph_client_;
  BackupManagerTimings backup_timings_;
  onedrive::BackupManagerOptions engine_options_;

  mutable std::shared_mutex encryptor_mu_;
  std::shared_ptr<const repository::v2::Encryptor> encryptor_;
  bool locked_ = false;

  // The open volume database, null when there is none.
  std::shared_ptr<volumedb::TaskVolumeDB> OpenVolumeDB();
  // Guards repo_ and volume_db_ (not what they point to).
  mutable std::mutex repo_mu_;
  std::shared_ptr<repository::v2::Repository> repo_;
  // The closed repository, kept with the runtime so that a raw pointer
  // handed out before Close never dangles.
  std::shared_ptr<repository::v2::Repository> closed_repo_;
  std::shared_ptr<volumedb::TaskVolumeDB> volume_db_;
  std::shared_ptr<volumedb::TaskVolumeDB> closed_volume_db_;
  std::unique_ptr<TaskBackupManager> backup_;
  // Cloud copy.
  CloudHooks cloud_;
};

}  // namespace sundrel::protect::m365backup::service
