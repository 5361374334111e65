/*
 * Deletes what has lain too long in the trash folders of shared and personal drives. One run lists
 * the drives, then for each supported one opens its trash folder, reads the entries through that
 * handle and removes the expired ones relative to it. Errors are caught at three levels, listing,
 * drive and entry, so one failure costs no more than its own level.
 */
#include "internal/trashcan/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::trashcan {

namespace {

using Clock = std::chrono::system_clock;

// Joins seconds and nanoseconds before the cast, so a clock coarser than nanoseconds loses just
// the digits it cannot hold.
Clock::time_point ChangeTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

}  // namespace

Manager::Manager(const zdpath::ServicePaths& paths, vask::logger::Logger logger, ListDrivesFn list_drives,
                 ClockFn now)
    : paths_(paths), logger_(std::move(logger)), list_drives_(std::move(list_drives)), now_(std::move(now)) {
  // An empty clock function means real time; tests pass a fixed one.
  if (!now_) now_ = [] { return Clock::now(); };
}

void Manager::CleanupDriveTrashcan() const {
  std::vector<drives::Drive> all;
  try {
    all = list_drives_();
  } catch (const std::exception& e) {
    logger_.Errorf("find drives from db err: {}", e.what());
    return;
  }
  for (const drives::Drive& d : all) {
    if (d.type != drives::kDriveTypeShared && d.type != drives::kDriveTypePersonal) {
      logger_.Infof("skip drive '{}' with type '{}' which is not supported", d.name, d.type);
      continue;
    }
    try {
      CleanupExpiredTrash(d);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to clean trash of drive '{}': {}", d.name, e.what());
    }
  }
}

void Manager::CleanupExpiredTrash(const drives::Drive& drive) const {
  // Read once, so the entries of one drive are measured against the same moment.
  const auto now = now_();
  zdpath::DriveFilePath trash = drive.DrivePath(paths_)->GetTrashPath("");
  const std::string dir_path = trash.String();
  zdpath::UniqueFd fd;
  std::vector<osext::DirEntry> names;
  try {
    // The trash folder is opened from the drive folder without following a
    // link, so a ".trashcan" replaced by a link is never walked.
    const std::string drive_dir = drive.DrivePath(paths_)->String();
    // The slash test keeps a sibling apart: with the drive at /srv/docs, /srv/docs-old/x shares
    // the text but has '-' where '/' is needed. What follows the slash is the relative path to
    // open.
    if (dir_path.size() > drive_dir.size() + 1 && dir_path.compare(0, drive_dir.size(), drive_dir) == 0 &&
        dir_path[drive_dir.size()] == '/') {
      fd = zdpath::OpenBeneathNoLinks(drive_dir, dir_path.substr(drive_dir.size() + 1),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      fd = zdpath::OpenInDrive(trash, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    names = osext::ReadDirEntries(fd.Get(), "read dir", dir_path);
  } catch (const vask::errors::Error& e) {
    // A drive without a trash folder is an ordinary case, hence the debug level.
    if (e.Has("ENOENT")) {
      logger_.Debugf("dir {} not existed", dir_path);
    } else {
      logger_.Errorf("failed to read dir, dir: {}, err: {}", dir_path, e.what());
    }
    return;
  }
  for (const osext::DirEntry& entry : names) {
    const std::string& name = entry.name;
    struct stat st {};
    // The entry may have vanished since the listing; it is skipped silently.
    if (::fstatat(fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // An age of exactly 720 hours counts as expired, since now is then no longer less than the
    // sum. Change time is used because, unlike modification time, utimensat cannot set it to a
    // chosen value.
    if (now < ChangeTime(st) + kTrashExpiry) continue;
    const std::string entry_path = dir_path + "/" + name;
    try {
      zdpath::RemoveTreeAt(fd.Get(), name, entry_path);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to remove expired trash: {} ({})", entry_path, e.what());
    }
  }
}

}  // namespace sundrel::trashcan
