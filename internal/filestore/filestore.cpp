#include "internal/filestore/filestore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "internal/system/unencrypted_path.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/capability/capability.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"
#include "vask/workers/task_group.h"

namespace sundrel::filestore {

namespace fs = std::filesystem;
using vask::errors::Error;
using vask::errors::HasCode;
namespace codes = vask::errors::codes;
using vask::files::UniqueFd;

namespace {

std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a target goes: its folder, opened beneath the root, and its name
// there. Renames and copies work relative to the folder's handle, so a link
// swapped in after the folder was opened redirects nothing.
struct Place {
  UniqueFd dir;
  std::string name;
  std::string path;  // root and name, for messages

  std::string At(const std::string& entry) const { return Folder(path) + "/" + entry; }
};

// The target `dst` below `root`; a target that is not lexically below the
// root, or whose folder resolves outside it, is refused.
Place OpenPlace(const std::string& root, const std::string& dst) {
  std::string rel;
  if (root.empty() || !zdpath::Rel(root, dst, rel) || rel == "." || rel == ".." || rel.rfind("../", 0) == 0) {
    throw vask::errors::Error(vask::errors::Kind::kForbidden,
                              fmt::format("{}: {} (root {})", codes::kPathEscapesRoot, dst, root),
                              std::string(codes::kPathEscapesRoot));
  }
  Place p;
  p.name = zdpath::Base(rel);
  zdpath::ValidateFileName(p.name);
  p.dir = zdpath::OpenBeneath(root, zdpath::Dir(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  p.path = zdpath::Join({root, rel});
  return p;
}

// The folder of a target taken as it stands (targets outside the drives).
Place OpenOwnFolder(const std::string& dst) { return OpenPlace(Folder(dst), dst); }

void Rename(const std::string& src, const Place& dst, bool replace) {
  if (::renameat2(AT_FDCWD, src.c_str(), dst.dir.Get(), dst.name.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    throw osext::PathError("rename", src, errno);
  }
}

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

bool Free(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::string UnconfirmedName(const std::string& upload_id) { return fmt::format("Unconfirmed {}.upload", upload_id); }

// The entry `name` of folder `dir` when it is what an interrupted copy of
// `src` left (see the header), removed; `shown` names it in errors.
bool RemoveUnconfirmedAt(const std::string& src, int dir, const std::string& name, const std::string& shown) {
  // Only a regular file is opened at all (a device node may act on open);
  // O_NONBLOCK for one swapped in meanwhile, which fstat then refuses.
  struct stat first {};
  if (::fstatat(dir, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw osext::PathError("stat", shown, errno);
  }
  if (!S_ISREG(first.st_mode)) return false;
  UniqueFd left(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!left.Valid()) {
    if (errno == ENOENT || errno == ELOOP) return false;
    throw osext::PathError("open", shown, errno);
  }
  UniqueFd source(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.Valid()) throw osext::PathError("open", src, errno);
  struct stat l {}, s {};
  if (::fstat(left.Get(), &l) != 0) throw osext::PathError("stat", shown, errno);
  if (::fstat(source.Get(), &s) != 0) throw osext::PathError("stat", src, errno);
  const bool same_file = l.st_dev == s.st_dev && l.st_ino == s.st_ino;
  if (!S_ISREG(l.st_mode) || l.st_ino != first.st_ino || same_file || l.st_size > s.st_size) return false;
  std::vector<char> a(1 << 20), b(1 << 20);
  for (;;) {
    const std::size_t n = ReadFull(left.Get(), a.data(), a.size(), shown);
    if (n == 0) break;
    if (ReadFull(source.Get(), b.data(), n, src) != n || std::memcmp(a.data(), b.data(), n) != 0) return false;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    throw osext::PathError("remove", shown, errno);
  }
  return true;
}

// The upload's own temporary name in the target's folder, its leftover
// removed; a random free one when that name holds something that is not
// ours.
std::string Temporary(const std::string& src, const Place& dst, const std::string& upload_id) {
  if (NameableID(upload_id)) {
    const std::string own = UnconfirmedName(upload_id);
    if (Free(dst.dir.Get(), own) || RemoveUnconfirmedAt(src, dst.dir.Get(), own, dst.At(own))) return own;
  }
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    std::string candidate = fmt::format("Unconfirmed {}.upload", rd() % 1000000);
    if (Free(dst.dir.Get(), candidate)) return candidate;
  }
  throw vask::errors::Internal(fmt::format("no free temporary name beside {}", dst.path));
}

// A copy to a temporary name beside the target, renamed onto it; the
// source goes only once the copy carries the target's name, so a refused
// or failed step loses nothing.
void MoveByCopy(const std::string& src, const Place& dst, bool replace, bool over_quota,
                const Error& rename_error, const std::string& upload_id) {
  const std::string tmp_name = Temporary(src, dst, upload_id);
  // The copying program reaches the folder through this process's handle
  // of it, never through the folder's path.
  const std::string tmp = fmt::format("/proc/{}/fd/{}/{}", ::getpid(), dst.dir.Get(), tmp_name);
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
  if (!r.Succeeded()) {
    ::unlinkat(dst.dir.Get(), tmp_name.c_str(), 0);
    throw Error(fmt::format("move err: {}, out: {}", r.Failure(argv), r.out), rename_error);
  }
  if (::renameat2(dst.dir.Get(), tmp_name.c_str(), dst.dir.Get(), dst.name.c_str(), replace ? 0 : RENAME_NOREPLACE) !=
      0) {
    const int e = errno;
    ::unlinkat(dst.dir.Get(), tmp_name.c_str(), 0);
    throw osext::PathError("rename", dst.At(tmp_name), e);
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
  UniqueFd dir(::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw osext::PathError("open", Folder(path), errno);
  }
  return RemoveUnconfirmedAt(src, dir.Get(), BaseName(path), path);
}

std::vector<std::string> RemoveUnconfirmedCopies(const zdpath::ServicePaths& paths, const std::string& src,
                                                 const std::string& root, const std::string& target,
                                                 const std::string& upload_id) {
  std::vector<std::string> removed;
  const std::string name = BaseName(UnconfirmedPath(target, upload_id));
  std::vector<std::pair<std::string, std::string>> places = {{root, target}};
  if (const std::string view = system::GetUnencryptedPath(paths, target); view != target) {
    places.emplace_back(system::GetUnencryptedPath(paths, root), view);
  }
  for (const auto& [r, t] : places) {
    std::optional<Place> place;
    try {
      place.emplace(OpenPlace(r, t));
    } catch (const Error& e) {
      if (e.Has("ENOENT") || e.Has("ENOTDIR")) continue;
      throw;
    }
    if (RemoveUnconfirmedAt(src, place->dir.Get(), name, place->At(name))) removed.push_back(place->At(name));
  }
  return removed;
}

std::vector<std::string> RemoveUnconfirmedCopies(const zdpath::ServicePaths& paths, const std::string& src,
                                                 const std::string& target, const std::string& upload_id) {
  std::vector<std::string> removed;
  std::vector<std::string> places = {UnconfirmedPath(target, upload_id)};
  if (const std::string view = system::GetUnencryptedPath(paths, target); view != target) {
    places.push_back(UnconfirmedPath(view, upload_id));
  }
  for (const auto& p : places) {
    if (RemoveUnconfirmedCopy(src, p)) removed.push_back(p);
  }
  return removed;
}

void MoveBeneath(const zdpath::ServicePaths& paths, const std::string& root, const std::string& src,
                 const std::string& dst, bool replace, const std::string& upload_id) {
  const Place place = OpenPlace(root, dst);
  try {
    Rename(src, place, replace);
    return;
  } catch (const Error& first) {
    if (!CrossDevice(first) && !OverQuota(first)) throw;
    if (!CrossDevice(first)) {
      MoveByCopy(src, place, replace, true, first, upload_id);
      return;
    }
    const std::string from = system::GetUnencryptedPath(paths, src);
    const std::string to = system::GetUnencryptedPath(paths, dst);
    const std::string view_root = system::GetUnencryptedPath(paths, root);
    auto missing = [](const std::string& p) {
      struct stat st {};
      return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
    };
    if ((from != src && missing(from)) || (to != dst && missing(view_root))) {
      // No unencrypted view: the drive is not encrypted, so the given
      // paths are copied.
      MoveByCopy(src, place, replace, false, first, upload_id);
      return;
    }
    const Place view = to == dst ? OpenPlace(root, dst) : OpenPlace(view_root, to);
    try {
      Rename(from, view, replace);
    } catch (const Error& second) {
      if (!CrossDevice(second) && !OverQuota(second)) throw;
      MoveByCopy(from, view, replace, OverQuota(second), second, upload_id);
    }
  }
}

void Move(const zdpath::ServicePaths& paths, const std::string& src, const std::string& dst, bool replace,
          const std::string& upload_id) {
  MoveBeneath(paths, Folder(dst), src, dst, replace, upload_id);
}

void MoveThumbnail(const std::string& src, const std::string& dst, bool replace, const std::string& upload_id) {
  const Place place = OpenOwnFolder(dst);
  try {
    Rename(src, place, replace);
  } catch (const Error& e) {
    if (!CrossDevice(e) && !OverQuota(e)) throw;
    MoveByCopy(src, place, replace, OverQuota(e), e, upload_id);
  }
}

std::vector<std::string> CheckFolderBeneath(const std::string& root, std::string_view rel) {
  zdpath::ValidateRelPath(rel);
  // The deepest level that exists must lie inside; the levels below it are
  // made by the finish, beneath that level.
  std::vector<std::string> missing;
  for (std::string level = zdpath::Clean(rel);; level = zdpath::Dir(level)) {
    try {
      zdpath::OpenBeneath(root, level, O_PATH | O_DIRECTORY);
      break;
    } catch (const Error& e) {
      if (!e.Has("ENOENT")) throw;
    }
    if (level == "/" || level == "." || level.empty()) break;
    missing.push_back(zdpath::Base(level));
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

UploadFolderRefusal CheckUploadFolder(const std::string& root, std::string_view rel) {
  try {
    CheckFolderBeneath(root, rel);
  } catch (const Error& e) {
    if (HasCode(e, codes::kPathEscapesRoot)) return UploadFolderRefusal::kLeavesDrive;
    if (e.Has("ELOOP")) return UploadFolderRefusal::kLinkLoop;
    if (e.Has("ENOTDIR")) return UploadFolderRefusal::kNotAFolder;
    throw;
  }
  return UploadFolderRefusal::kNone;
}

UploadMoveFn MoveWithCreateResourceDirFn(const zdpath::ServicePaths& paths, std::shared_ptr<ResourceDirMaker> dirs,
                                         std::shared_ptr<DirNotifier> notifier) {
  // The notices of folders made; joined when the last copy of the move goes.
  auto notices = std::make_shared<vask::workers::TaskGroup>();
  return [paths = &paths, dirs = std::move(dirs), notifier = std::move(notifier), notices = std::move(notices)](
             const std::string& root, const std::string& bin, const std::string& target, bool replace,
             const std::string& upload_id) {
    const std::string folder = Folder(target);
    std::string rel;
    if (dirs && !root.empty() && zdpath::Rel(root, folder, rel)) {
      bool missing = false;
      try {
        zdpath::OpenBeneath(root, rel, O_PATH | O_DIRECTORY);
      } catch (const Error& e) {
        // An escape is reported by the move below.
        missing = e.Has("ENOENT");
      }
      if (missing) {
        const std::string owner = osext::GetOwner(bin);
        bool created = false;
        try {
          created = dirs->MkdirAll(folder, owner);
        } catch (const std::exception&) {
          // The move below reports the missing folder.
        }
        if (created && notifier) {
          notices->Start([notifier, folder](std::stop_token) { notifier->NotifyCreated(folder); });
        }
      }
    }
    MoveBeneath(*paths, root, bin, target, replace, upload_id);
  };
}

UploadMoveFn MoveThumbnailWithCreateDirFn() {
  return [](const std::string& /*root*/, const std::string& bin, const std::string& target, bool replace,
            const std::string& upload_id) {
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
