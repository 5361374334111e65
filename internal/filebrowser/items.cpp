/*
 * Reads, status and removal go to the shared drive functions, while staging folders are handled
 * here through directory handles. A folder creation calls MakeStagingFolder, may set the time
 * while the folder still has its staging path, and ends with PlaceNewFolder; RemoveStagingFolder
 * clears what is left. The staging methods cut the full path `tmp` down to the part below the
 * drive folder with StagingRel. Nothing is remembered between these calls, so the caller passes
 * the same drive folder and `tmp` to each.
 */
#include "internal/filebrowser/items.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/drives/file_ops.h"
#include "internal/filebrowser/listing.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Upper limit for the permission walk of RepairNFSPermissionBelow; the repair inside ReadFolder
// does not get it from here.
constexpr auto kNFSRepairTimeLimit = std::chrono::minutes(30);

// The path of `tmp` below `drive_folder`; a staging folder elsewhere is
// refused.
std::string_view StagingRel(const std::string& drive_folder, const std::string& tmp) {
  std::string_view rel(tmp);
  if (rel.compare(0, drive_folder.size(), drive_folder) != 0) {
    throw Error(Kind::kInvalid, fmt::format("staging folder {} outside of {}", tmp, drive_folder));
  }
  // The leading slash stays: "/srv/d" and "/srv/d/.uploads/t" give "/.uploads/t". The result is a
  // view into `tmp`, which must outlive it.
  rel.remove_prefix(drive_folder.size());
  return rel;
}

}  // namespace

DriveItems::DriveItems(const zdpath::ServicePaths& paths, std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer)
    : paths_(paths), nfs_repairer_(std::move(nfs_repairer)) {}

drives::FileInfo DriveItems::Stat(const drives::Drive& drive, const model::drivepath::RootType& root,
                                  const std::string& path) const {
  return drives::StatFile(paths_, drive, root, path);
}

std::vector<drives::DirEntry> DriveItems::ReadFolder(const drives::Drive& drive,
                                                     const model::drivepath::RootType& root,
                                                     const std::string& path) const {
  return drives::ReadDir(paths_, drive, root, path, nfs_repairer_.get());
}

FolderCounts DriveItems::CountFolder(const drives::Drive& drive, const model::drivepath::RootType& root,
                                     const std::string& path, bool types) const {
  FolderCounts out;
  for (const auto& e : ReadFolder(drive, root, path)) {
    const bool is_dir = e.type == DT_DIR;
    // The conditional yields the counter itself, so exactly one of the two goes up per entry.
    ++(is_dir ? out.dirs : out.files);
    if (types) ++out.types[ItemCategory(e.name, is_dir)];
  }
  return out;
}

std::string DriveItems::ReadHead(const zdpath::DriveFilePath& file, std::size_t size) const {
  zdpath::UniqueFd fd = zdpath::OpenInDrive(file, O_RDONLY | O_CLOEXEC);
  std::string head(size, '\0');
  // One read from offset 0. A shorter count is no error: the buffer is cut to it, so a 3-byte file
  // read with size 512 gives 3 bytes without zero padding.
  const ssize_t n = ::pread(fd.Get(), head.data(), head.size(), 0);
  if (n < 0) throw osext::PathError("read", file.String(), errno);
  head.resize(static_cast<std::size_t>(n));
  return head;
}

void DriveItems::Remove(const drives::Drive& drive, const std::string& path) const {
  drives::RemoveFile(paths_, drive, path);
}

filestore::UploadFolderRefusal DriveItems::CheckUploadTarget(const zdpath::DriveFilePath& item) const {
  return filestore::CheckUploadFolder(item.RootDir(), item.Dir().FilePath());
}

// Walks down one level at a time, making each in the handle of the level above. Nothing is rolled
// back: levels made before a failure stay.
void DriveItems::MakeStagingFolder(const std::string& drive_folder, const std::string& tmp,
                                   const std::string& owner) const {
  auto elems = zdpath::Elements(StagingRel(drive_folder, tmp));
  zdpath::UniqueFd dir = zdpath::OpenBeneath(drive_folder, "", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // -1 marks "leave the owner alone"; the chown below is skipped for it.
  const int uid = owner.empty() ? -1 : osext::GetUserIDInt(owner);
  std::string at = drive_folder;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const std::string& name = elems[i];
    zdpath::ValidateFileName(name);
    at += "/" + name;
    const bool last = i + 1 == elems.size();
    if (::mkdirat(dir.Get(), name.c_str(), 0770) != 0) {
      // An existing level is accepted on the way down but not at the end, so two creations can't
      // share one staging folder. Such a level also skips the chown and keeps its owner.
      if (errno != EEXIST || last) throw osext::PathError("mkdir", at, errno);
    } else if (uid >= 0 && ::fchownat(dir.Get(), name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1),
                                      AT_SYMLINK_NOFOLLOW) != 0) {
      throw osext::PathError("chown", at, errno);
    }
    // EEXIST is also reported for a file or a link of that name. O_DIRECTORY and O_NOFOLLOW make
    // the open fail for those, so the walk goes on through real folders.
    int next = ::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) throw osext::PathError("open", at, errno);
    dir = zdpath::UniqueFd(next);
  }
}

void DriveItems::SetStagingFolderTime(const std::string& drive_folder, const std::string& tmp,
                                      std::chrono::sys_time<std::chrono::nanoseconds> mtime) const {
  // Through a handle of the folder itself: a USB drive's staging folder lies
  // in the volume, where a link swapped in on the way must not redirect it.
  zdpath::UniqueFd fd;
  try {
    fd = zdpath::OpenBeneath(drive_folder, StagingRel(drive_folder, tmp),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } catch (const std::exception& e) {
    throw Error(fmt::format("chtimes {}", tmp), e);
  }
  const auto ns = mtime.time_since_epoch().count();
  struct timespec times[2] = {{0, UTIME_NOW}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // Division truncates toward zero, so a time before 1970 leaves negative nanoseconds, which
  // futimens refuses. For -1 ns the split is 0 s and -1 ns, corrected to -1 s and 999,999,999 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    times[1].tv_sec -= 1;
  }
  if (::futimens(fd.Get(), times) != 0) throw osext::PathError("chtimes", tmp, errno);
}

void DriveItems::RemoveStagingFolder(const std::string& drive_folder, const std::string& tmp) const noexcept {
  try {
    // StagingRel may throw, so it is called inside the try: an exception leaving a noexcept method
    // ends the process.
    const std::string_view rel = StagingRel(drive_folder, tmp);
    zdpath::UniqueFd parent = zdpath::OpenBeneath(drive_folder, zdpath::Dir(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    zdpath::RemoveTreeAt(parent.Get(), zdpath::Base(rel), tmp);
  } catch (const std::exception&) {
    // Best effort: the answer of the creation does not hang on it.
  }
}

void DriveItems::PlaceNewFolder(const zdpath::DriveFilePath& item, const std::string& tmp) const {
  filestore::MoveBeneath(paths_, item.RootDir(), tmp, zdpath::Join({item.RootDir(), item.FilePath()}), false);
}

void DriveItems::RepairNFSPermissionBelow(const drives::Drive& drive, const zdpath::DriveFilePath& item) const {
  drives::NFSPermissionRepairer* repairer = nfs_repairer_.get();
  if (!drive.IsSharedDrive() || drive.nfs_isolated || !repairer) return;
  // O_PATH needs no read permission on the item, so a handle can be had even of a folder whose
  // mode shuts readers out.
  zdpath::UniqueFd fd = zdpath::OpenInDrive(item, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  repairer->CheckNFSPermissionAndChmodAll(fd.Get(), item.String(), kNFSRepairTimeLimit);
}

}  // namespace sundrel::filebrowser
