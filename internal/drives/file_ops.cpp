/*
 * Lists, stats and removes files of one drive. A request is first turned into a DriveFilePath by
 * the drive record and the chosen root, then opened beneath the drive's root, and further work
 * goes through the open handle instead of resolving the path again. Listings share OpenFolder,
 * whose Folder keeps the handle and the entry names together. When opening a folder is refused,
 * RepairNFSPermission may widen the permissions, after which the operation is tried once more.
 * Failures are wrapped with the step that failed, keeping the system error as the cause.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/drives/file_ops.h"
#include "internal/model/trash.h"
#include "internal/xattr/xattr.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::drives {

using vask::errors::Error;
using vask::errors::Kind;
using zdpath::UniqueFd;

namespace {

constexpr std::chrono::minutes kNFSRepairTimeLimit{30};
constexpr unsigned kStatxMask = 0xfff;

// Seconds and nanoseconds are added before the cast, so 2 s and 500000000 ns become 2.5 s, cut
// only to the precision of model::Time.
model::Time ToTime(const struct statx_timestamp& ts) {
  return model::Time{std::chrono::duration_cast<model::Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec))};
}

// Trailing slashes are dropped first, but one character is always left: "/photos/" gives "photos",
// and "/" gives an empty name.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // With no slash the whole text is the name.
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The tail from the last "." when that dot is not the first character.
std::string ExtensionOf(const std::string& name) {
  // The index is compared before it is lowered, so the body runs from the last character down to 1
  // and never looks at 0. "a.tar.gz" gives ".gz", ".profile" gives nothing, and an empty name ends
  // the loop at once.
  for (std::size_t i = name.size(); i-- > 1;) {
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

// Only is_symlink comes from the link; type, times, size, owner and inode are the target's. A link
// to a folder is therefore both a symlink and a directory. When no target was resolved the caller
// passes the link twice, and neither is_dir nor is_regular is set.
FileInfo FromStatx(const std::string& name, const struct statx& link, const struct statx& target) {
  FileInfo fi;
  fi.name = name;
  fi.extension = ExtensionOf(name);
  fi.is_symlink = S_ISLNK(link.stx_mode);
  fi.is_dir = S_ISDIR(target.stx_mode);
  fi.is_regular = S_ISREG(target.stx_mode);
  fi.b_time = ToTime(target.stx_btime);
  fi.m_time = ToTime(target.stx_mtime);
  fi.c_time = ToTime(target.stx_ctime);
  fi.size = static_cast<std::int64_t>(target.stx_size);
  fi.uid = target.stx_uid;
  fi.inode = target.stx_ino;
  return fi;
}

// The errno value is a parameter, so the caller fixes it before other calls can overwrite it.
Error StatxError(const std::string& path, int err) {
  return Error("statx failed", osext::PathError("statx", path, err));
}

// Status of a file of a drive: the element itself through its parent's
// handle, and a link's target only when it resolves beneath the root.
// The entry itself and, for a link that stays in the drive, its target.
FileInfo StatLinkAndTarget(const zdpath::DriveFilePath& file, const std::string& name, const struct statx& link) {
  struct statx target = link;
  if (S_ISLNK(link.stx_mode)) {
    try {
      // O_NOFOLLOW is left out here so that the final link is followed; OpenInDrive limits where
      // it may lead.
      UniqueFd followed = zdpath::OpenInDrive(file, O_PATH | O_CLOEXEC);
      struct statx t {};
      // The result goes into a separate buffer and replaces target only on success, so a failed
      // call leaves the link's own status in place.
      if (::statx(followed.Get(), "", AT_EMPTY_PATH, kStatxMask, &t) == 0) target = t;
    } catch (const std::exception&) {
      // A dangling link or one that leads out of the drive: the link itself.
    }
  }
  return FromStatx(name, link, target);
}

FileInfo StatInDrive(const zdpath::DriveFilePath& file, const std::string& name) {
  const std::string os_path = file.String();
  UniqueFd self;
  try {
    // O_PATH with O_NOFOLLOW yields a handle on the link itself; without O_PATH, opening a link
    // this way would fail. It also asks for no read permission on the file.
    self = zdpath::OpenInDrive(file, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } catch (const Error& e) {
    throw Error("statx failed", e);
  }
  struct statx link {};
  if (::statx(self.Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxMask, &link) != 0) {
    throw StatxError(os_path, errno);
  }
  return StatLinkAndTarget(file, name, link);
}

}  // namespace

std::optional<std::string> DeleteByAttr(int dir, const std::string& name, const zdpath::DriveFilePath& file) {
  try {
    UniqueFd fd = xattr::OpenEntry(dir, name, file.String());
    // An invalid handle without an exception means there is no entry to read the attribute from.
    if (!fd.Valid()) return std::nullopt;
    return xattr::GetAt(fd.Get(), model::kXattrDeleteBy, file.String());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

std::optional<std::string> DeleteByAttr(const zdpath::DriveFilePath& file) {
  // The root has no parent folder inside the drive to open it through.
  if (file.IsRootDir()) return std::nullopt;
  try {
    UniqueFd dir = zdpath::OpenInDrive(file.Dir(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The qualified name is needed: inside this unnamed namespace the overload with one parameter
    // hides the exported one with three.
    return drives::DeleteByAttr(dir.Get(), BaseName(file.String()), file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Looks through the error's causes for either code. An exception of another type never counts as a
// permission failure, so it never starts a repair.
bool IsPermissionDenied(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->Has("EACCES") || err->Has("EPERM");
  return false;
}

// Reading entries needs a real read handle; one opened with O_PATH would serve only for lookups.
UniqueFd OpenDir(const zdpath::DriveFilePath& file) {
  return zdpath::OpenInDrive(file, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Reads every entry name of an open directory; takes the handle over.
std::vector<DirEntry> ReadEntries(UniqueFd fd, const std::string& os_path) {
  std::vector<DirEntry> out;
  for (auto& e : osext::ReadDirEntries(fd.Get(), "readdirent", os_path)) out.push_back({std::move(e.name), e.type});
  return out;
}

}  // namespace

FileInfo Stat(const std::string& path) {
  struct statx link {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &link) != 0) throw StatxError(path, errno);
  // Here the system resolves the path as given, with no drive root involved. A dangling link keeps
  // its own status.
  struct statx target = link;
  if (S_ISLNK(link.stx_mode)) {
    struct statx t {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW, kStatxMask, &t) == 0) target = t;
  }
  return FromStatx(BaseName(path), link, target);
}

// Looks the name up on each call. For a resolved link the uid is that of the target's owner.
std::string FileInfo::GetUsername() const { return model::LookupUsernameByUID(std::to_string(uid)); }

zdpath::DriveFilePath FilePath(const zdpath::ServicePaths& paths, const Drive& drive,
                               const model::drivepath::RootType& root, const std::string& path) {
  zdpath::DrivePathPtr dp = drive.DrivePath(paths);
  // The snapshot has to be set before the path is taken, because the data or trash path is built
  // from the state of dp at that moment.
  if (root.snapshot_id) dp->SetSnapshotID(*root.snapshot_id);
  return root.is_trash ? dp->GetTrashPath(path) : dp->GetDataPath(path);
}

bool RepairNFSPermission(const Drive& drive, NFSPermissionRepairer* repairer, const std::exception& cause,
                         const zdpath::DriveFilePath& file) {
  // Settled before the disk is touched: false tells the caller to report its original failure.
  if (!IsPermissionDenied(cause) || !drive.IsSharedDrive() || drive.nfs_isolated || !repairer) return false;
  const std::string os_path = file.String();
  // The start is found beneath the drive root and then held by its handle:
  // an NFS client that swaps a folder on the way for a link cannot lead the
  // repair out of the drive.
  UniqueFd start;
  std::string owner;
  try {
    start = zdpath::OpenInDrive(file, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    osext::FileInfo st{};
    // Asks the handle and not the path, so the owner that is checked belongs to the very item the
    // repair starts from.
    if (::fstat(start.Get(), &st) != 0) throw osext::PathError("fstat", os_path, errno);
    owner = osext::GetOwnerByFileInfo(&st);
  } catch (const std::exception& e) {
    throw Error("get owner failed", e);
  }
  // Items of another owner are left alone, and the caller's first failure stands.
  if (owner != repairer->NFSUser()) return false;
  try {
    repairer->CheckNFSPermissionAndChmodAll(start.Get(), os_path, kNFSRepairTimeLimit);
  } catch (const std::exception& e) {
    throw Error("change perms failed", e);
  }
  return true;
}

std::vector<DirEntry> ReadDir(const zdpath::ServicePaths& paths, const Drive& drive,
                              const model::drivepath::RootType& root, const std::string& path,
                              NFSPermissionRepairer* repairer) {
  zdpath::DriveFilePath file = FilePath(paths, drive, root, path);
  // Opens the folder anew on each call, since the retry must be judged by the repaired
  // permissions. Names are sorted by byte value, so "B" comes before "a".
  auto read = [&] {
    auto entries = ReadEntries(OpenDir(file), file.String());
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  };
  try {
    return read();
  } catch (const Error& first) {
    bool retry = false;
    try {
      retry = RepairNFSPermission(drive, repairer, first, file);
    } catch (const Error& repair) {
      // A failed repair is reported with its own kind and text, while the failure that led to it
      // stays as the cause.
      throw Error(repair.kind(), fmt::format("check NFS permission failed: {}", repair.what()), first);
    }
    // Rethrows the first failure, as the inner handler has ended by now.
    if (!retry) throw;
    // Runs outside the try block, so a second failure goes to the caller and there is no further
    // repair.
    return read();
  }
}

Folder::Folder(zdpath::DriveFilePath dir, UniqueFd fd, std::vector<DirEntry> entries)
    : dir_(std::move(dir)), fd_(std::move(fd)), entries_(std::move(entries)) {}

std::optional<FileInfo> Folder::Stat(const std::string& name) const {
  // The entry's path is made only for a link (its target is resolved from
  // the drive root) and for a failure's message: a listing stats every
  // entry, and most are no link.
  struct statx link {};
  // The name is looked up relative to the held handle, so the lookup still works if the folder is
  // renamed meanwhile.
  if (::statx(fd_.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &link) != 0) {
    // Saved at once, because building the path below may change errno.
    const int err = errno;
    // The entry was removed after the listing was read. That is normal in a folder in use, so it
    // is an absent value and not an error.
    if (err == ENOENT) return std::nullopt;
    const std::string child = dir_.NewJoinedPath(name).String();
    throw Error(fmt::format("stat file '{}' failed", child), StatxError(child, err));
  }
  if (!S_ISLNK(link.stx_mode)) return FromStatx(name, link, link);
  return StatLinkAndTarget(dir_.NewJoinedPath(name), name, link);
}

std::optional<std::string> Folder::DeleteBy(const std::string& name) const {
  return DeleteByAttr(fd_.Get(), name, dir_.NewJoinedPath(name));
}

Folder OpenFolder(const zdpath::ServicePaths& paths, const Drive& drive, const model::drivepath::RootType& root,
                  const std::string& path, NFSPermissionRepairer* repairer) {
  zdpath::DriveFilePath dir = FilePath(paths, drive, root, path);
  UniqueFd fd;
  // The outer try gives each failure to open, the rethrown first one and that of the retry
  // included, the same "open file failed" wrapper. Only the open is repaired and retried here, not
  // the reading of entries.
  try {
    try {
      fd = OpenDir(dir);
    } catch (const Error& first) {
      bool retry = false;
      try {
        retry = RepairNFSPermission(drive, repairer, first, dir);
      } catch (const Error& repair) {
        throw Error(repair.kind(), fmt::format("check NFS permission failed: {}", repair.what()), first);
      }
      if (!retry) throw;
      fd = OpenDir(dir);
    }
  } catch (const std::exception& e) {
    throw Error("open file failed", e);
  }
  // Entries are read through the handle of the folder that was listed, so
  // that no path is resolved again for each of them.
  UniqueFd dir_fd(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!dir_fd.Valid()) throw Error("open file failed", osext::PathError("dup", dir.String(), errno));
  std::vector<DirEntry> entries;
  try {
    // ReadEntries takes fd over and closes it when done, so the duplicate had to be made before.
    // The duplicate is what Folder keeps for its later lookups.
    entries = ReadEntries(std::move(fd), dir.String());
  } catch (const std::exception& e) {
    throw Error("read directory failed", e);
  }
  return Folder(std::move(dir), std::move(dir_fd), std::move(entries));
}

std::vector<FileInfo> ListFiles(const zdpath::ServicePaths& paths, const Drive& drive,
                                const model::drivepath::RootType& root, const std::string& path,
                                NFSPermissionRepairer* repairer, const FileFilter& filter) {
  const Folder folder = OpenFolder(paths, drive, root, path, repairer);
  std::vector<FileInfo> out;
  out.reserve(folder.Entries().size());
  for (const auto& e : folder.Entries()) {
    std::optional<FileInfo> fi = folder.Stat(e.name);
    // Entries that vanished are skipped without notice. The filter runs before the delete-by
    // attribute is read, so it cannot decide by that field.
    if (!fi || (filter && !filter(*fi))) continue;
    // Read only for trash entries that are kept, as it costs another open for each of them.
    if (root.is_trash) fi->attr_delete_by = folder.DeleteBy(e.name);
    out.push_back(std::move(*fi));
  }
  return out;
}

FileInfo StatFile(const zdpath::ServicePaths& paths, const Drive& drive, const model::drivepath::RootType& root,
                  const std::string& path) {
  zdpath::DriveFilePath file = FilePath(paths, drive, root, path);
  FileInfo fi;
  try {
    fi = StatInDrive(file, BaseName(file.String()));
  } catch (const std::exception& e) {
    throw Error("stat file failed", e);
  }
  if (root.is_trash) fi.attr_delete_by = DeleteByAttr(file);
  // The OS path of a root ends in the root's own folder, and that folder's name would otherwise
  // show up as the item's name.
  if (path == "/") fi.name.clear();
  return fi;
}

void RemoveFile(const zdpath::ServicePaths& paths, const Drive& drive, const std::string& path) {
  zdpath::DriveFilePath file = drive.DrivePath(paths)->GetDataPath(path);
  try {
    // Thrown inside the try block, so it reaches the caller as the cause of "remove file failed".
    // The check comes before Dir(), which for the root would lead above the data root.
    if (file.IsRootDir()) throw Error(Kind::kInvalid, "the drive's data root cannot be removed");
    zdpath::DriveFilePath parent = file.Dir();
    UniqueFd parent_fd;
    try {
      parent_fd = zdpath::OpenInDrive(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (const Error& e) {
      // With the parent folder gone the item is gone too, so there is nothing left to remove.
      // Other failures go on to the outer handler.
      if (e.Has("ENOENT")) return;
      throw;
    }
    // The item is removed by name from the held parent handle; the full path is passed along
    // beside it.
    zdpath::RemoveTreeAt(parent_fd.Get(), file.BaseName(), file.String());
  } catch (const std::exception& e) {
    throw Error("remove file failed", e);
  }
}

}  // namespace sundrel::drives
