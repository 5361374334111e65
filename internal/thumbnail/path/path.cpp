/*
 * Maps files to their place in a pool's cache folder, and walks, measures and removes what is
 * stored there. Removal first checks by the path's text that the target lies inside the named
 * cache, then works relative to an opened parent folder. The second half opens a drive file
 * without following links and hands out a path through which a child process reaches that same
 * descriptor. It also builds the error for cancelled drive work and compares and sets the times by
 * which thumbnails are judged.
 */
#include "internal/thumbnail/path/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/thumbnail/path/errors.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/groupctx/groupctx.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::thumbnail::path {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Compares whole path segments: "/a/../b" climbs, while "/a/..b" does not. A last segment without
// a slash after it is checked too: in "/a/.." it runs from 3 to 5 and matches.
bool Climbs(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The cache name is put between the service folder and the rest: with the service folder /srv,
// "/srv/docs/a.jpg" becomes "/srv/.thumbnails/docs/a.jpg". The check for ".." comes first, as
// joining would otherwise resolve it.
std::string FullPathToCachePath(const zdpath::ServicePaths& paths, const std::string& full, std::string_view cache) {
  if (full.empty() || full.front() != '/' || Climbs(full)) {
    throw Error(Kind::kInvalid, fmt::format("{}: {}", kErrInvalidPath, full), std::string(kErrInvalidPath));
  }
  const auto split = paths.ParseServicePath(full);
  return zdpath::Join({split.service_path->String(), cache, split.rest});
}


std::string FullPathToThumbDrivePath(const zdpath::ServicePaths& paths, const std::string& full) {
  try {
    return FullPathToCachePath(paths, full, kThumbnailsDir);
  } catch (const Error& e) {
    // An error that already has the code passes unchanged; a parse error is wrapped and kept as
    // the cause.
    if (e.Has(kErrInvalidPath)) throw;
    throw Error(Kind::kInvalid, std::string(kErrInvalidPath), e, std::string(kErrInvalidPath));
  }
}

bool InCache(const zdpath::ServicePaths& paths, const std::string& p, std::string_view cache) {
  if (p.empty() || p.front() != '/' || Climbs(p)) return false;
  try {
    const auto split = paths.ParseServicePath(p);
    const std::string prefix = "/" + std::string(cache) + "/";
    // The slash at the end of the prefix keeps out a sibling such as ".thumbnails2". The size test
    // keeps out the cache folder itself: "/.thumbnails/" has the prefix's 13 characters and fails,
    // "/.thumbnails/a" has 14 and passes.
    return split.rest.size() > prefix.size() && split.rest.starts_with(prefix);
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The caller keeps ownership of dir_fd; the recursion closes only the descriptors it opens. A
// negative want means regular files at any depth.
void Walk(int dir_fd, const std::string& dir, int depth, int want,
          const std::function<void(const std::string&, const struct stat&)>& visit) {
  std::vector<osext::DirEntry> entries;
  try {
    entries = osext::ReadDirEntries(dir_fd, "read", dir);
  } catch (const std::exception&) {
    return;  // a folder that went away meanwhile
  }
  for (const auto& e : entries) {
    struct stat st {};
    if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string p = dir + "/" + e.name;
    // At the wanted depth files and folders are reported alike, and folders are not entered.
    if (want >= 0 && depth == want) {
      visit(p, st);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW matters even after the status check: a folder swapped for a link in between
      // fails to open and is skipped.
      const int sub = ::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      Walk(sub, p, depth + 1, want, visit);
      ::close(sub);
    } else if (want < 0 && S_ISREG(st.st_mode)) {
      visit(p, st);
    }
  }
}

}  // namespace

// A root that cannot be opened counts as empty. It is cleaned so that the reported paths have no
// doubled slash.
void WalkCache(const std::string& root, int depth,
               const std::function<void(const std::string& path, const struct stat& st)>& visit) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Walk(fd, zdpath::Clean(root), 0, depth, visit);
  ::close(fd);
}

// Adds up the lengths of regular files; the folders' own sizes are not counted.
std::int64_t TreeSize(const std::string& dir) {
  std::int64_t total = 0;
  WalkCache(dir, -1, [&](const std::string&, const struct stat& st) { total += st.st_size; });
  return total;
}

void RemoveCacheItem(const zdpath::ServicePaths& paths, const Item& item, std::string_view cache) {
  if (!InCache(paths, item.name, cache)) {
    throw Error(Kind::kInvalid, fmt::format("{}: {}", kErrInvalidPath, item.name), std::string(kErrInvalidPath));
  }
  const std::string cleaned = zdpath::Clean(item.name);
  const std::string parent = zdpath::Dir(cleaned);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Without its parent folder the item cannot exist either, so there is nothing to remove.
    if (errno == ENOENT) return;
    throw osext::PathError("open", parent, errno);
  }
  try {
    zdpath::RemoveTreeAt(fd, zdpath::Base(cleaned), cleaned);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

bool RemoveDriveCache(const zdpath::ServicePaths& paths, const std::string& drive_folder, std::string_view cache) {
  struct stat st {};
  // Only ENOENT proves that the drive folder is gone; any other error, such as a denied access,
  // keeps the cache.
  if (::lstat(drive_folder.c_str(), &st) == 0 || errno != ENOENT) return false;
  const std::string folder = FullPathToCachePath(paths, drive_folder, cache);
  if (::lstat(folder.c_str(), &st) != 0) return false;
  RemoveCacheItem(paths, {folder, 0}, cache);
  return true;
}

// An item without a recorded time counts as 0 and so comes before those with later times. Items
// with equal times keep their order.
void SortOldestFirst(std::vector<Item>& items, const std::map<std::string, std::int64_t>& mtimes) {
  auto at = [&](const Item& i) {
    auto it = mtimes.find(i.name);
    return it == mtimes.end() ? 0 : it->second;
  };
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) { return at(a) < at(b); });
}

}  // namespace sundrel::thumbnail::path

namespace sundrel::thumbnail::path {

// For process 1234 and descriptor 7 this gives "/proc/1234/fd/7". It works only while the
// descriptor is open, so the Source must outlive the tool that reads it.
std::string Source::ToolPath() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd.Get()); }

Source OpenSource(const zdpath::DriveFilePath& file) {
  Source s;
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the caller can then
  // reject it by its kind.
  s.fd = zdpath::OpenBeneathNoLinks(file.RootDir(), file.FilePath(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (::fstat(s.fd.Get(), &s.st) != 0) throw osext::PathError("stat", file.String(), errno);
  return s;
}

// When the context carries no cause, the text ends in "context canceled" instead of a reason.
vask::errors::Error Blocked(const vask::ctx::Context& ctx) {
  auto cause = groupctx::Cause(ctx);
  return Error(Kind::kForbidden,
               fmt::format("{}: {}", kErrBlockedBySystemOperation, cause ? cause->what() : "context canceled"),
               std::string(kErrBlockedBySystemOperation));
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void SetModifyTime(const std::string& p, const struct timespec& mtime) {
  // The first entry is the access time, set to now; the second is the modification time.
  const struct timespec times[2] = {{0, UTIME_NOW}, mtime};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw osext::PathError("utimes", p, errno);
}

}  // namespace sundrel::thumbnail::path
