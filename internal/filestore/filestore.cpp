#include "internal/filestore/filestore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "internal/system/unencrypted_path.h"
#include "pkg/capability/capability.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::filestore {

namespace fs = std::filesystem;
using vask::errors::Error;
using vask::errors::HasCode;

namespace {

void Rename(const std::string& src, const std::string& dst, bool replace) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    throw osext::PathError("rename", src, errno);
  }
}

std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `n` bytes, fewer only at the end of the file.
std::size_t ReadFull(int fd, char* buf, std::size_t n, const std::string& path) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw osext::PathError("read", path, errno);
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// An id that makes one file name.
bool NameableID(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

bool Free(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The upload's own temporary name, its leftover removed; a random free one
// when that name holds something that is not ours.
std::string Temporary(const std::string& src, const std::string& dst, const std::string& upload_id) {
  if (NameableID(upload_id)) {
    const std::string own = UnconfirmedPath(dst, upload_id);
    if (Free(own) || RemoveUnconfirmedCopy(src, own)) return own;
  }
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    std::string candidate = fmt::format("{}/Unconfirmed {}.upload", Folder(dst), rd() % 1000000);
    if (Free(candidate)) return candidate;
  }
  throw vask::errors::Internal(fmt::format("no free temporary name beside {}", dst));
}

// A copy to a temporary name beside the target, renamed onto it; the
// source goes only once the copy carries the target's name, so a refused
// or failed step loses nothing.
void MoveByCopy(const std::string& src, const std::string& dst, bool replace, bool over_quota,
                const Error& rename_error, const std::string& upload_id) {
  const std::string tmp = Temporary(src, dst, upload_id);
  osext::RunOptions options;
  options.stderr_mode = osext::StderrMode::kMerge;
  options.timeout = std::chrono::hours(24);
  if (over_quota) options.ambient_caps = {capability::kCapSysResource};
  // The name was free a moment ago; whatever took it since is unlinked
  // rather than written through, and the copy is created exclusively.
  const std::vector<std::string> argv = {"/bin/cp", "-T", "--remove-destination",
                                         "--preserve=mode,ownership,timestamps,xattr", "--", src, tmp};
  auto r = osext::Run(argv, options);
  if (r.start_error == EPERM && over_quota) {
    // The service does not hold the capability: the copy may still fit.
    options.ambient_caps.clear();
    r = osext::Run(argv, options);
  }
  std::error_code ignored;
  if (!r.Succeeded()) {
    fs::remove(tmp, ignored);
    throw Error(fmt::format("move err: {}, out: {}", r.Failure(argv), r.out), rename_error);
  }
  try {
    Rename(tmp, dst, replace);
  } catch (...) {
    fs::remove(tmp, ignored);
    throw;
  }
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) throw osext::PathError("remove", src, errno);
}

bool CrossDevice(const Error& e) { return HasCode(e, "EXDEV"); }
bool OverQuota(const Error& e) { return HasCode(e, "EDQUOT"); }

}  // namespace

std::string UnconfirmedPath(const std::string& target, const std::string& upload_id) {
  if (!NameableID(upload_id)) {
    throw vask::errors::Invalid(fmt::format("no temporary name for upload id \"{}\"", upload_id));
  }
  return fmt::format("{}/Unconfirmed {}.upload", Folder(target), upload_id);
}

bool RemoveUnconfirmedCopy(const std::string& src, const std::string& path) {
  // Only a regular file is opened at all (a device node may act on open);
  // O_NONBLOCK for one swapped in meanwhile, which fstat then refuses.
  struct stat first {};
  if (::lstat(path.c_str(), &first) != 0) {
    if (errno == ENOENT) return false;
    throw osext::PathError("stat", path, errno);
  }
  if (!S_ISREG(first.st_mode)) return false;
  Fd left(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (left.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return false;
    throw osext::PathError("open", path, errno);
  }
  Fd source(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) throw osext::PathError("open", src, errno);
  struct stat l {}, s {};
  if (::fstat(left.get(), &l) != 0) throw osext::PathError("stat", path, errno);
  if (::fstat(source.get(), &s) != 0) throw osext::PathError("stat", src, errno);
  const bool same_file = l.st_dev == s.st_dev && l.st_ino == s.st_ino;
  if (!S_ISREG(l.st_mode) || l.st_ino != first.st_ino || same_file || l.st_size > s.st_size) return false;
  std::vector<char> a(1 << 20), b(1 << 20);
  for (;;) {
    const std::size_t n = ReadFull(left.get(), a.data(), a.size(), path);
    if (n == 0) break;
    if (ReadFull(source.get(), b.data(), n, src) != n || std::memcmp(a.data(), b.data(), n) != 0) return false;
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    throw osext::PathError("remove", path, errno);
  }
  return true;
}

std::vector<std::string> RemoveUnconfirmedCopies(const std::string& src, const std::string& target,
                                                 const std::string& upload_id) {
  std::vector<std::string> removed;
  std::vector<std::string> places = {UnconfirmedPath(target, upload_id)};
  if (const std::string view = system::GetUnencryptedPath(target); view != target) {
    places.push_back(UnconfirmedPath(view, upload_id));
  }
  for (const auto& p : places) {
    if (RemoveUnconfirmedCopy(src, p)) removed.push_back(p);
  }
  return removed;
}

void Move(const std::string& src, const std::string& dst, bool replace, const std::string& upload_id) {
  try {
    Rename(src, dst, replace);
    return;
  } catch (const Error& first) {
    if (!CrossDevice(first) && !OverQuota(first)) throw;
    std::string from = src, to = dst;
    std::optional<Error> last;
    if (CrossDevice(first)) {
      from = system::GetUnencryptedPath(src);
      to = system::GetUnencryptedPath(dst);
      try {
        Rename(from, to, replace);
        return;
      } catch (const Error& second) {
        struct stat st {};
        if (from != src && ::lstat(from.c_str(), &st) != 0 && errno == ENOENT) {
          // No unencrypted view: the drive is not encrypted, so the given
          // paths are copied.
          from = src;
          to = dst;
          last = first;
        } else {
          if (!CrossDevice(second) && !OverQuota(second)) throw;
          last = second;
        }
      }
    } else {
      last = first;
    }
    MoveByCopy(from, to, replace, OverQuota(*last), *last, upload_id);
  }
}

void MoveThumbnail(const std::string& src, const std::string& dst, bool replace, const std::string& upload_id) {
  try {
    Rename(src, dst, replace);
  } catch (const Error& e) {
    if (!CrossDevice(e) && !OverQuota(e)) throw;
    MoveByCopy(src, dst, replace, OverQuota(e), e, upload_id);
  }
}

UploadMoveFn MoveWithCreateResourceDirFn(std::shared_ptr<ResourceDirMaker> dirs, std::shared_ptr<DirNotifier> notifier) {
  return [dirs = std::move(dirs), notifier = std::move(notifier)](const std::string& bin, const std::string& target,
                                                                 bool replace, const std::string& upload_id) {
    const std::string folder = Folder(target);
    struct stat st {};
    if (dirs && ::stat(folder.c_str(), &st) != 0) {
      const std::string owner = osext::GetOwner(bin);
      bool created = false;
      try {
        created = dirs->MkdirAll(folder, owner);
      } catch (const std::exception&) {
        // The move below reports the missing folder.
      }
      if (created && notifier) std::thread([notifier, folder] { notifier->NotifyCreated(folder); }).detach();
    }
    Move(bin, target, replace, upload_id);
  };
}

UploadMoveFn MoveThumbnailWithCreateDirFn() {
  return [](const std::string& bin, const std::string& target, bool replace, const std::string& upload_id) {
    // Each missing level, from the top, with mode 0700.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = Folder(target); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw osext::PathError("mkdir", it->string(), errno);
    }
    MoveThumbnail(bin, target, replace, upload_id);
  };
}

}  // namespace sundrel::filestore
