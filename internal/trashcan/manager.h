#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/drives/drive.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::trashcan {

// Entries of a drive's trash this old (by their change time) are removed.
inline constexpr std::chrono::hours kTrashExpiry{720};

// Empties old items out of the trash folders of shared and personal drives.
// Each top-level entry of a drive's ".trashcan" whose change time is at least
// kTrashExpiry before now goes with everything below it. The walk works from
// the trash folder's handle opened beneath the drive: a symbolic link is
// removed as a link, never followed, and nothing outside ".trashcan" is
// touched.
class Manager {
 public:
  using ListDrivesFn = std::function<std::vector<drives::Drive>()>;
  using ClockFn = std::function<std::chrono::system_clock::time_point()>;

  // The drives' folders are found in `paths` (the pools' service folders),
  // which outlive the manager.
  Manager(const zdpath::ServicePaths& paths, vask::logger::Logger logger, ListDrivesFn list_drives,
          ClockFn now = nullptr);

  // The cron job; failures are logged, entry by entry.
  void CleanupDriveTrashcan() const;

 private:
  void CleanupExpiredTrash(const drives::Drive& drive) const;

  const zdpath::ServicePaths& paths_;
  vask::logger::Logger logger_;
  ListDrivesFn list_drives_;
  ClockFn now_;
};

}  // namespace sundrel::trashcan
