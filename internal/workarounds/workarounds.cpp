#include "internal/workarounds/workarounds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::workarounds {

namespace errors = vask::errors;
using Clock = std::chrono::steady_clock;
using vask::files::UniqueFd;

namespace {

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_after_entry;

void AfterEntry(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_after_entry;
  }
  if (hook) hook(path);
}

std::string SysText(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// "open for syncfs failed: ..." / "syncfs failed: ...".
void SyncfsFd(int fd, const std::string& path) {
  if (::syncfs(fd) != 0) throw errors::Error(errors::Kind::kInternal, "syncfs failed: " + SysText("syncfs", path, errno));
}

std::string ProcFd(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Syncs the file system of an entry known only by its handle: an O_PATH
// handle cannot be synced, so the very inode is opened again through it.
void SyncfsEntry(int entry_fd, const std::string& path) {
  UniqueFd fd(::open(ProcFd(entry_fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    throw errors::Error(errors::Kind::kInternal, "open for syncfs failed: " + SysText("open", path, errno));
  }
  SyncfsFd(fd.Get(), path);
}

std::string JoinPath(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The state of one walk.
class ChmodWalker {
 public:
  ChmodWalker(Clock::time_point deadline, std::uint32_t nfs_uid) : deadline_(deadline), nfs_uid_(nfs_uid) {}

  bool Expired() const { return Clock::now() >= deadline_; }

  // Walks from the start entry, which the caller opened.
  void Start(int start_fd, const std::string& path) {
    if (Expired()) return;
    Handle(start_fd, -1, path);
  }

  const std::vector<std::string>& kept() const { return kept_; }
  int met() const { return met_; }

 private:
  // Handles the entry `name` of the directory `dir_fd`, known to the
  // messages as `path`, then walks below it when it is a directory. Every
  // lookup is relative to the handle of the parent, with no link followed.
  void Walk(int dir_fd, const char* name, const std::string& path) {
    if (Expired()) return;
    UniqueFd entry(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.Get() < 0) {
      Record(fmt::format("handle path ({}) failed: stat file failed: {}", path, SysText("lstat", path, errno)));
      return;
    }
    Handle(entry.Get(), dir_fd, path);
  }

  // Handles the entry behind the handle `entry_fd` (its parent directory's
  // handle in `dir_fd`, or -1 for the start).
  void Handle(int entry_fd, int dir_fd, const std::string& path) {
    struct stat st {};
    if (::fstat(entry_fd, &st) != 0) {
      Record(fmt::format("handle path ({}) failed: stat file failed: {}", path, SysText("lstat", path, errno)));
      return;
    }
    bool changed = false;
    if (st.st_uid == nfs_uid_ && !S_ISLNK(st.st_mode)) {
      mode_t want = S_ISDIR(st.st_mode) ? 0770 : 0660;
      if ((st.st_mode & want) != want) {
        mode_t mode = want | (st.st_mode & 0777);
        // The handle pins the inode that was checked; changing it through
        // /proc/self/fd cannot reach whatever now sits under the name.
        if (::chmod(ProcFd(entry_fd).c_str(), mode) != 0) {
          Record(fmt::format("handle path ({}) failed: chmod failed: {}", path, SysText("chmod", path, errno)));
          return;
        }
        changed = true;
      }
    }
    if (changed && ++changed_ >= kSyncEvery) {
      changed_ = 0;
      try {
        if (dir_fd < 0) {
          SyncfsEntry(entry_fd, path);
        } else {
          SyncfsFd(dir_fd, path);
        }
      } catch (const std::exception& e) {
        Record(fmt::format("syncfs ({}): {}", path, e.what()));
      }
    }
    AfterEntry(path);
    if (!S_ISDIR(st.st_mode)) return;

    // Reopen the very directory that was checked for reading.
    UniqueFd dir(::openat(entry_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) {
      Record(fmt::format("open dir ({}) failed: {}", path, SysText("open", path, errno)));
      return;
    }
    int dir_handle = dir.Get();
    DIR* stream = ::fdopendir(dir_handle);
    if (stream == nullptr) {
      Record(fmt::format("open dir ({}) failed: {}", path, SysText("open", path, errno)));
      return;
    }
    dir.Release();
    std::vector<std::string> batch;
    batch.reserve(64);
    while (!Expired()) {
      batch.clear();
      bool at_end = false;
      int read_err = 0;
      while (static_cast<int>(batch.size()) < kReadDirBatch) {
        errno = 0;
        dirent* d = ::readdir(stream);
        if (d == nullptr) {
          read_err = errno;
          at_end = read_err == 0;
          break;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        batch.emplace_back(d->d_name);
      }
      for (const std::string& child : batch) Walk(dir_handle, child.c_str(), JoinPath(path, child.c_str()));
      if (at_end) break;
      if (read_err != 0) {
        Record(fmt::format("read dir ({}) failed: {}", path, SysText("readdirent", path, read_err)));
        break;
      }
    }
    ::closedir(stream);
  }

  void Record(std::string message) {
    if (met_ < kMaxKeptErrors) kept_.push_back(std::move(message));
    ++met_;
  }

  Clock::time_point deadline_;
  std::uint32_t nfs_uid_;
  int changed_ = 0;
  std::vector<std::string> kept_;
  int met_ = 0;
};

}  // namespace

std::optional<FolderWidenFailure> WidenNFSUserFolder(int dir_fd, std::uint32_t nfs_uid) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return FolderWidenFailure{"stat", errno};
  if (st.st_uid != nfs_uid || (st.st_mode & 0770) == 0770) return std::nullopt;
  if (::fchmod(dir_fd, (st.st_mode & 07777) | 0770) != 0) return FolderWidenFailure{"chmod", errno};
  return std::nullopt;
}

void Syncfs(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    throw errors::Error(errors::Kind::kInternal, "open for syncfs failed: " + SysText("open", path, errno));
  }
  SyncfsFd(fd.Get(), path);
}

std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The magnitude as unsigned, so that the most negative value works too.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  auto fraction = [](std::uint64_t whole, std::uint64_t frac, int digits) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}", whole) : fmt::format("{}.{}", whole, f);
  };
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000) return fmt::format("{}{}µs", sign, fraction(u / 1000, u % 1000, 3));
  if (u < 1000000000) return fmt::format("{}{}ms", sign, fraction(u / 1000000, u % 1000000, 6));
  std::uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fraction(s, frac, 9) + "s";
  return out;
}

void CheckNFSPermissionAndChmodAll(const std::string& root, std::chrono::nanoseconds timeout, std::uint32_t nfs_uid) {
  if (root.empty() || root.front() != '/') {
    throw errors::Invalid(fmt::format("root must be an absolute path, got {:?}", root));
  }
  // One element at a time from "/", none of them followed: a link anywhere
  // on the path, not only at its end, is refused.
  UniqueFd start(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int err = start.Get() < 0 ? errno : 0;
  std::size_t at = 0;
  while (err == 0) {
    while (at < root.size() && root[at] == '/') ++at;
    if (at == root.size()) break;
    std::size_t end = root.find('/', at);
    if (end == std::string::npos) end = root.size();
    const std::string name = root.substr(at, end - at);
    at = end;
    if (name == ".") continue;
    UniqueFd next(::openat(start.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0) {
      err = errno;
      break;
    }
    struct stat st {};
    if (::fstat(next.Get(), &st) == 0 && S_ISLNK(st.st_mode) && root.find_first_not_of('/', at) != std::string::npos) {
      throw errors::Invalid(fmt::format("root must not pass through a symlink: {}", root));
    }
    start = std::move(next);
  }
  if (err != 0) {
    throw errors::Error(err == ENOENT ? errors::Kind::kNotFound : errors::Kind::kInternal,
                        "stat root failed: " + SysText("lstat", root, err));
  }
  CheckNFSPermissionAndChmodAllAt(start.Get(), root, timeout, nfs_uid);
}

void CheckNFSPermissionAndChmodAllAt(int start_fd, const std::string& path, std::chrono::nanoseconds timeout,
                                     std::uint32_t nfs_uid) {
  struct stat st {};
  if (::fstat(start_fd, &st) != 0) {
    throw errors::Error(errors::Kind::kInternal, "stat root failed: " + SysText("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) throw errors::Invalid(fmt::format("root must not be a symlink: {}", path));

  ChmodWalker walker(Clock::now() + timeout, nfs_uid);
  walker.Start(start_fd, path);

  std::vector<std::string> lines = walker.kept();
  if (walker.met() > kMaxKeptErrors) {
    lines.push_back(fmt::format("and {} more errors omitted", walker.met() - kMaxKeptErrors));
  }
  bool timed_out = walker.Expired();
  if (timed_out) {
    lines.push_back(fmt::format("chmod walk timed out after {}: context deadline exceeded", DurationText(timeout)));
  }
  if (lines.empty()) return;
  std::string text;
  for (const auto& l : lines) {
    if (!text.empty()) text += '\n';
    text += l;
  }
  if (timed_out) throw errors::Error(errors::Kind::kTimeout, text, std::string(kErrChmodWalkTimedOut));
  throw errors::Error(errors::Kind::kInternal, text);
}

namespace testing {
void SetAfterEntryHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_after_entry = std::move(hook);
}
}  // namespace testing

}  // namespace sundrel::workarounds
