/*
 * Looks at folders and files through direct system calls and keeps no state between calls. Both
 * folder listings open the folder without following a link, then pass the descriptor to one shared
 * reader that filters the names. Failures come back as an errno, an empty optional or the epoch,
 * except that a drive item's status throws.
 */
#include "internal/filebrowser/entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/zdpath/beneath.h"
#include "pkg/osext/osext.h"
#include "vask/files/fd.h"

namespace sundrel::filebrowser {

namespace {

using vask::files::UniqueFd;

constexpr int kFolderNoFollow = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names read from the open folder `dir`, which stays open; none when it
// cannot be read. `keep` sees each name but "." and "..".
template <class Keep>
std::optional<std::vector<std::string>> NamesIn(int dir, Keep keep) {
  // closedir below also closes the descriptor under the stream, so the stream gets a duplicate and
  // `dir` stays the caller's. The two share one read position, which is why callers pass a freshly
  // opened folder.
  const int copy = ::dup(dir);
  if (copy < 0) return std::nullopt;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (keep(e->d_name)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

int LookUpEntry(const std::string& os_path) {
  struct stat st {};
  return ::lstat(os_path.c_str(), &st) == 0 ? 0 : errno;
}

std::optional<std::vector<std::string>> ReadFolderNames(const std::string& folder, std::string_view child) {
  UniqueFd dir(::open(folder.c_str(), kFolderNoFollow));
  if (!dir) return std::nullopt;
  if (!child.empty()) {
    // openat runs before Reset is entered, so the parent is still open while `child` is looked up
    // in it.
    dir.Reset(::openat(dir.Get(), std::string(child).c_str(), kFolderNoFollow));
    if (!dir) return std::nullopt;
  }
  return NamesIn(dir.Get(), [](const char*) { return true; });
}

std::optional<std::vector<std::string>> SubfolderNames(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), kFolderNoFollow));
  if (!dir) return std::nullopt;
  return NamesIn(dir.Get(), [&dir](const char* name) {
    struct stat st {};
    // An entry removed since it was listed fails here and is left out.
    return ::fstatat(dir.Get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  });
}

struct stat StatInDrive(const zdpath::DriveFilePath& item) {
  // O_PATH with O_NOFOLLOW gives a descriptor for a link itself, and needs no read permission on
  // the item.
  auto fd = zdpath::OpenInDrive(item, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw osext::PathError("stat", item.String(), errno);
  return st;
}

std::chrono::system_clock::time_point ThumbnailTime(const zdpath::DriveFilePath& item) {
  struct stat st {};
  if (::stat(item.ThumbnailPath().c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace sundrel::filebrowser
