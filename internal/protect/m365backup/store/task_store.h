#pragma once

// The PostgreSQL access of the Microsoft 365 backup: tenant applications,
// tenant users (with the user synchronisation and the automatic enabling of
// new users), task configurations, the atomic import of a task, the
// restoration queue, protection locks, statistics and the cloud copy
// queues. The service makes one and hands it to its managers; TaskDB
// (task_db.h) is its view of one task.
//
//   TaskStore store(db);
//   store.CreateApplication(app);                    // one tenant only
//   store.SyncUsers(tenant, page, /*baseline=*/false);
//   Restoration r = store.FetchIdleRestoration(ctx); // SKIP LOCKED claim
//
// Errors are vask::errors::Error, wrapped with the context phrases below; a
// missing row, and a claim that finds nothing queued, is
// vask::database::RecordNotFound() (code "record not found") through any
// wrapping. Every multi-step operation is one transaction. Nothing is
// retried or logged here. Every value travels as a statement parameter,
// lists as arrays (= ANY($n)).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/protect/m365backup/model/records.h"
#include "vask/ctx/context.h"

namespace vask::database {
class DB;
class Executor;
}  // namespace vask::database

namespace sundrel::protect::m365backup::store {

using namespace model;

struct ImportedTaskBundle {
  std::optional<M365BackupTask> task;  // required
  std::vector<User> missing_users;
  std::vector<BackupState> backup_states;
  std::vector<CloudBackupState> cloud_backup_states;
};

struct UserVersionInfo {
  std::int64_t serial_id = 0;
  std::string task_id;
  std::string task_name;
  std::string storage_pool_id;
  std::uint64_t version = 0;
  TimePoint created_at{};
  std::vector<std::string> storage_targets;  // filled by the caller
};

struct BackupStatistic {
  TimePoint time{};  // start of the bucket
  std::int64_t backup_count = 0;
};

struct ProtectionLockWithCount {
  ProtectionLock lock;
  std::int64_t protected_user_count = 0;
};

struct UserStatusCount {
  std::int64_t success = 0;
  std::int64_t in_progress = 0;
  std::int64_t queued = 0;
  std::int64_t data_deleting = 0;
  std::int64_t partial_success = 0;
  std::int64_t cancelled = 0;
  std::int64_t no_backup_yet = 0;
  std::map<std::string, std::int64_t> failed;  // by backup error code
  bool operator==(const UserStatusCount&) const = default;
};

// What the restore manager uses of the store.
class RestorationStore {
 public:
  virtual ~RestorationStore() = default;
  virtual Restoration FetchIdleRestoration(const vask::ctx::Context& ctx) = 0;
  virtual Restoration GetRestoration(const vask::ctx::Context& ctx, const std::string& id) = 0;
  virtual std::vector<Restoration> ListRestorations(const vask::ctx::Context& ctx, const std::string& task_id,
                                                    M365Service service) = 0;
  virtual void UpdateRestorationStatus(const vask::ctx::Context& ctx, const std::string& id,
                                       RestorationStatus status) = 0;
};

class TaskStore : public RestorationStore {
 public:
  explicit TaskStore(std::shared_ptr<vask::database::DB> db);

  // For callers that build their own statements (the tenant user query).
  const std::shared_ptr<vask::database::DB>& GetDB() const { return db_; }

  // Applications.
  // Fails with "multiple applications not allowed" (kind conflict) while
  // another tenant's application exists; a second registration of the same
  // tenant replaces every column but created_at.
  void CreateApplication(M365Application& app);
  M365Application GetTenantApplication(const std::string& tenant_id);
  M365Application GetApplicationByID(const std::string& application_id);
  void DeleteApplication(const std::string& application_id);
  std::vector<M365Application> ListApplications();
  void UpdateTenantDeltaLink(const std::string& tenant_id, const std::string& link);
  void SetAuthError(const std::string& application_id, const BackupErrorCode& code);

  // Users.
  // One page of the directory: new users are stored (and enabled on the
  // tenant's auto-enable tasks unless `baseline`), changed ones rewritten,
  // removed ones marked deleted; unchanged ones are not written. Repeated
  // ids in a page count once (the last record).
  void SyncUsers(const std::string& tenant_id, const std::vector<User>& users, bool baseline);
  std::vector<std::string> GetActiveUserIDsForTenant(const std::string& tenant_id);
  std::int64_t CountUsersForTenant(const std::string& tenant_id);
  std::set<std::string> ListUserIDsByTenant(const vask::ctx::Context& ctx, const std::string& tenant_id);
  User GetUser(const vask::ctx::Context& ctx, const std::string& tenant_id, const std::string& user_id);
  void MarkUsersDeleted(const std::string& tenant_id, const std::vector<std::string>& user_ids);
  void DeleteUsersByTenant(const std::string& tenant_id);
  // Refuses with "tenant still has %d task(s)" (kind conflict) and removes
  // nothing while the tenant has tasks.
  void DeleteTenantRecords(const std::string& tenant_id);

  // Tasks.
  void CreateTask(M365BackupTask& task);
  M365BackupTask GetTask(const std::string& task_id);
  std::vector<M365BackupTask> ListTasks();
  std::vector<M365BackupTask> GetTasksByStoragePool(const std::string& pool_id);
  std::vector<M365BackupTask> ListTasksByPool(const std::string& pool_id) { return GetTasksByStoragePool(pool_id); }
  void UpdateTask(M365BackupTask& task);
  // Writes only the columns a caller may change (name, services, schedule,
  // retention, the three flags, encryption, updated_at); a missing row is
  // RecordNotFound().
  void UpdateTaskSettings(M365BackupTask& task);
  void DeleteTask(const std::string& task_id);
  std::vector<M365BackupTask> LoadScheduledTasks();
  // Tasks (of the pool; "" every pool) with a backup state in progress,
  // queued for resumption or queued at any priority, oldest task first.
  std::vector<std::string> ListTaskIDsWithPendingBackups(const std::string& pool_id);
  void UpdateLastTriggerTime(const std::string& task_id, TimePoint t);
  bool HasEncryptedTasks(const std::string& pool_id);
  std::vector<std::string> FilterCloudEnabledTaskIDs(const std::vector<std::string>& task_ids);
  void CreateImportedTaskAtomic(const vask::ctx::Context& ctx, const ImportedTaskBundle& bundle);

  // Restorations.
  void CreateRestoration(Restoration& r);
  Restoration GetRestoration(const vask::ctx::Context& ctx, const std::string& id) override;
  std::vector<Restoration> ListRestorations(const vask::ctx::Context& ctx, const std::string& task_id,
                                            M365Service service) override;
  void UpdateRestorationStatus(const vask::ctx::Context& ctx, const std::string& id, RestorationStatus status) override;
  void UpdateRestorationProgress(const std::string& id, const RestorationProgress& progress);
  void UpdateRestorationError(const std::string& id, const std::string& error);
  void DeleteRestoration(const std::string& id);
  // The oldest idle restoration, claimed; rows another claim holds are
  // skipped, so concurrent claimers take different rows.
  Restoration FetchIdleRestoration(const vask::ctx::Context& ctx) override;
  void FailStaleRestorations(const std::string& task_id);

  // Snapshots and versions.
  bool HasUserSnapshot(const std::string& task_id, const std::string& entity_id, M365Service service,
                       std::uint64_t version);
  std::vector<UserVersionInfo> ListUserVersions(const std::string& entity_id, M365Service service);
  BackupState GetBackupState(const vask::ctx::Context& ctx, const std::string& task_id, EntityType type,
                             const std::string& entity_id, M365Service service);
  std::pair<std::vector<BackupState>, std::map<std::string, User>> ListDisabledBackupStatesWithEntities(
      const vask::ctx::Context& ctx, const std::string& task_id);

  // Protection locks.
  void CreateProtectionLock(const std::string& task_id, TimePoint time);
  std::vector<ProtectionLock> ListProtectionLocks(const std::string& task_id);
  void DeleteProtectionLocks(const std::string& task_id, const std::vector<std::string>& lock_ids);
  std::vector<ProtectionLockWithCount> GetProtectionLocksWithUserCounts(const std::string& task_id);

  // Statistics. `interval_seconds` must divide 86400 (kind invalid
  // otherwise); buckets align to local midnight at the zone offset of the
  // moment of the call (`utc_offset_seconds`, east of UTC).
  std::vector<BackupStatistic> GetBackupStatistics(const std::string& task_id, std::int64_t interval_seconds,
                                                   TimePoint from, TimePoint to, int utc_offset_seconds);
  std::vector<BackupStatistic> GetBackupStatistics(const std::string& task_id, std::int64_t interval_seconds,
                                                   TimePoint from, TimePoint to);
  std::int64_t GetProtectedUserCount(const std::string& task_id, TimePoint time);
  std::map<std::string, TimePoint> GetLastBackupTime(const std::vector<std::string>& task_ids);
  std::map<std::string, UserStatusCount> GetUserStatusCount(const std::vector<std::string>& task_ids);

  // Cloud copy: entity queue. Triggers never lower a pending priority.
  void TriggerCloudBackup(const std::string& task_id, EntityType type, const std::string& entity_id,
                          M365Service service);
  void TriggerCloudBackupAll(const std::string& task_id);
  CloudBackupState FetchAndClaimCloudBackup();
  // Writes the whole entry except its trigger fields, which the claim
  // cleared and a trigger during the copy may have set since.
  void UpdateCloudBackupState(CloudBackupState& state);
  // Only the two counters (the progress flush of a running copy).
  void UpdateCloudBackupProgress(const std::string& task_id, const BackupID& id, std::int64_t item_count,
                                 std::int64_t total_item_count);
  void DeleteCloudBackupState(const std::string& task_id, EntityType type, const std::string& entity_id,
                              M365Service service);
  void ResumeCloudBackups();
  std::map<std::string, UserStatusCount> GetCloudBackupStatusCount(const std::vector<std::string>& task_ids);
  std::map<std::string, CloudBackupState> GetCloudBackupStatesForUsers(const std::string& task_id, EntityType type,
                                                                       const std::vector<std::string>& entity_ids);

  // Cloud copy: task queue.
  void TriggerTaskCloudBackup(const std::string& task_id, int priority);
  M365BackupTask FetchAndClaimTaskCloudBackup(const vask::ctx::Context& ctx);
  void CompleteTaskCloudBackup(const vask::ctx::Context& ctx, const std::string& task_id, bool success);
  void ResumeTaskCloudBackups();

  // Pending cloud restores and restored versions.
  void SaveCloudPendingRestore(CloudPendingRestore& r);
  std::vector<CloudPendingRestore> GetPendingCloudRestores();
  void DeleteCloudPendingRestore(const std::string& task_id, const std::string& user_id);
  void DeleteCloudPendingRestoresByTask(const std::string& task_id);
  void InsertCloudRestoreSnapshot(const std::string& task_id, EntityType type, const std::string& entity_id,
                                  M365Service service, std::uint64_t version, TimePoint created_at);

 private:
  std::shared_ptr<vask::database::DB> db_;
};

// Inside a caller's transaction: enables the non-guest users among `ids`
// on every auto-enable task of the tenant, for each of the task's services.
void AutoEnableUsersTx(vask::database::Executor& tx, const std::string& tenant_id, const std::vector<std::string>& ids);
// Inside a caller's transaction: marks the users deleted and disables their
// states in every task of the tenant.
void MarkUsersDeletedTx(vask::database::Executor& tx, const std::string& tenant_id,
                        const std::vector<std::string>& ids);

}  // namespace sundrel::protect::m365backup::store
