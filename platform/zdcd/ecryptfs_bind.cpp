#include "platform/zdcd/ecryptfs_bind.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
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
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    int err = errno;
    throw vask::errors::Newf(vask::errors::Kind::kInternal, "stat {}: {}", tree.Abs(rel), std::strerror(err));
  }
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

void UnbindPoint(const Tree& tree, const std::string& point_rel) {
  // A handle opened now names the root of the mount on the point.
  Fd point = tree.Open(point_rel, O_PATH | O_DIRECTORY);
  if (::umount2(FdPath(point).c_str(), 0) != 0) {
    int err = errno;
    throw vask::errors::Newf(vask::errors::Kind::kInternal, "unmount {}: {}", tree.Abs(point_rel),
                             std::strerror(err));
  }
}

}  // namespace sundrel::platform::zdcd
