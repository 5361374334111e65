#pragma once

// The migrator's work when a storage pool becomes ready: its migration
// folders, its encryption mode list from the pool's encrypted drives and
// their snapshots, and the start of its operation center.

#include <memory>
#include <string>

#include "vask/logger/logger.h"

namespace vask::database {
class DB;
}
namespace sundrel::encryption::drive {
class StatusStore;
}
namespace sundrel::encryption::migration::mode {
class Manager;
}

namespace sundrel::encryption::migration {

inline constexpr std::string_view kMigrationSnapshotTmpDir = ".migration_snapshot_tmp";

class PoolInit {
 public:
  PoolInit(std::shared_ptr<vask::database::DB> db, std::shared_ptr<drive::StatusStore> status,
           std::shared_ptr<mode::Manager> modes, vask::logger::Logger logger);
  // Never throws: failures are logged and decide how the center starts.
  void OnStoragePoolReady(const std::string& pool_id);

 private:
  void InitModeList(const std::string& pool_id);

  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<drive::StatusStore> status_;
  std::shared_ptr<mode::Manager> modes_;
  vask::logger::Logger logger_;
};

}  // namespace sundrel::encryption::migration
