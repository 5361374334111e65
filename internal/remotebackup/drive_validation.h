#pragma once

// Whether a remote backup may read from or write into the console's own
// drives: shared drives isolated for NFS take no part.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drives/drive.h"
#include "vask/database/db.h"

namespace sundrel::remotebackup {

// True when a source folder ("/shared/<name>/...") lies on an isolated
// shared drive; folders of other kinds are not examined. A read failure is
// thrown at once.
bool IsSourceDirsNFSIsolated(vask::database::Executor& db, const std::vector<std::string>& source_dirs);
// For "rsync" and "local" tasks: whether the destination ("<drive id>/...")
// is an isolated shared drive. Other remote types read nothing.
bool IsDestinationDirNFSIsolated(vask::database::Executor& db, std::string_view destination,
                                 std::string_view remote_type);

// Whether the encrypted drive holding a folder is locked; the storage
// encryption answers it.
class DriveLockTest {
 public:
  virtual ~DriveLockTest() = default;
  virtual bool IsResourceDriveLocked(const std::string& path) = 0;
};

struct ValidDrive {
  drives::Drive drive;
  std::string data_path;
};
// Where a drive's data lies; by default the drive's own data path.
using DataPathFn = std::function<std::string(const drives::Drive&)>;

// A drive that can take a backup now, with its data folder. Throws the
// remote backup's values: "destination folder not found" (unknown drive or
// missing data folder), "destination USB drive is ejected", "destination
// drive is deactivated", "destination drive is locked". A null lock test
// (no storage encryption yet) counts every drive unlocked.
ValidDrive ValidateDriveForBackup(const drives::Drives& registry, const zdpath::ServicePaths& paths,
                                  const std::string& drive_id, DriveLockTest* locks,
                                  const DataPathFn& data_path = nullptr);
// The same for the drive a destination ("<drive id>/...") names; another
// user's personal drive is "access denied: user does not own this personal
// drive". An empty destination passes.
void ValidateDestinationDriveStatus(const drives::Drives& registry, const zdpath::ServicePaths& paths,
                                    std::string_view destination, const std::string& user_id, DriveLockTest* locks,
                                    const DataPathFn& data_path = nullptr);

}  // namespace sundrel::remotebackup
