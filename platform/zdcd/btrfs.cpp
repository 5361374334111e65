/*
 * Manages btrfs subvolumes through kernel ioctls, each named by a path relative to a Tree, and can
 * build a loop-mounted file system to hold them. Calls about an existing subvolume go through
 * OpenSubvolume, which insists on a subvolume root, while calls that add or delete one act on the
 * parent folder's handle plus a single name from SplitParent. Qgroup limits and usage need quotas
 * switched on first, which LoopBtrfs does right after mounting. Deletion works from the inside
 * out, since the kernel will not drop a subvolume that still holds another.
 */
#include "platform/zdcd/btrfs.h"

#include <dirent.h>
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
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {

namespace errors = vask::errors;

namespace {

std::string Errno(int err) { return std::strerror(err); }

// Any failing tool counts as unavailable. Stderr is merged into the output so that the thrown
// message carries the tool's own complaint.
void RunTool(const std::vector<std::string>& argv) {
  osext::RunResult r = osext::Run(argv, {.stderr_mode = osext::StderrMode::kMerge});
  if (!r.Succeeded()) {
    throw errors::Unavailable(fmt::format("{}: {}: {}", argv[0], r.Failure(argv), r.out));
  }
}

// Cuts at the last slash: "a/b/c" gives {"a/b", "c"}, and "c" gives {"", "c"}, where the empty
// parent stands for the tree's root. The name is not checked here.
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
  // Tree id 0 asks about the subvolume the handle lies in; the kernel writes the id it finds back
  // into this same field.
  args.treeid = 0;
  args.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) != 0) {
    throw errors::Internal(fmt::format("look up subvolume id of {}: {}", what, Errno(errno)));
  }
  return args.treeid;
}

// A failed fstatfs counts as "not btrfs", which sends RemoveWithSubvolumes down the plain removal
// path.
bool OnBtrfs(int fd) {
  struct statfs sf {};
  return ::fstatfs(fd, &sf) == 0 && sf.f_type == BTRFS_SUPER_MAGIC;
}

// Expects `args` zeroed by the caller: the copy adds no terminator. The name array has one byte
// more than BTRFS_PATH_NAME_MAX, so even the longest name accepted still ends in a zero.
void FillName(btrfs_ioctl_vol_args& args, const std::string& name) {
  if (!IsPlainName(name) || name.size() > BTRFS_PATH_NAME_MAX) {
    throw errors::Invalid(fmt::format("subvolume name {:?} is not a plain name", name));
  }
  std::memcpy(args.name, name.data(), name.size());
}

// Deletes the subvolume `name` in the folder `dir`; those nested in it must be gone.
void DestroySubvolume(int dir, const std::string& name, const std::string& what) {
  btrfs_ioctl_vol_args args{};
  FillName(args, name);
  if (::ioctl(dir, BTRFS_IOC_SNAP_DESTROY, &args) != 0) {
    throw errors::Internal(fmt::format("delete subvolume {}: {}", what, Errno(errno)));
  }
}

// Deletes every subvolume below the folder `dir`, innermost first, without
// following links. Plain files and folders are left for the caller.
void DestroyNested(int dir, const std::string& what) {
  // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate;
  // `dir` is still needed for the opens and deletes below.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw errors::Internal(fmt::format("list {}: {}", what, Errno(errno)));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    throw errors::Internal(fmt::format("list {}: {}", what, Errno(errno)));
  }
  // The names are collected and the stream closed before anything is deleted, so the listing does
  // not shift while it is being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Some file systems report no entry type. Those entries are kept, and the open with
    // O_DIRECTORY below decides what they are.
    if (name != "." && name != ".." && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Not a folder, a link, or gone since the listing: none of these is a subvolume to delete
      // here.
      if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
      throw errors::Internal(fmt::format("open {}/{}: {}", what, name, Errno(errno)));
    }
    Fd child(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw errors::Internal(fmt::format("stat {}/{}: {}", what, name, Errno(errno)));
    std::string sub = what + "/" + name;
    // Plain folders are descended into as well, because a subvolume may sit below one. With
    // subvolumes x and x/y/z around a plain y, z is deleted first, y stays, and x then goes
    // together with y.
    DestroyNested(fd, sub);
    if (st.st_ino == BTRFS_FIRST_FREE_OBJECTID) DestroySubvolume(dir, name, sub);
  }
}

}  // namespace

LoopBtrfs::LoopBtrfs(std::string image, std::string mount_point, std::int64_t size_bytes)
    : image_(std::move(image)), mount_point_(std::move(mount_point)) {
  if (::geteuid() != 0) throw errors::Unavailable("a loop-device btrfs needs root");
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    throw errors::Unavailable(fmt::format("no loop devices: /dev/loop-control: {}", Errno(errno)));
  }
  // O_EXCL refuses an image that already exists, so the removals further down only hit a file
  // created here.
  int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw errors::Internal(fmt::format("create {}: {}", image_, Errno(errno)));
  int rc = ::ftruncate(fd, size_bytes);
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw errors::Internal(fmt::format("size {}: {}", image_, Errno(err)));
  // No destructor runs for an object whose constructor throws, so this handler and the next undo
  // the work by hand.
  try {
    std::filesystem::create_directories(mount_point_);
    RunTool({"mkfs.btrfs", "-q", "-f", "--", image_});
    // The "loop" option has mount attach the image to a free loop device itself.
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
    // Without quotas there are no qgroups, so setting a limit or reading usage on this file system
    // would fail.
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

// Inode 256 means a subvolume root only on btrfs, as elsewhere any file may have that number;
// hence the file system type is checked too. A path that cannot be opened gives false rather than
// an error, and so does the tree's own root.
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
  tree.MakeDirs(parent, 0755);
  Fd dir = tree.Open(parent, O_RDONLY | O_DIRECTORY);
  struct stat st {};
  // Gives the conflict before the ioctl is tried; the EEXIST case below covers a name that appears
  // in between.
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    throw errors::Conflict(fmt::format("{} exists already", tree.Abs(rel)));
  }
  btrfs_ioctl_vol_args args{};
  FillName(args, name);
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
  // The flag names the one limit being changed; the qgroup's other limits stay as they are.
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
  // Minimum and maximum are equal in all three key parts, so the search can match one item only:
  // for subvolume 257 that is object 0, the qgroup info type, offset 257.
  key.min_objectid = key.max_objectid = 0;
  key.min_type = key.max_type = BTRFS_QGROUP_INFO_KEY;
  key.min_offset = key.max_offset = id;  // level 0: the qgroup id is the subvolume id
  key.max_transid = ~std::uint64_t{0};
  // Goes in as the most items wanted and comes back as the number found; `key` refers into `args`,
  // so the check after the ioctl reads the kernel's answer.
  key.nr_items = 1;
  if (::ioctl(fd.Get(), BTRFS_IOC_TREE_SEARCH, &args) != 0) {
    throw errors::Internal(fmt::format("read qgroup of {}: {}", tree.Abs(rel), Errno(errno)));
  }
  if (key.nr_items == 0) throw errors::NotFound(fmt::format("{} has no qgroup (quotas off?)", tree.Abs(rel)));
  btrfs_ioctl_search_header header{};
  // The result buffer is raw bytes, a header followed by its item, so both are copied out rather
  // than read through a cast pointer.
  std::memcpy(&header, args.buf, sizeof(header));
  if (header.type != BTRFS_QGROUP_INFO_KEY || header.len < sizeof(btrfs_qgroup_info_item)) {
    throw errors::Internal(fmt::format("qgroup of {}: unexpected item", tree.Abs(rel)));
  }
  btrfs_qgroup_info_item info{};
  std::memcpy(&info, args.buf + sizeof(header), sizeof(info));
  // Items are stored little-endian on disk, whatever the host's byte order.
  return static_cast<std::int64_t>(le64toh(info.rfer));
}

void SnapshotSubvolume(const Tree& tree, const std::string& src, const std::string& dest, bool writable) {
  Fd source = OpenSubvolume(tree, src);
  auto [parent, name] = SplitParent(dest);
  btrfs_ioctl_vol_args_v2 args{};
  // Checked before MakeDirs, so a refused name leaves no new parent folders behind.
  if (!IsPlainName(name) || name.size() > BTRFS_SUBVOL_NAME_MAX) {
    throw errors::Invalid(fmt::format("snapshot name {:?} is not a plain name", name));
  }
  std::memcpy(args.name, name.data(), name.size());
  // The kernel takes the source as an open handle, so `source` has to live until the ioctl
  // returns.
  args.fd = source.Get();
  if (!writable) args.flags = BTRFS_SUBVOL_RDONLY;
  tree.MakeDirs(parent, 0755);
  Fd dir = tree.Open(parent, O_RDONLY | O_DIRECTORY);
  struct stat st {};
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    throw errors::Conflict(fmt::format("{} exists already", tree.Abs(dest)));
  }
  if (::ioctl(dir.Get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
    int err = errno;
    std::string text = fmt::format("snapshot {} to {}: {}", tree.Abs(src), tree.Abs(dest), Errno(err));
    if (err == EEXIST) throw errors::Conflict(text);
    if (err == EXDEV) throw errors::Invalid(text + " (another file system)");
    throw errors::Internal(text);
  }
}

bool SubvolumeReadOnly(const Tree& tree, const std::string& rel) {
  Fd fd = OpenSubvolume(tree, rel);
  std::uint64_t flags = 0;
  if (::ioctl(fd.Get(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags) != 0) {
    throw errors::Internal(fmt::format("read flags of {}: {}", tree.Abs(rel), Errno(errno)));
  }
  return (flags & BTRFS_SUBVOL_RDONLY) != 0;
}

void SetSubvolumeReadOnly(const Tree& tree, const std::string& rel, bool read_only) {
  Fd fd = OpenSubvolume(tree, rel);
  std::uint64_t flags = 0;
  if (::ioctl(fd.Get(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags) != 0) {
    throw errors::Internal(fmt::format("read flags of {}: {}", tree.Abs(rel), Errno(errno)));
  }
  // Only the read-only bit changes; the other flags go back as they were read.
  flags = read_only ? (flags | BTRFS_SUBVOL_RDONLY) : (flags & ~std::uint64_t{BTRFS_SUBVOL_RDONLY});
  if (::ioctl(fd.Get(), BTRFS_IOC_SUBVOL_SETFLAGS, &flags) != 0) {
    throw errors::Internal(fmt::format("set flags of {}: {}", tree.Abs(rel), Errno(errno)));
  }
}

void RemoveWithSubvolumes(const Tree& tree, const std::string& rel) {
  if (rel.empty()) throw errors::Invalid("the root itself cannot be removed");
  std::optional<Fd> top;
  try {
    top.emplace(tree.Open(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  } catch (const errors::Error& e) {
    // Only a missing path is reported. After any other error `top` stays empty and RemoveAll deals
    // with the path.
    if (e.kind() == errors::Kind::kNotFound) throw;
  }
  // A file, a link or a folder off a btrfs: nothing there can be a subvolume.
  if (!top || !OnBtrfs(top->Get())) {
    top.reset();
    tree.RemoveAll(rel);
    return;
  }
  // Read before the handle is dropped, as it decides below whether `rel` itself is deleted as a
  // subvolume or as a plain folder.
  struct stat st {};
  if (::fstat(top->Get(), &st) != 0) throw errors::Internal(fmt::format("stat {}: {}", tree.Abs(rel), Errno(errno)));
  DestroyNested(top->Get(), tree.Abs(rel));
  top.reset();
  if (st.st_ino != BTRFS_FIRST_FREE_OBJECTID) {
    tree.RemoveAll(rel);
    return;
  }
  auto [parent, name] = SplitParent(rel);
  Fd dir = tree.Open(parent, O_RDONLY | O_DIRECTORY);
  DestroySubvolume(dir.Get(), name, tree.Abs(rel));
}

}  // namespace sundrel::platform::zdcd
