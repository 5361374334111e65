#include "platform/zdcd/btrfs.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {

namespace errors = vask::errors;

namespace {

std::string Errno(int err) { return std::strerror(err); }

void RunTool(const std::vector<std::string>& argv) {
  osext::RunResult r = osext::Run(argv, {.stderr_mode = osext::StderrMode::kMerge});
  if (!r.Succeeded()) {
    throw errors::Unavailable(fmt::format("{}: {}: {}", argv[0], r.Failure(argv), r.out));
  }
}

std::pair<std::string, std::string> SplitParent(const std::string& rel) {
  if (rel.empty()) throw errors::Invalid("the root itself cannot be a subvolume");
  std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The subvolume root `rel`, opened beneath the tree.
Fd OpenSubvolume(const Tree& tree, const std::string& rel) {
  Fd fd = tree.Open(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw errors::Internal(fmt::format("stat {}: {}", tree.Abs(rel), Errno(errno)));
  // A subvolume's root directory is always inode 256; any other folder would
  // give the qgroup of the subvolume around it.
  if (st.st_ino != BTRFS_FIRST_FREE_OBJECTID) {
    throw errors::Invalid(fmt::format("{} is not a btrfs subvolume", tree.Abs(rel)));
  }
  return fd;
}

std::uint64_t SubvolumeID(int fd, const std::string& what) {
  btrfs_ioctl_ino_lookup_args args{};
  args.treeid = 0;
  args.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) != 0) {
    throw errors::Internal(fmt::format("look up subvolume id of {}: {}", what, Errno(errno)));
  }
  return args.treeid;
}

}  // namespace

LoopBtrfs::LoopBtrfs(std::string image, std::string mount_point, std::int64_t size_bytes)
    : image_(std::move(image)), mount_point_(std::move(mount_point)) {
  if (::geteuid() != 0) throw errors::Unavailable("a loop-device btrfs needs root");
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    throw errors::Unavailable(fmt::format("no loop devices: /dev/loop-control: {}", Errno(errno)));
  }
  int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw errors::Internal(fmt::format("create {}: {}", image_, Errno(errno)));
  int rc = ::ftruncate(fd, size_bytes);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw errors::Internal(fmt::format("size {}: {}", image_, Errno(err)));
  try {
    std::filesystem::create_directories(mount_point_);
    RunTool({"mkfs.btrfs", "-q", "-f", "--", image_});
    RunTool({"mount", "-t", "btrfs", "-o", "loop", "--", image_, mount_point_});
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(image_, ec);
    throw;
  }
  mounted_ = true;
  try {
    int dir = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw errors::Internal(fmt::format("open {}: {}", mount_point_, Errno(errno)));
    Fd guard(dir);
    btrfs_ioctl_quota_ctl_args args{};
    args.cmd = BTRFS_QUOTA_CTL_ENABLE;
    if (::ioctl(dir, BTRFS_IOC_QUOTA_CTL, &args) != 0) {
      throw errors::Unavailable(fmt::format("enable btrfs quotas on {}: {}", mount_point_, Errno(errno)));
    }
  } catch (...) {
    ::umount2(mount_point_.c_str(), 0);
    mounted_ = false;
    std::error_code ec;
    std::filesystem::remove(image_, ec);
    throw;
  }
}

LoopBtrfs::~LoopBtrfs() {
  // The loop device was attached with auto-clear: it is let go with the
  // mount. A lazy unmount still lets go when something keeps a handle.
  if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove(image_, ec);
}

bool IsSubvolume(const Tree& tree, const std::string& rel) {
  if (rel.empty()) return false;
  try {
    Fd fd = tree.Open(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct statfs sf {};
    struct stat st {};
    return ::fstatfs(fd.Get(), &sf) == 0 && sf.f_type == BTRFS_SUPER_MAGIC && ::fstat(fd.Get(), &st) == 0 &&
           st.st_ino == BTRFS_FIRST_FREE_OBJECTID;
  } catch (const errors::Error&) {
    return false;
  }
}

void CreateSubvolume(const Tree& tree, const std::string& rel) {
  auto [parent, name] = SplitParent(rel);
  if (!IsPlainName(name) || name.size() > BTRFS_PATH_NAME_MAX) {
    throw errors::Invalid(fmt::format("subvolume name {:?} is not a plain name", name));
  }
  tree.MakeDirs(parent, 0755);
  Fd dir = tree.Open(parent, O_RDONLY | O_DIRECTORY);
  struct stat st {};
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    throw errors::Conflict(fmt::format("{} exists already", tree.Abs(rel)));
  }
  btrfs_ioctl_vol_args args{};
  std::memcpy(args.name, name.data(), name.size());
  if (::ioctl(dir.Get(), BTRFS_IOC_SUBVOL_CREATE, &args) != 0) {
    int err = errno;
    std::string text = fmt::format("create subvolume {}: {}", tree.Abs(rel), Errno(err));
    if (err == EEXIST) throw errors::Conflict(text);
    if (err == ENOTTY || err == EINVAL || err == EXDEV) throw errors::Invalid(text + " (not on a btrfs)");
    throw errors::Internal(text);
  }
}

void SetQgroupLimit(const Tree& tree, const std::string& rel, std::optional<std::int64_t> bytes) {
  Fd fd = OpenSubvolume(tree, rel);
  btrfs_ioctl_qgroup_limit_args args{};
  args.qgroupid = 0;  // the qgroup of the subvolume the handle is in
  args.lim.flags = BTRFS_QGROUP_LIMIT_MAX_RFER;
  // All ones clears the limit.
  args.lim.max_rfer = bytes ? static_cast<std::uint64_t>(*bytes) : ~std::uint64_t{0};
  if (::ioctl(fd.Get(), BTRFS_IOC_QGROUP_LIMIT, &args) != 0) {
    throw errors::Internal(fmt::format("set qgroup limit of {}: {}", tree.Abs(rel), Errno(errno)));
  }
}

std::int64_t QgroupUsage(const Tree& tree, const std::string& rel, bool commit_first) {
  Fd fd = OpenSubvolume(tree, rel);
  if (commit_first && ::ioctl(fd.Get(), BTRFS_IOC_SYNC) != 0) {
    throw errors::Internal(fmt::format("commit {}: {}", tree.Abs(rel), Errno(errno)));
  }
  std::uint64_t id = SubvolumeID(fd.Get(), tree.Abs(rel));
  btrfs_ioctl_search_args args{};
  btrfs_ioctl_search_key& key = args.key;
  key.tree_id = BTRFS_QUOTA_TREE_OBJECTID;
  key.min_objectid = key.max_objectid = 0;
  key.min_type = key.max_type = BTRFS_QGROUP_INFO_KEY;
  key.min_offset = key.max_offset = id;  // level 0: the qgroup id is the subvolume id
  key.max_transid = ~std::uint64_t{0};
  key.nr_items = 1;
  if (::ioctl(fd.Get(), BTRFS_IOC_TREE_SEARCH, &args) != 0) {
    throw errors::Internal(fmt::format("read qgroup of {}: {}", tree.Abs(rel), Errno(errno)));
  }
  if (key.nr_items == 0) throw errors::NotFound(fmt::format("{} has no qgroup (quotas off?)", tree.Abs(rel)));
  btrfs_ioctl_search_header header{};
  std::memcpy(&header, args.buf, sizeof(header));
  if (header.type != BTRFS_QGROUP_INFO_KEY || header.len < sizeof(btrfs_qgroup_info_item)) {
    throw errors::Internal(fmt::format("qgroup of {}: unexpected item", tree.Abs(rel)));
  }
  btrfs_qgroup_info_item info{};
  std::memcpy(&info, args.buf + sizeof(header), sizeof(info));
  return static_cast<std::int64_t>(le64toh(info.rfer));
}

}  // namespace sundrel::platform::zdcd
