/*
 * Decides from the database and the disk whether folders on the console's own drives may take part
 * in a backup. The isolation checks look up a source by drive name and a destination by drive id,
 * and answer with a boolean. The drive checks load the drive, test its status, find its data
 * folder and then ask for the encryption lock, throwing at the first obstacle; the destination
 * variant adds an ownership test.
 */
#include "internal/remotebackup/drive_validation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/remotebackup/errors.h"
#include "pkg/osext/osext.h"
#include "vask/database/errors.h"

namespace sundrel::remotebackup {

bool IsSourceDirsNFSIsolated(vask::database::Executor& db, const std::vector<std::string>& source_dirs) {
  constexpr std::string_view kShared = "shared/";
  for (std::string_view dir : source_dirs) {
    // One leading slash is optional: "/shared/Media/photos" and "shared/Media" both come down to
    // the name "Media". Without a further slash, find gives npos and substr takes the whole rest.
    if (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
    if (dir.substr(0, kShared.size()) != kShared) continue;
    dir.remove_prefix(kShared.size());
    const std::string name(dir.substr(0, dir.find('/')));
    const auto row = db.QueryRow("SELECT nfs_isolated FROM shared_drives WHERE name = $1 LIMIT 1", {name});
    // An unknown name yields no row and the search goes on with the next folder.
    if (row && row->Get<bool>(0)) return true;
  }
  return false;
}

bool IsDestinationDirNFSIsolated(vask::database::Executor& db, std::string_view destination,
                                 std::string_view remote_type) {
  if (remote_type != "rsync" && remote_type != "local") return false;
  if (!destination.empty() && destination.front() == '/') destination.remove_prefix(1);
  const std::string id(destination.substr(0, destination.find('/')));
  if (id.empty()) return false;
  // Compared as text: a destination that is no drive id is no shared drive.
  const auto row = db.QueryRow("SELECT nfs_isolated FROM shared_drives WHERE id::text = $1", {id});
  return row && row->Get<bool>(0);
}

ValidDrive ValidateDriveForBackup(const drives::Drives& registry, const zdpath::ServicePaths& paths,
                                  const std::string& drive_id, DriveLockTest* locks, const DataPathFn& data_path) {
  namespace errs = vask::errors;
  ValidDrive v;
  try {
    v.drive = registry.GetDrive(drive_id);
  } catch (const errs::Error& e) {
    // Only a missing record means "not found"; another read failure keeps its cause.
    if (e.Has(vask::database::kErrRecordNotFound)) throw ErrDstNotFound();
    throw errs::Error("failed to get drive", e);
  }
  const drives::Drive& d = v.drive;
  // Status is tested before the folder, so an ejected drive is reported as ejected even when its
  // folder has gone with it.
  if (d.type == drives::kDriveTypeUSB && (d.status == "ejecting" || d.status == "ejected")) throw ErrDstUSBEjected();
  if ((d.type == drives::kDriveTypeShared || d.type == drives::kDriveTypePersonal) && d.status != "active") {
    throw ErrDstDriveDeactivated();
  }
  v.data_path = data_path ? data_path(d) : d.DrivePath(paths)->GetDataPath("").String();
  struct stat st {};
  if (::stat(v.data_path.c_str(), &st) != 0) {
    // Only ENOENT means a missing folder. Another errno, such as EACCES, is reported as a failed
    // check with the path.
    if (errno == ENOENT) throw ErrDstNotFound();
    throw errs::Error("check drive path", osext::PathError("stat", v.data_path, errno));
  }
  // USB drives are not asked about a lock. If the lock test itself fails, the drive is refused,
  // not taken as unlocked.
  if (d.type != drives::kDriveTypeUSB && locks != nullptr) {
    bool locked = false;
    try {
      locked = locks->IsResourceDriveLocked(v.data_path);
    } catch (const std::exception& e) {
      throw errs::Error("check drive encryption lock", e);
    }
    if (locked) throw ErrDstDriveLocked();
  }
  return v;
}

void ValidateDestinationDriveStatus(const drives::Drives& registry, const zdpath::ServicePaths& paths,
                                    std::string_view destination, const std::string& user_id, DriveLockTest* locks,
                                    const DataPathFn& data_path) {
  const std::string id(destination.substr(0, destination.find('/')));
  if (id.empty()) return;
  const ValidDrive v = ValidateDriveForBackup(registry, paths, id, locks, data_path);
  // Ownership comes after the drive checks, so a deactivated personal drive is reported as
  // deactivated whoever asks.
  if (v.drive.type == drives::kDriveTypePersonal && v.drive.owner_id != user_id) {
    const auto denied = ErrAccessDenied();
    throw vask::errors::Error(denied.kind(), fmt::format("{}: user does not own this personal drive", denied.what()),
                              denied.code());
  }
}

}  // namespace sundrel::remotebackup
