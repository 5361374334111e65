#pragma once

// One Microsoft 365 backup task's view of the PostgreSQL tables: the tenant
// users it may back up, its backup states, which are also its backup queue,
// and their snapshot rows (one per backed-up version).
//
// The queue: a trigger stamps a priority (1 scheduled, 10 on demand, 100
// resumed after a restart) and a time on states that are enabled, not being
// deleted and not running; the claim takes the highest priority, oldest
// trigger first, marks it running and, unless it was resumed, opens the
// next version with a snapshot row. A trigger never lowers a pending
// priority: a lower one leaves the row's priority and trigger time as they
// are, so a resumed state continues its version and a manual run is not
// demoted by the schedule.
//
//   TaskDB tdb(db, task_id);
//   tdb.TriggerEntityBackups(EntityType::kUser, kPriorityManual, {});
//   BackupState s = tdb.FetchAndClaimBackup([&](const BackupState& claimed) { copy to task.db; });
//
// Errors as TaskStore's (task_store.h); a claim with nothing queued throws
// an error wrapping vask::database::RecordNotFound().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/protect/m365backup/model/records.h"

namespace vask::database {
class DB;
class Executor;
}  // namespace vask::database

namespace sundrel::protect::m365backup::store {

using namespace model;

struct UserStatistics {
  std::int64_t enabled_count = 0;
  std::int64_t disabled_count = 0;
  std::int64_t never_enabled_count = 0;
  bool operator==(const UserStatistics&) const = default;
};

class TaskDB {
 public:
  TaskDB(std::shared_ptr<vask::database::DB> db, std::string task_id);

  const std::string& TaskID() const { return task_id_; }

  // Users of the task's tenant.
  void CreateUser(User& user);
  User GetUser(const std::string& user_id);
  User GetUserByEmail(const std::string& principal_name);
  std::vector<User> GetUsers(std::optional<bool> enabled, const std::vector<std::string>& user_ids);
  std::vector<User> GetEnabledUsers(const std::vector<std::string>& user_ids) { return GetUsers(true, user_ids); }
  std::vector<User> GetAllUsers() { return GetUsers(std::nullopt, {}); }
  std::vector<User> GetDeletingUsers();

  // Enabling and removal.
  void EnableUsers(const std::vector<std::string>& user_ids);
  void DisableUsers(const std::vector<std::string>& user_ids);
  void SetUserDataDeleting(const std::string& user_id, bool deleting);
  void DeleteUser(const std::string& user_id);

  // Backup states.
  BackupState GetUserBackupState(const std::string& user_id, M365Service service);
  std::vector<BackupState> GetUserBackupStates(const std::string& user_id);
  std::vector<BackupState> GetAllBackupStates();
  UserStatistics GetUserStatistics();
  void ResetBackupState(const BackupID& id);
  void TriggerEntityBackups(EntityType type, int priority, const std::vector<std::string>& entity_ids);
  void ResumeBackups();
  // The callback runs inside the claim's transaction; its error rolls the
  // claim back and is rethrown unchanged.
  BackupState FetchAndClaimBackup(const std::function<void(const BackupState&)>& callback = {});
  void CancelBackup(const BackupID& id);
  void SaveProgress(BackupState state);
  void FinalizeBackup(BackupState& state);
  void UpdateTotalSize(const BackupID& id, std::int64_t size);
  // Lifts latest_version to at least `version` (never lowers it).
  void RaiseLatestVersion(const BackupID& id, std::uint64_t version);

  // Snapshots.
  std::vector<Snapshot> ListSnapshots(const BackupID& id);
  void DeleteSnapshots(const BackupID& id);
  void DeleteSnapshotsByVersions(const BackupID& id, const std::vector<std::uint64_t>& versions);

 private:
  std::string TenantID(vask::database::Executor& ex);

  std::shared_ptr<vask::database::DB> db_;
  std::string task_id_;
};

}  // namespace sundrel::protect::m365backup::store
