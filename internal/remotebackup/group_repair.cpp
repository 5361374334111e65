/*
 * Regroups a directory tree depth first through open handles. The two public functions differ in
 * how they open the top folder and in what they do when a link stands in the way; both then pass
 * the handle to Run, which drives one Walk. The Walk gathers the count and the errors over the
 * whole recursion, and Finish either throws all errors together or returns the count, so a throw
 * can leave a tree that is partly regrouped.
 */
#include "internal/remotebackup/group_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/model/combined_error.h"
#include "internal/zdpath/beneath.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
using vask::files::UniqueFd;

namespace {

using osext::PathError;

class Walk {
 public:
  Walk(const vask::ctx::Context& ctx, gid_t gid) : ctx_(ctx), gid_(gid) {}

  // The directory open at fd: its own group first, then its entries.
  void Visit(const UniqueFd& fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
      errors_.Add(PathError("stat", path, errno));
      return;
    }
    // Directories that already have the group are not counted, so a repeated repair returns 0. The
    // uid of -1 leaves the owner unchanged.
    if (st.st_gid != gid_) {
      int rc;
      while ((rc = ::fchown(fd.Get(), static_cast<uid_t>(-1), gid_)) != 0 && errno == EINTR) {
      }
      if (rc != 0) errors_.Add(PathError("chown", path, errno));
      else ++changed_;
    }
    // Reached even when the regrouping failed, so one refused directory does not keep its children
    // from repair. The handle stays open during the descent, which costs one descriptor per level.
    for (const auto& name : Names(fd, path)) {
      if (Stopped()) return;
      struct stat cst {};
      if (::fstatat(fd.Get(), name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        errors_.Add(PathError("lstat", path + "/" + name, errno));
        continue;
      }
      if (!S_ISDIR(cst.st_mode)) continue;
      // The entry may have been swapped since fstatat, so O_NOFOLLOW makes the decision here: a
      // link now in its place fails to open, is recorded and is passed over.
      UniqueFd child(::openat(fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.Get() < 0) {
        errors_.Add(PathError("open", path + "/" + name, errno));
        continue;
      }
      Visit(child, path + "/" + name);
    }
  }

  bool Stopped() {
    // Every level of the recursion asks again while unwinding; the flag keeps the context's error
    // from being added more than once.
    if (stopped_) return true;
    if (!ctx_.Done()) return false;
    stopped_ = true;
    if (ctx_.StopToken().stop_requested()) {
      errors_.Add(errs::Error(errs::Kind::kCanceled, "context canceled", std::string(errs::codes::kContextCanceled)));
    } else {
      errors_.Add(errs::Error(errs::Kind::kTimeout, "context deadline exceeded",
                              std::string(errs::codes::kDeadlineExceeded)));
    }
    return true;
  }

  std::size_t Finish() const {
    errors_.ThrowIfAny();
    return changed_;
  }

 private:
  // The entries in lexical order.
  std::vector<std::string> Names(const UniqueFd& fd, const std::string& path) {
    std::vector<std::string> names;
    try {
      for (auto& e : osext::ReadDirEntries(fd.Get(), "readdir", path)) names.push_back(std::move(e.name));
    } catch (const errs::Error& e) {
      // An unreadable directory is recorded and treated as having no further entries, so its
      // siblings are still visited.
      errors_.Add(e);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const vask::ctx::Context& ctx_;
  const gid_t gid_;
  std::size_t changed_ = 0;
  bool stopped_ = false;
  model::ErrorList errors_;
};

std::size_t Run(const vask::ctx::Context& ctx, UniqueFd root, const std::string& path, gid_t gid) {
  Walk w(ctx, gid);
  // Asked before the first visit, so a context that has already ended leaves even the root
  // unchanged.
  if (!w.Stopped()) w.Visit(root, path);
  return w.Finish();
}

}  // namespace

std::size_t RepairGidOrphanedDirs(const vask::ctx::Context& ctx, const std::string& root, gid_t gid) {
  // O_NOFOLLOW covers only the last element of the path; links earlier in root are followed.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return 0;
    // A root that is a link or no directory has no directories to repair.
    if (errno == ELOOP || errno == ENOTDIR) return 0;
    throw PathError("open", root, errno);
  }
  return Run(ctx, std::move(fd), root, gid);
}

std::size_t RepairGidOrphanedDirsBeneath(const vask::ctx::Context& ctx, const std::string& drive_root,
                                         std::string_view rel, gid_t gid) {
  UniqueFd fd;
  try {
    fd = zdpath::OpenBeneathNoLinks(drive_root, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } catch (const errs::Error& e) {
    // Only a missing folder counts as nothing to do. A link on the way is thrown, unlike a linked
    // root above, which gives 0.
    if (e.Has("ENOENT")) return 0;
    throw;
  }
  return Run(ctx, std::move(fd), drive_root + "/" + std::string(rel), gid);
}

}  // namespace sundrel::remotebackup
