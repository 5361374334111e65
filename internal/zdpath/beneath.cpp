#include "internal/zdpath/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/threads/io_thread.h"
#include "vask/errors/codes.h"

namespace sundrel::zdpath {

using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;

namespace {

std::atomic<bool> force_walk{false};
constexpr int kMaxLinks = 40;

[[noreturn]] void ThrowEscape(std::string_view root, std::string_view rel) {
  throw Error(Kind::kForbidden, fmt::format("{}: {} (root {})", codes::kPathEscapesRoot, rel, root),
              std::string(codes::kPathEscapesRoot));
}

// The relative form of rel: leading slashes dropped, "." for the root.
std::string Relative(std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return rel.empty() ? std::string(".") : std::string(rel);
}

// Per-element resolution through directory handles: each element is opened
// with O_NOFOLLOW relative to its parent's handle, links are read and
// expanded in place, ".." pops a handle and never goes above the root.
// With `no_links`, a link on the path fails with ELOOP instead (the last
// element under O_NOFOLLOW is opened itself, as openat2 does).
int WalkOpen(int root_fd, std::string_view rel, int flags, mode_t mode, bool no_links = false) {
  std::vector<UniqueFd> stack;
  stack.emplace_back(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (stack.back().Get() < 0) return -errno;
  std::deque<std::string> todo;
  for (auto& e : Elements(rel)) todo.push_back(std::move(e));
  int links = 0;
  const bool nofollow_last = (flags & O_NOFOLLOW) != 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (elem == ".") {
      if (last) break;
      continue;
    }
    if (elem == "..") {
      if (stack.size() == 1) return -EXDEV;
      stack.pop_back();
      continue;
    }
    int parent = stack.back().Get();
    struct stat st {};
    if (::fstatat(parent, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last && (flags & O_CREAT)) {
        int fd = ::openat(parent, elem.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        return fd < 0 ? -errno : fd;
      }
      return -errno;
    }
    if (S_ISLNK(st.st_mode) && no_links && !(last && nofollow_last)) return -ELOOP;
    if (S_ISLNK(st.st_mode) && !(last && nofollow_last)) {
      if (++links > kMaxLinks) return -ELOOP;
      std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      ssize_t n = ::readlinkat(parent, elem.c_str(), buf.data(), buf.size());
      if (n < 0) return -errno;
      std::string target(buf.data(), static_cast<std::size_t>(n));
      if (!target.empty() && target.front() == '/') return -EXDEV;
      auto parts = Elements(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (last) {
      int fd = ::openat(parent, elem.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC, mode);
      return fd < 0 ? -errno : fd;
    }
    int fd = ::openat(parent, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    stack.emplace_back(fd);
  }
  // The path named the root or a folder reached through "." and "..".
  int fd = ::openat(stack.back().Get(), ".", (flags & ~(O_CREAT | O_NOFOLLOW)) | O_CLOEXEC, mode);
  return fd < 0 ? -errno : fd;
}

constexpr int kOpenat2Retries = 16;

int Openat2(int root_fd, const std::string& rel, int flags, mode_t mode, std::uint64_t extra_resolve = 0) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | extra_resolve;
  // The kernel answers EAGAIN when a rename or mount anywhere on the system
  // raced a lookup through "..": the lookup is simply tried again (and after
  // a few tries, the caller walks the path element by element instead).
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < kOpenat2Retries)) continue;
    return -errno;
  }
}

}  // namespace

void ValidateFileName(std::string_view name) {
  if (!IsSingleElement(name)) {
    std::string shown(name);
    for (char& c : shown) {
      if (c == '\0') c = '?';
    }
    throw Error(Kind::kInvalid, fmt::format("{}: invalid file name({})", codes::kInvalidPathInput, shown),
                std::string(codes::kInvalidPathInput));
  }
}

void ValidateRelPath(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) {
    throw Error(Kind::kInvalid, fmt::format("{}: path holds a NUL byte", codes::kInvalidPathInput),
                std::string(codes::kInvalidPathInput));
  }
  std::string cleaned = Clean(Relative(rel));
  if (cleaned == ".." || cleaned.starts_with("../")) ThrowEscape("", rel);
}

UniqueFd OpenBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode) {
  vask::threads::AssertMayBlock("drive file open");
  ValidateRelPath(rel);
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.Get() < 0) throw osext::PathError("open", root, errno);
  std::string r = Relative(rel);
  int fd = -ENOSYS;
  if (!force_walk.load()) fd = Openat2(root_fd.Get(), r, flags, mode);
  if (fd == -ENOSYS || fd == -EPERM || fd == -EAGAIN) fd = WalkOpen(root_fd.Get(), r, flags, mode);
  if (fd == -EXDEV) ThrowEscape(root, rel);
  if (fd < 0) throw osext::PathError("open", Join({root, r}), -fd);
  return UniqueFd(fd);
}

UniqueFd OpenBeneathNoLinks(const std::string& root, std::string_view rel, int flags, mode_t mode) {
  vask::threads::AssertMayBlock("drive file open");
  ValidateRelPath(rel);
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.Get() < 0) throw osext::PathError("open", root, errno);
  std::string r = Relative(rel);
  int fd = -ENOSYS;
  if (!force_walk.load()) fd = Openat2(root_fd.Get(), r, flags, mode, RESOLVE_NO_SYMLINKS);
  if (fd == -ENOSYS || fd == -EPERM || fd == -EAGAIN) fd = WalkOpen(root_fd.Get(), r, flags, mode, true);
  if (fd == -EXDEV) ThrowEscape(root, rel);
  if (fd < 0) throw osext::PathError("open", Join({root, r}), -fd);
  return UniqueFd(fd);
}

bool RemoveTreeAt(int parent, const std::string& name, const std::string& os_path) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  if (err != EISDIR && err != EPERM) throw osext::PathError("unlinkat", os_path, err);
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw osext::PathError("openat", os_path, errno == ENOTDIR ? err : errno);
  }
  UniqueFd dir_fd(fd);
  for (const auto& e : osext::ReadDirEntries(dir_fd.Get(), "readdirent", os_path)) {
    RemoveTreeAt(dir_fd.Get(), e.name, os_path + "/" + e.name);
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    throw osext::PathError("unlinkat", os_path, errno);
  }
  return true;
}

std::string ResolveBeneath(const std::string& root, std::string_view rel) {
  ValidateRelPath(rel);
  std::string r = Clean(Relative(rel));
  // The parent must exist and lie inside; the last element may be missing
  // (a file about to be created) but, when it is a link, must stay inside.
  std::string parent = Dir(r);
  OpenBeneath(root, parent, O_PATH | O_DIRECTORY);
  if (r != ".") {
    try {
      OpenBeneath(root, r, O_PATH);
    } catch (const Error& e) {
      if (e.Has(codes::kPathEscapesRoot)) throw;
      if (!e.Has("ENOENT")) throw;
      // A missing last element is fine unless it is a dangling link.
      UniqueFd pfd = OpenBeneath(root, parent, O_PATH | O_DIRECTORY);
      struct stat st {};
      if (::fstatat(pfd.Get(), Base(r).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        ThrowEscape(root, rel);
      }
    }
  }
  return Join({root, r == "." ? "" : r});
}

UniqueFd OpenInDrive(const DriveFilePath& file, int flags, mode_t mode) {
  return OpenBeneath(file.RootDir(), file.FilePath(), flags, mode);
}

std::string ResolveInDrive(const DriveFilePath& file) { return ResolveBeneath(file.RootDir(), file.FilePath()); }

namespace testing {
void ForceWalkFallback(bool on) { force_walk.store(on); }
}  // namespace testing

}  // namespace sundrel::zdpath
