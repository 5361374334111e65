/*
 * Mounts, unmounts, moves and write-protects dataset folders beneath the daemon's tree. Paths are
 * opened through Tree without following a final symlink, and the mount calls made here are given
 * the opened handle's /proc name, so they act on the folder that was opened. A handle stays on
 * what it was opened on, which is why a folder is opened again once something has been mounted
 * over it. Failed system calls are thrown with the errno of the call.
 */
#include "platform/zdcd/zfs_datasets.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "pkg/osext/osext.h"
#include "platform/zdcd/ecryptfs_bind.h"
#include "platform/zdcd/gocryptfs.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {

namespace errs = vask::errors;

namespace {

// The kernel resolves this link to the open folder itself, so the descriptor has to stay open
// until the mount call returns.
std::string FdPath(const Fd& fd) { return fmt::format("/proc/self/fd/{}", fd.Get()); }

[[noreturn]] void Fail(std::string_view what, const Tree& tree, const std::string& rel, int err) {
  throw errs::Newf(err == EBUSY ? errs::Kind::kConflict : errs::Kind::kInternal, "{} {}: {}", what, tree.Abs(rel),
                   std::strerror(err));
}

// nosuid, nodev and noexec of the mount on a folder, which a bind remount
// must repeat.
unsigned long KeptFlags(const Fd& fd) {
  struct statvfs st {};
  if (::fstatvfs(fd.Get(), &st) != 0) return 0;
  unsigned long out = 0;
  // The ST_ bits reported by statvfs and the MS_ bits taken by mount are separate sets, so each
  // one is translated by name.
  if (st.f_flag & ST_NOSUID) out |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) out |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) out |= MS_NOEXEC;
  return out;
}

}  // namespace

bool IsMountPoint(const Tree& tree, const std::string& rel) {
  Fd fd = tree.Open(rel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  struct statx sx {};
  if (::statx(fd.Get(), "", AT_EMPTY_PATH, 0, &sx) != 0) Fail("stat", tree, rel, errno);
  // The mask tells whether the kernel reports this attribute at all; where it does not, the answer
  // is false.
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

void MountDataset(const Tree& tree, const std::string& lower_rel, const std::string& point_rel,
                  const std::string& password) {
  GocryptfsMount(tree, lower_rel, point_rel, password, false);
}

void UnmountDataset(const Tree& tree, const std::string& point_rel) {
  // Unmounting comes first, since the chown would otherwise land on the root of the mounted
  // content.
  UnbindPoint(tree, point_rel);
  // The bare folder of a dataset that is not mounted belongs to root.
  tree.Chown(point_rel, 0, 0);
}

void SetDatasetReadOnly(const Tree& tree, const std::string& rel, bool read_only) {
  bool mounted = IsMountPoint(tree, rel);
  // A folder without a mount of its own has no flag to clear.
  if (!mounted && !read_only) return;
  Fd fd = tree.Open(rel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!mounted) {
    if (::mount(FdPath(fd).c_str(), FdPath(fd).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      Fail("bind", tree, rel, errno);
    }
    // The old handle still names the folder underneath the new mount, and a remount needs the root
    // of the mount itself.
    fd = tree.Open(rel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  }
  // A bind remount replaces the whole flag set: for a nosuid mount, leaving out MS_NOSUID here
  // would drop it.
  unsigned long flags = MS_REMOUNT | MS_BIND | KeptFlags(fd) | (read_only ? MS_RDONLY : 0);
  if (::mount(nullptr, FdPath(fd).c_str(), nullptr, flags, nullptr) != 0) Fail("remount", tree, rel, errno);
}

void MoveDatasetMount(const Tree& tree, const std::string& from_rel, const std::string& to_rel) {
  tree.MakeDir(to_rel, 0755);
  try {
    Fd from = tree.Open(from_rel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    Fd to = tree.Open(to_rel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (::mount(FdPath(from).c_str(), FdPath(to).c_str(), nullptr, MS_MOVE, nullptr) != 0) {
      Fail("move mount", tree, from_rel, errno);
    }
  } catch (...) {
    tree.RemoveAll(to_rel);
    throw;
  }
  // This has to follow the move, because before it the path still leads into the mounted content.
  tree.RemoveAll(from_rel);
}

void DetachMountsBelow(const Tree& tree, const std::string& rel) {
  std::string abs = tree.Abs(rel);
  std::vector<std::string> points;
  for (const auto& p : osext::MountPoints()) {
    // The tree's root itself is never the daemon's to detach.
    if (p == tree.root() || p == "/") continue;
    // The added slash keeps siblings out: for "/r/Team" it takes "/r/Team/x" but not "/r/Team2".
    if (p == abs || p.starts_with(abs == "/" ? abs : abs + "/")) points.push_back(p);
  }
  // A mount inside another has the longer path, so sorting by falling length puts inner mounts
  // before outer ones.
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& p : points) {
    try {
      UnbindPoint(tree, tree.Rel(p), /*detach_when_busy=*/true);
    } catch (const std::exception&) {
      // gone with an outer one
    }
  }
}

}  // namespace sundrel::platform::zdcd
