#pragma once

// The off-site copy of the Microsoft 365 backups in the family cloud
// storage. Each backed-up unit (task, user, service) is copied as a chain of
// cloud versions: the first one full, each later one holding what the local
// versions added since the previous cloud version; retention keeps 7 of them
// per unit by folding the oldest into a base. Beside the data, small JSON
// objects describe every cloud version, the task and each unit (metadata.cpp)
// so that another console of the account can list, import and restore them.
//
//   CloudBackupService cloud(storage, store, opener, log);
//   cloud.Start();                      // resumes what a restart cut short
//   cloud.TriggerBackup(task, kUser, user, kDrive);  // after a local backup
//   cloud.TriggerTaskLevelBackup(task, 10);          // the task's metadata
//   cloud.Stop();
//
// The queues are PostgreSQL rows (the store's cloud backup states and the
// task's cloud columns), so work survives restarts: a copy cut short by
// Stop keeps its row in progress and its version object "in_progress"; the
// next Start re-queues it at priority 100 and the copy resumes that version.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/protect/m365backup/cloud/keys.h"
#include "internal/protect/m365backup/cloud/objects.h"
#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "internal/protect/repository/v2/repository.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::protect::m365backup::onedrive {
class CloudSyncManager;
}

namespace sundrel::protect::m365backup::cloud {

inline constexpr int kUnitConcurrency = 5;
inline constexpr int kRetainCount = 7;
inline constexpr int kDefaultTaskRestoreConcurrency = 5;

// What the cloud copy uses of an open task runtime; holding it keeps the
// runtime open.
class TaskAccess {
 public:
  virtual ~TaskAccess() = default;
  virtual std::string GetBackupDatabasePath(const model::BackupID& id) = 0;
  // The existing bucket of the task's repository.
  virtual repository::v2::Bucket Bucket(const vask::ctx::Context& ctx, const std::string& name) = 0;
  // The bucket, made when absent.
  virtual repository::v2::Bucket GetOrCreateBucket(const std::string& name) = 0;
  // The unit's newest local snapshot version in the pool's volume.db, 0
  // when it has none.
  virtual std::uint64_t GetLatestSnapshotVersion(const model::BackupID& id) = 0;
};
// Opens (or shares) the runtime of a task; throws when it cannot.
using TaskOpener = std::function<std::shared_ptr<TaskAccess>(const std::string& task_id)>;

struct Options {
  std::chrono::milliseconds tick = std::chrono::seconds(30);
  std::chrono::milliseconds progress_interval = std::chrono::seconds(5);
  // Throws for an entity id that may not name per-user files and buckets;
  // unset: every id passes.
  std::function<void(const std::string&)> check_user_id;
  CloudFormats formats;
};

// Cloud restore (restore.cpp).
inline constexpr std::size_t kMaxItemRecordBytes = std::size_t{10} << 20;
inline constexpr int kRestoreItemWorkers = 4;

struct CloudRestoreResult {
  std::int64_t total_items = 0;
  std::int64_t processed_items = 0;
  // The versions made available; the target after success.
  std::vector<std::uint64_t> versions;
  std::string error;  // the first item error
};
// Status texts: "idle", "in_progress", "successful", "failed", "cancelled".
using CloudRestoreStatusCallback =
    std::function<void(const std::string& task_id, const std::string& user_id, const std::string& status,
                       const CloudRestoreResult& result, const std::vector<std::string>& reasons)>;
// The item id of an item record key (".../items/<id>.json"), or "" for a
// name that is not one (too short, not ".json", holding "..").
std::string ExtractItemID(std::string_view key);
// The record key with its first "/items/" as "/contents/" and no ".json".
std::string ContentKey(std::string_view key);
// "CloudAuthFailed" (the cloud refused with 401 or 403, or the backup code
// is "forbidden" or "unauthorized"), "NasStorageFull", or "".
std::string ClassifyRestoreError(const std::exception& e, const CloudFormats& formats);

// A wake-up of one slot: senders never wait, pending wake-ups collapse.
class Signal {
 public:
  void Notify();
  // True on a wake-up, false after `timeout` or once `stop` is requested.
  bool Wait(std::stop_token stop, std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// Progress of one running unit copy: counted in memory, saved every
// progress interval while something changed and once more at Close.
class CloudBackupContext {
 public:
  CloudBackupContext(model::CloudBackupState state, store::TaskStore& store, std::chrono::milliseconds interval);
  ~CloudBackupContext();
  CloudBackupContext(const CloudBackupContext&) = delete;
  CloudBackupContext& operator=(const CloudBackupContext&) = delete;

  void IncreaseTotal(std::int64_t n);
  void IncrementItems(std::int64_t n);
  // Ends the flush routine after a last save.
  void Close();
  // Closes, then sets the outcome (clearing the last error when asked) and
  // returns the row to save.
  model::CloudBackupState Finish(model::Status status, bool clear_error);
  model::CloudBackupState State();

 private:
  void Flush();
  store::TaskStore& store_;
  std::mutex mu_;
  model::CloudBackupState state_;
  bool dirty_ = false;
  std::jthread flusher_;
};

// The version object of one cloud version (keys in this order):
// {"schema_version", "version_id", "merged_version_id", "created_at",
// "status", "type"}.
std::string EncodeSnapshotMeta(const model::CloudSnapshotMeta& meta);
// Throws for text that is not such an object.
model::CloudSnapshotMeta DecodeSnapshotMeta(std::string_view json);
// Every version object below `prefix` (keys ending in ".json"), lowest
// version_id first, of every status; an object that does not decode, or is
// larger than 1 MiB, fails the listing.
std::vector<model::CloudSnapshotMeta> ListSortedCloudSnapshots(const vask::ctx::Context& ctx,
                                                               ObjectStorage& storage, const std::string& prefix);
// The number a version is offered under: the newest version folded into it
// when retention merged some, else its own.
inline std::uint64_t EffectiveVersion(const model::CloudSnapshotMeta& m) {
  return m.merged_version_id > 0 ? m.merged_version_id : m.version_id;
}

// Metadata bodies (metadata.cpp), compact JSON in the documented key order.
std::string BuildTaskBody(const model::M365BackupTask& task, const model::M365Application& app);
std::string BuildStateBody(const model::User* user, const model::BackupState& state);

struct CloudTaskMetadata {
  std::string id;
  std::string name;
  std::string tenant_id;
  std::string tenant_name;
  std::string storage_pool_id;
  std::vector<int> services;
  std::optional<schedule::Schedule> schedule;
  std::optional<retention::RetentionPolicy> retention_policy;
  bool immutability_enabled = false;
  bool auto_enable_new_users = false;
  bool cloud_backup_enabled = false;
  std::string created_by_user_id;
};
struct CloudStateUser {
  std::string user_principal_name;
  std::string display_name;
  bool deleted = false;
};
struct CloudBackupStateMetadata {
  std::string task_id;
  std::string entity_type;
  std::string entity_id;
  std::string service;
  bool enabled = false;
  std::uint64_t latest_version = 0;
  std::optional<CloudStateUser> user;
};
// Decoding errors pass unchanged; then "invalid cloud metadata: ..." (kind
// invalid) for a missing id, tenant_id or an empty services list.
CloudTaskMetadata ParseCloudTaskMetadata(std::string_view json);
// "invalid cloud metadata: backup-state metadata missing
// entity_type/entity_id/service".
CloudBackupStateMetadata ParseCloudBackupStateMetadata(std::string_view json);

class CloudBackupService {
 public:
  CloudBackupService(std::shared_ptr<ObjectStorage> storage, store::TaskStore& store, TaskOpener open_task,
                     vask::logger::Logger logger, Options options = {});
  ~CloudBackupService();
  CloudBackupService(const CloudBackupService&) = delete;
  CloudBackupService& operator=(const CloudBackupService&) = delete;

  // Values above 0 are taken, others ignored.
  void SetTaskRestoreConcurrency(int n);
  int TaskRestoreConcurrency() const { return task_restore_concurrency_; }

  // Re-queues the copies and metadata syncs a previous run left in
  // progress, then starts the unit queue worker and the task-level worker.
  void Start();
  // Ends every worker; running copies keep their in-progress rows.
  void Stop();

  // Queues one unit; failures are logged.
  void TriggerBackup(const std::string& task_id, model::EntityType type, const std::string& entity_id,
                     model::M365Service service);
  // Queues the task's metadata sync; "trigger task cloud backup: ...".
  void TriggerTaskLevelBackup(const std::string& task_id, int priority);

  // Metadata sync (metadata.cpp). The task object and the objects of the
  // task's disabled units; one unit's object.
  void SyncTaskMetadata(const vask::ctx::Context& ctx, const std::string& task_id);
  void SyncBackupState(const vask::ctx::Context& ctx, const model::M365BackupTask& task,
                       const model::BackupState& state);
  // Uploads `body` under `key` with "content-sha256" unless the object
  // there already carries that digest.
  void SyncMetadataObject(const vask::ctx::Context& ctx, const std::string& key, const std::string& body);

  // Cloud restore (restore.cpp). Brings one user's data at the target
  // version (its effective number: a base that retention merged later
  // versions into stands for the newest of them) back into the task's
  // repository, per-user database and snapshot rows; repeated, it processes
  // only what is missing. The callback (may be empty) gets every status.
  // Throws the run's error after reporting "failed" or "cancelled".
  CloudRestoreResult ExecuteCloudRestore(const vask::ctx::Context& ctx, const std::string& task_id,
                                         const std::string& user_id, std::uint64_t target,
                                         const CloudRestoreStatusCallback& callback);
  // The user's completed versions, ascending.
  std::vector<model::CloudSnapshotMeta> ListUserCloudSnapshots(const vask::ctx::Context& ctx,
                                                               const std::string& task_id,
                                                               const std::string& user_id);
  // The completed versions of every user of the task with data in the
  // cloud, each effective number once (users in listing order).
  std::vector<model::CloudSnapshotMeta> ListCloudVersions(const vask::ctx::Context& ctx, const std::string& task_id);

  ObjectStorage& Storage() { return *storage_; }
  const CloudFormats& Formats() const { return options_.formats; }
  const vask::ctx::Context& Context() const { return ctx_; }

 private:
  void Run(std::stop_token stop);
  void RunTaskMetadataWorker(std::stop_token stop);
  void ProcessSync(const model::CloudBackupState& row);
  void Sync(const model::M365BackupTask& task, model::CloudBackupState& row);
  void FailSync(model::CloudBackupState row, std::string_view code, const std::exception& e);
  void RunRetention(const KeyBuilder& keys, onedrive::CloudSyncManager& manager, int retain_count);
  void DeleteVersionData(const KeyBuilder& keys, std::uint64_t version);
  void WriteSnapshotMeta(const KeyBuilder& keys, model::CloudSnapshotMeta& meta);
  void ProcessTaskMetadataSync(const model::M365BackupTask& task);
  bool Stopping() const { return stop_.stop_requested(); }

  std::shared_ptr<ObjectStorage> storage_;
  store::TaskStore& store_;
  TaskOpener open_task_;
  vask::logger::Logger logger_;
  Options options_;
  int concurrency_ = kUnitConcurrency;
  Signal backup_trigger_;
  Signal task_metadata_trigger_;
  std::atomic<int> task_restore_concurrency_{kDefaultTaskRestoreConcurrency};
  std::stop_source stop_;
  vask::ctx::Context ctx_;
  std::mutex slots_mu_;
  std::condition_variable_any slots_cv_;
  int busy_ = 0;
  bool started_ = false;
  // The two loops and the syncs they start. Last: joined before the members
  // they use go.
  vask::workers::TaskGroup tasks_;
};

}  // namespace sundrel::protect::m365backup::cloud
