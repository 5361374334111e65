#pragma once

// Whether the drive holding a path is locked, read from the file system
// alone: permission bits on Btrfs, ownership and reachability on ZFS.
//
// Every check throws on a failure. A caller must treat a thrown check as
// "not usable", never as "unlocked".

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/zdpath/drive_path.h"

namespace sundrel::encryption::system {

// The stat the checks use (symbolic links followed); throws a PathError.
class StatFileSystem {
 public:
  virtual ~StatFileSystem() = default;
  virtual struct stat Stat(const std::string& path) = 0;
};

struct CheckConfig {
  std::shared_ptr<StatFileSystem> fs;  // null: the operating system
};
using CheckOption = std::function<void(CheckConfig&)>;
CheckOption WithFileSystem(std::shared_ptr<StatFileSystem> fs);

// The rules of one engine.
class LockChecks {
 public:
  virtual ~LockChecks() = default;
  // p must end in ".data" ("path %s is not a data directory", kind invalid).
  virtual bool CheckDriveDataFolderLocked(const std::string& p) = 0;
  // "parse drive path: ..." for a path in no drive.
  virtual bool CheckIfResourceDriveLocked(const std::string& resource, const std::vector<CheckOption>& opts = {}) = 0;
  virtual bool CheckIfResourceDriveLockedV2(const zdpath::DrivePath& dp) = 0;
};

// The rules of the Btrfs engine (a ".data" without permission bits) and of
// the ZFS engine (a drive folder owned by 0:0, or a snapshot whose data
// cannot be reached); resources are parsed on `paths`, which must outlive
// the checks.
std::unique_ptr<LockChecks> NewBtrfsLockChecks(const zdpath::ServicePaths& paths);
std::unique_ptr<LockChecks> NewZFSLockChecks(const zdpath::ServicePaths& paths);

// Dispatched by the storage file-system type: exactly "Btrfs" takes the
// Btrfs rules, every other value (an empty one too) the ZFS rules.
bool CheckDriveDataFolderLocked(std::string_view file_system_type, const std::string& p);
bool CheckIfResourceDriveLocked(const zdpath::ServicePaths& paths, std::string_view file_system_type,
                                const std::string& resource, const std::vector<CheckOption>& opts = {});
bool CheckIfResourceDriveLockedV2(std::string_view file_system_type, const zdpath::DrivePath& dp);

// The waits between the three attempts of the ZFS snapshot readiness test
// (first interval, factor 1.5, randomisation 0.5). For tests.
void SetSnapshotReadyInterval(std::chrono::milliseconds first);

}  // namespace sundrel::encryption::system
