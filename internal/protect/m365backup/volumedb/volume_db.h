#pragma once

// The copies of the Microsoft 365 backup's bookkeeping kept on each storage
// pool, so that the PostgreSQL rows can be rebuilt from the pool after a
// console restore:
//
//   <pool>/.m365_backups/volume.db              table tasks (VolumeServiceDB)
//   <pool>/.m365_backups/tasks/<task>/task.db   tables backup_states and
//                                               snapshots (TaskVolumeDB)
//
// Both are SQLite files opened with the free-space check, WAL and a 60 s
// busy timeout; tables are created on open and missing columns added.
// Instants are stored as "YYYY-MM-DD HH:MM:SS[.fraction]+00:00".
//
//   VolumeDBManager volumes(logger);
//   auto vdb = volumes.Open(pool + "/.m365_backups/volume.db");   // shared owner
//   vdb->WriteTask(task);
//   volumes.CloseByPathAndLock(path);   // before the pool is unmounted
//
// The manager caches up to 32 volume databases for an hour each. Expiry and
// eviction drop only the cache's reference: a database closes when its last
// user lets go, never under a caller still using it. Errors are
// vask::errors::Error; open failures read "open sqlite: ..." or
// "auto migrate: ...".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/protect/m365backup/model/records.h"
#include "pkg/safesqlite/safesqlite.h"
#include "pkg/util/expiringlru/expiring_lru.h"
#include "vask/logger/logger.h"

namespace SQLite {
class Database;
}

namespace sundrel::protect::m365backup::volumedb {

using model::OptTime;
using model::TimePoint;

struct VolumeTask {
  std::string id;
  std::string name;
  std::string tenant_id;
  std::string storage_pool_id;
  std::vector<int> services;
  std::optional<schedule::Schedule> schedule;
  OptTime last_trigger_time;
  std::optional<retention::RetentionPolicy> retention_policy;
  bool immutability_enabled = false;
  bool auto_enable_new_users = false;
  bool cloud_backup_enabled = false;
  OptTime cloud_sync_at;
  int cloud_backup_status = 1;
  bool encryption_enabled = false;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<std::string> created_by_user_id;
  bool operator==(const VolumeTask&) const = default;
};

struct VolumeEntityKey {
  int entity_type = 0;
  std::string entity_id;
  int service = 0;
  bool operator==(const VolumeEntityKey&) const = default;
  auto operator<=>(const VolumeEntityKey&) const = default;
};

struct VolumeBackupState {
  int entity_type = 0;
  std::string entity_id;
  int service = 0;
  bool enabled = false;
  bool data_deleting = false;
  int status = 1;
  OptTime last_backup_time;
  std::string last_error;
  std::int64_t item_count = 0;
  std::int64_t error_count = 0;
  std::uint64_t latest_version = 0;
  std::int64_t total_size = 0;
  TimePoint updated_at{};
  VolumeEntityKey Key() const { return {entity_type, entity_id, service}; }
  bool operator==(const VolumeBackupState&) const = default;
};

struct VolumeSnapshot {
  int entity_type = 0;
  std::string entity_id;
  int service = 0;
  std::uint64_t version = 0;
  TimePoint created_at{};  // zero: the time of the write
  bool operator==(const VolumeSnapshot&) const = default;
};

// The pool-side copy of a backup state (no row id, task id, trigger fields
// or error file path).
VolumeBackupState ToVolumeBackupState(const model::BackupState& s);

// One SQLite file, owned; every call is serialised on the handle.
class SQLiteFile {
 public:
  ~SQLiteFile();
  const std::string& Path() const { return path_; }
  void Close();

 protected:
  struct Column {
    const char* name;
    const char* decl;
  };
  struct Table {
    const char* name;
    const char* create;
    std::vector<Column> columns;
  };
  SQLiteFile(const std::string& path, const std::vector<safesqlite::Option>& extra, const std::vector<Table>& tables);
  // Runs `fn` with the open database under the handle's lock.
  void With(const std::function<void(SQLite::Database&)>& fn);

 private:
  std::string path_;
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

class VolumeServiceDB : public SQLiteFile {
 public:
  // Opens (creating when missing) the file and completes table tasks.
  static std::shared_ptr<VolumeServiceDB> Open(const std::string& path,
                                               const std::vector<safesqlite::Option>& extra = {});

  // Upsert; a conflict keeps id and created_at and stamps updated_at now.
  void WriteTask(const model::M365BackupTask& task);
  void DeleteTask(const std::string& task_id);
  std::vector<VolumeTask> ListAllTasks();

 private:
  using SQLiteFile::SQLiteFile;
};

class TaskVolumeDB : public SQLiteFile {
 public:
  static std::shared_ptr<TaskVolumeDB> Open(const std::string& path, const std::vector<safesqlite::Option>& extra = {});

  // An existing row of the key stays as first written.
  void WriteSnapshot(int entity_type, const std::string& entity_id, int service, std::uint64_t version);
  void WriteSnapshots(const std::vector<VolumeSnapshot>& rows);
  void DeleteSnapshotsByVersions(int entity_type, const std::string& entity_id, int service,
                                 const std::vector<std::uint64_t>& versions);
  void DeleteAllSnapshots(int entity_type, const std::string& entity_id, int service);
  std::uint64_t GetLatestSnapshotVersion(int entity_type, const std::string& entity_id, int service);
  std::vector<VolumeSnapshot> ListAllSnapshots();

  // Upserts replace the ten copied columns of an existing key.
  void WriteBackupState(const VolumeBackupState& s);
  void WriteBackupStates(const std::vector<VolumeBackupState>& rows);
  void DeleteBackupState(int entity_type, const std::string& entity_id, int service);
  std::vector<VolumeBackupState> ListAllBackupStates();

 private:
  using SQLiteFile::SQLiteFile;
};

class VolumeDBManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Opener = std::function<std::shared_ptr<VolumeServiceDB>(const std::string& path)>;

  struct Options {
    std::size_t capacity = 32;
    std::chrono::steady_clock::duration ttl = std::chrono::hours(1);
    std::chrono::steady_clock::duration lock_time = std::chrono::seconds(30);
    // How long CloseByPathAndLock waits for the users of a database.
    std::chrono::steady_clock::duration drain_wait = std::chrono::seconds(10);
    Clock now;      // steady clock when unset
    Opener opener;  // VolumeServiceDB::Open when unset
  };

  explicit VolumeDBManager(vask::logger::Logger logger);
  VolumeDBManager(vask::logger::Logger logger, Options options);

  // The cached database of the path, or a newly opened one; "volume is
  // locked" (kErrVolumeLocked, kind unavailable) within the lock time of a
  // CloseByPathAndLock of that path.
  std::shared_ptr<VolumeServiceDB> Open(const std::string& path);
  // Removes the path's database from the cache, refuses opens of the path
  // for the lock time, and waits up to the drain time for its users to let
  // go. A database still in use closes when its last user releases it.
  void CloseByPathAndLock(const std::string& path);
  // Drops every cached database; lock marks stay.
  void CloseAll();

 private:
  vask::logger::Logger logger_;
  Options options_;
  std::mutex mu_;
  expiringlru::ExpiringLRU<std::string, std::shared_ptr<VolumeServiceDB>> entries_;
  expiringlru::ExpiringLRU<std::string, bool> volume_locks_;
};

}  // namespace sundrel::protect::m365backup::volumedb
