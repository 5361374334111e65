#include "platform/zdcd/ecryptfs_bind.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {
namespace {

std::string FdPath(const Fd& fd) { return fmt::format("/proc/self/fd/{}", fd.Get()); }

}  // namespace

void BindLowerOnPoint(const Tree& tree, const std::string& lower_rel, const std::string& point_rel) {
  Fd lower = tree.Open(lower_rel, O_PATH | O_DIRECTORY);
  Fd point = tree.Open(point_rel, O_PATH | O_DIRECTORY);
  if (::mount(FdPath(lower).c_str(), FdPath(point).c_str(), nullptr, MS_BIND, nullptr) != 0) {
    int err = errno;
    throw vask::errors::Newf(vask::errors::Kind::kInternal, "bind {} on {}: {}", tree.Abs(lower_rel),
                             tree.Abs(point_rel), std::strerror(err));
  }
}

std::string FolderIdentity(const Tree& tree, const std::string& rel) {
  Fd fd = tree.Open(rel, O_PATH | O_DIRECTORY);
  // Inode numbers are reused at once; the birth time tells a new folder apart.
  struct statx st {};
  if (::statx(fd.Get(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) {
    int err = errno;
    throw vask::errors::Newf(vask::errors::Kind::kInternal, "stat {}: {}", tree.Abs(rel), std::strerror(err));
  }
  std::string id = fmt::format("{}:{}:{}", st.stx_dev_major, st.stx_dev_minor, static_cast<unsigned long long>(st.stx_ino));
  if (st.stx_mask & STATX_BTIME) id += fmt::format(":{}.{:09}", st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
  return id;
}

void UnbindPoint(const Tree& tree, const std::string& point_rel, bool detach_when_busy) {
  // A handle opened now names the root of the mount on the point, found
  // beneath the tree without following links. It keeps that mount busy
  // itself, so the plain unmount goes by the mount's own path once the
  // handle is closed again, and never follows a link there.
  std::string path;
  {
    Fd point = tree.Open(point_rel, O_PATH | O_DIRECTORY);
    if (detach_when_busy) {
      if (::umount2(FdPath(point).c_str(), MNT_DETACH) == 0) return;
      int err = errno;
      throw vask::errors::Newf(vask::errors::Kind::kInternal, "unmount {}: {}", tree.Abs(point_rel),
                               std::strerror(err));
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(FdPath(point).c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) {
      int err = errno;
      throw vask::errors::Newf(vask::errors::Kind::kInternal, "unmount {}: {}", tree.Abs(point_rel),
                               std::strerror(err));
    }
    path.assign(buf, static_cast<std::size_t>(n));
  }
  if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0) return;
  int err = errno;
  if (err == EBUSY) {
    throw vask::errors::Newf(vask::errors::Kind::kConflict, "unmount {}: {}", tree.Abs(point_rel), std::strerror(err));
  }
  // The mount's path no longer leads to it (a folder on the way was removed
  // or renamed): nothing can use it by that path, so it is detached through
  // a handle as before.
  UnbindPoint(tree, point_rel, /*detach_when_busy=*/true);
}

}  // namespace sundrel::platform::zdcd
