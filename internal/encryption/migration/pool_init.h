#pragma once

// The migrator's work when a storage pool becomes ready: its migration
// folders, its encryption mode list from the pool's encrypted drives and
// their snapshots, and the start of its operation center.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}
namespace vask::database {
class DB;
}
namespace sundrel::client {
class Daemon;
}
namespace sundrel::encryption::drive {
class StatusStore;
}
namespace sundrel::encryption::migration::mode {
class Manager;
}

namespace sundrel::encryption::migration {

inline constexpr std::string_view kMigrationSnapshotTmpDir = ".migration_snapshot_tmp";
// The backups an earlier version's migration left in each pool's service
// folder: snapshots of shared drives, "homes" with one snapshot per personal
// drive, and plain folders whose names begin with ".".
inline constexpr std::string_view kOldMigrationBackupDir = ".migration_snapshot/1.16.13";

class PoolInit {
 public:
  // `zdc` deletes the old migration backups' snapshots; without it they
  // are left where they are. It and `paths` outlive this.
  PoolInit(const zdpath::ServicePaths& paths, std::shared_ptr<vask::database::DB> db,
           std::shared_ptr<drive::StatusStore> status, std::shared_ptr<mode::Manager> modes,
           vask::logger::Logger logger, client::Daemon* zdc = nullptr);
  // Waits for the backup removals still running.
  ~PoolInit();
  PoolInit(const PoolInit&) = delete;
  PoolInit& operator=(const PoolInit&) = delete;

  // Never throws: failures are logged and decide how the center starts.
  // Then removes the pool's old migration backups on a task of its own.
  void OnStoragePoolReady(const std::string& pool_id);
  // Removes the pool's old migration backups; the folders that held them
  // stay. Never throws: failures are logged and the next entry follows.
  void RemoveOldMigrationBackups(const std::string& pool_id);

 private:
  void InitModeList(const std::string& pool_id);
  void StartCenter(const std::string& pool_id);
  void DeleteBackupSnapshot(const std::string& path);

  const zdpath::ServicePaths& paths_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<drive::StatusStore> status_;
  std::shared_ptr<mode::Manager> modes_;
  vask::logger::Logger logger_;
  client::Daemon* zdc_;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

}  // namespace sundrel::encryption::migration
