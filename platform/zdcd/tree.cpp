/*
 * Resolves paths below a root handle and does the file work from there with the *at system calls.
 * Rel turns an absolute path into a relative one by text alone; Open and OpenParent then resolve
 * that through OpenBeneath, where the kernel enforces the root. Operations that change an entry
 * take its parent's handle plus one name, and the recursive helpers go down the same way, one
 * handle per level. System call failures mostly end in ThrowErrno, which picks the error kind from
 * errno. The methods are const and share just the root handle and the link setting fixed by the
 * constructor.
 */
#include "platform/zdcd/tree.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::platform::zdcd {

namespace errors = vask::errors;

namespace {

// Turns an errno value into the matching error kind. EXDEV and ELOOP count as kInvalid because
// openat2 answers with them when a path leaves the root or meets a refused link; a rename across
// mounts also gives EXDEV and so ends as kInvalid too.
[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  std::string text = fmt::format("{}: {}", what, std::strerror(err));
  switch (err) {
    case ENOENT: throw errors::NotFound(text);
    case EEXIST:
    case ENOTEMPTY: throw errors::Conflict(text);
    case EXDEV:
    case ELOOP:
    case ENOTDIR:
    case ENAMETOOLONG: throw errors::Invalid(text);
    default: throw errors::Internal(text);
  }
}

// The names of `path` with empty and "." components dropped.
std::vector<std::string> SplitClean(std::string_view path, bool allow_dotdot) {
  std::vector<std::string> parts;
  for (std::string_view part : vask::strings::SplitNonEmpty(path, '/')) {
    if (part == ".") continue;
    if (part == ".." && !allow_dotdot) throw errors::Invalid(fmt::format("path {} climbs with \"..\"", path));
    parts.emplace_back(part);
  }
  return parts;
}

// Returns a handle or -1 with errno set, so that callers such as IsDir can tell a plain "no" from
// an error. An empty `rel` opens the root itself as ".".
int OpenBeneath(int root_fd, const std::string& rel, int flags, bool follow_links) {
  // Must start zeroed: openat2 answers EINVAL when mode is set without a creating flag.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow_links ? 0 : RESOLVE_NO_SYMLINKS);
  const char* p = rel.empty() ? "." : rel.c_str();
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, p, &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means a rename or mount elsewhere raced with the lookup and the kernel could not
    // prove the path stayed beneath the root; trying again is the documented answer.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

Fd OpenDirAt(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "open " + name);
  return Fd(fd);
}

std::vector<std::string> ListFd(int dirfd) {
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and the
  // caller's handle stays open. The duplicate shares the read position, hence the rewind: without
  // it a second listing of one handle would come back empty.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) ThrowErrno(errno, "dup");
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    ThrowErrno(err, "fdopendir");
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes one entry, children before their folder. The names are listed in full before the first
// removal, so deleting does not disturb the reading. A failure midway leaves what was already
// removed gone.
void RemoveAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno(errno, "stat " + name);
  if (S_ISDIR(st.st_mode)) {
    Fd fd = OpenDirAt(dirfd, name);
    for (const auto& child : ListFd(fd.Get())) RemoveAt(fd.Get(), child);
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) ThrowErrno(errno, "remove " + name);
  } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
    ThrowErrno(errno, "remove " + name);
  }
}

// Call this last, once content or children are in place, since writing them would change the
// modification time again. Owner comes before mode because chown can clear the setuid and setgid
// bits that fchmod then restores. Failures are ignored: the copy stands without the attribute.
void CopyAttrs(int fd, const struct stat& st) {
  if (::geteuid() == 0) (void)::fchown(fd, st.st_uid, st.st_gid);
  (void)::fchmod(fd, st.st_mode & 07777);
  timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(fd, times);
}

// Tries three ways in turn: a reflink of the whole file, copy_file_range, then read and write.
void CopyFileData(int src, int dst, std::int64_t size, const std::string& name) {
  if (::ioctl(dst, FICLONE, src) == 0) return;
  std::int64_t left = size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, static_cast<std::size_t>(left), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These mean the call does not serve this pair of files, so the plain loop takes over. Null
      // offsets made both handles advance: if 65536 of 100000 bytes were copied, `left` is 34464
      // and reading goes on at byte 65536.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
      ThrowErrno(errno, "copy " + name);
    }
    if (n == 0) break;
    left -= n;
  }
  // With size 0 `left` equals `size`, so the loop also runs for files that report no size yet have
  // content; for an empty file the first read ends it.
  if (left == size || left > 0) {
    // Plain copy for what copy_file_range did not do (or the whole file when
    // it is not offered): continue from the current offsets.
    char buf[1 << 16];
    for (;;) {
      ssize_t r = ::read(src, buf, sizeof(buf));
      if (r < 0) {
        if (errno == EINTR) continue;
        ThrowErrno(errno, "read " + name);
      }
      if (r == 0) break;
      for (ssize_t off = 0; off < r;) {
        ssize_t w = ::write(dst, buf + off, static_cast<std::size_t>(r - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          ThrowErrno(errno, "write " + name);
        }
        off += w;
      }
    }
  }
}

void CopyAt(int sdir, const std::string& sname, int ddir, const std::string& dname) {
  struct stat st {};
  if (::fstatat(sdir, sname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno(errno, "stat " + sname);
  if (S_ISDIR(st.st_mode)) {
    // Kept private to the owner while it fills; CopyAttrs sets the real mode after the children
    // are copied.
    if (::mkdirat(ddir, dname.c_str(), 0700) != 0) ThrowErrno(errno, "mkdir " + dname);
    Fd s = OpenDirAt(sdir, sname);
    Fd d = OpenDirAt(ddir, dname);
    for (const auto& child : ListFd(s.Get())) CopyAt(s.Get(), child, d.Get(), child);
    CopyAttrs(d.Get(), st);
  } else if (S_ISREG(st.st_mode)) {
    int sfd = ::openat(sdir, sname.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (sfd < 0) ThrowErrno(errno, "open " + sname);
    Fd s(sfd);
    int dfd = ::openat(ddir, dname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dfd < 0) ThrowErrno(errno, "create " + dname);
    Fd d(dfd);
    CopyFileData(s.Get(), d.Get(), st.st_size, sname);
    CopyAttrs(d.Get(), st);
  } else if (S_ISLNK(st.st_mode)) {
    // For a link st_size is the length of its target, but some file systems report 0, hence the
    // PATH_MAX fallback. readlinkat adds no NUL, so the string is cut to the returned length.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlinkat(sdir, sname.c_str(), target.data(), target.size());
    if (n < 0) ThrowErrno(errno, "readlink " + sname);
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), ddir, dname.c_str()) != 0) ThrowErrno(errno, "symlink " + dname);
    if (::geteuid() == 0) (void)::fchownat(ddir, dname.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  }
  // Sockets, pipes and devices are not drive content; they are left out.
}

std::int64_t SizeAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;  // removed while walking
    ThrowErrno(errno, "stat " + name);
  }
  // Counts the length, not the allocated blocks, and a file with two hard links counts once at
  // each name.
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (!S_ISDIR(st.st_mode)) return 0;
  Fd fd = OpenDirAt(dirfd, name);
  std::int64_t sum = 0;
  for (const auto& child : ListFd(fd.Get())) sum += SizeAt(fd.Get(), child);
  return sum;
}

void FilesAt(int dirfd, const std::string& prefix, std::map<std::string, FileStamp>& out) {
  for (const auto& child : ListFd(dirfd)) {
    struct stat st {};
    if (::fstatat(dirfd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string rel = prefix.empty() ? child : prefix + "/" + child;
    if (S_ISREG(st.st_mode)) {
      // Seconds and nanoseconds join in one number: 2 s and 5 ns give 2000000005.
      out[rel] = {st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    } else if (S_ISDIR(st.st_mode)) {
      Fd fd = OpenDirAt(dirfd, child);
      FilesAt(fd.Get(), rel, out);
    }
  }
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

// The NUL test matters because names reach system calls through c_str(): "a", NUL, "b" would act
// on "a".
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string JoinRel(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

Tree::Tree(const std::string& root, bool follow_links) : follow_links_(follow_links) {
  if (root.empty() || root[0] != '/') throw errors::Invalid(fmt::format("root {} is not absolute", root));
  // Both spellings of the root are kept for Rel. If "/data" is a link to "/mnt/d", then "/data/a"
  // and "/mnt/d/a" both become "a".
  root_parts_ = SplitClean(root, true);
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) ThrowErrno(errno, "root " + root);
  real_root_parts_ = SplitClean(real, true);
  root_ = std::string("/") + vask::strings::Join(real_root_parts_, "/");
  std::free(real);
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "open root " + root_);
  root_fd_ = Fd(fd);
}

std::string Tree::Rel(std::string_view abs) const {
  if (abs.empty() || abs[0] != '/') throw errors::Invalid(fmt::format("path {:?} is not absolute", abs));
  if (abs.find('\0') != std::string_view::npos) throw errors::Invalid("path holds a NUL byte");
  std::vector<std::string> parts = SplitClean(abs, false);
  // Compares whole components, so root "/srv/r" does not accept "/srv/rx/a". For root "/" the base
  // is empty and the whole path is kept.
  for (const auto* base : {&real_root_parts_, &root_parts_}) {
    if (parts.size() >= base->size() && std::equal(base->begin(), base->end(), parts.begin())) {
      return vask::strings::Join(std::span(parts).subspan(base->size()), "/");
    }
  }
  throw errors::Invalid(fmt::format("path {} lies outside {}", abs, root_));
}

std::string Tree::Abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

Fd Tree::Open(const std::string& rel, int flags) const {
  int fd = OpenBeneath(root_fd_.Get(), rel, flags, follow_links_);
  if (fd < 0) ThrowErrno(errno, "open " + Abs(rel));
  return Fd(fd);
}

// Splits "a/b/c" into a handle on "a/b" and the name "c". The last name is not resolved here,
// which lets callers act on a link itself.
std::pair<Fd, std::string> Tree::OpenParent(const std::string& rel, bool make_parents) const {
  if (rel.empty()) throw errors::Invalid("the root itself cannot be changed");
  std::size_t slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // MakeDirs refuses a link at any step, so a target path is held to a stricter rule than a source
  // path, which may pass through links that stay beneath the root.
  if (make_parents) MakeDirs(parent, 0755);
  return {Open(parent, O_RDONLY | O_DIRECTORY), name};
}

// A dangling link exists, as the entry itself is tested. Only kNotFound becomes false; a refused
// path still throws.
bool Tree::Exists(const std::string& rel) const {
  if (rel.empty()) return true;
  try {
    auto [dir, name] = OpenParent(rel, false);
    struct stat st {};
    return ::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  } catch (const errors::Error& e) {
    if (e.kind() == errors::Kind::kNotFound) return false;
    throw;
  }
}

bool Tree::IsDir(const std::string& rel) const {
  int fd = OpenBeneath(root_fd_.Get(), rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, follow_links_);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // A file or a link as last component is simply not a folder. EXDEV is absent here, so a path
  // that leaves the root throws.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  ThrowErrno(errno, "open " + Abs(rel));
}

void Tree::MakeDirs(const std::string& rel, unsigned mode) const {
  Fd cur = Open("", O_RDONLY | O_DIRECTORY);
  for (const auto& part : SplitClean(rel, false)) {
    // EEXIST is accepted whatever the entry is; the open below then rejects anything but a real
    // folder. `mode` applies to new folders and is narrowed by the umask.
    if (::mkdirat(cur.Get(), part.c_str(), mode) != 0 && errno != EEXIST) ThrowErrno(errno, "mkdir " + part);
    // O_NOFOLLOW: an existing link in place of a folder is refused, not followed.
    int fd = ::openat(cur.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ThrowErrno(errno, "open " + part);
    cur = Fd(fd);
  }
}

void Tree::MakeDir(const std::string& rel, unsigned mode) const {
  // Missing parents get 0755, whatever `mode` says.
  auto [dir, name] = OpenParent(rel, true);
  if (::mkdirat(dir.Get(), name.c_str(), mode) != 0) ThrowErrno(errno, "mkdir " + Abs(rel));
}

void Tree::Rename(const std::string& from, const std::string& to) const {
  auto [sdir, sname] = OpenParent(from, false);
  auto [ddir, dname] = OpenParent(to, true);
  // RENAME_NOREPLACE makes the check and the rename one step, so a target that appears meanwhile
  // gives kConflict instead of being overwritten.
  if (::renameat2(sdir.Get(), sname.c_str(), ddir.Get(), dname.c_str(), RENAME_NOREPLACE) != 0) {
    ThrowErrno(errno, fmt::format("rename {} to {}", Abs(from), Abs(to)));
  }
}

void Tree::RemoveAll(const std::string& rel) const {
  auto [dir, name] = OpenParent(rel, false);
  RemoveAt(dir.Get(), name);
}

void Tree::CopyTree(const std::string& from, const std::string& to) const {
  auto [sdir, sname] = OpenParent(from, false);
  auto [ddir, dname] = OpenParent(to, true);
  struct stat st {};
  // Spares a long copy that could not be kept; the rename at the end is what decides.
  if (::fstatat(ddir.Get(), dname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    throw errors::Conflict(fmt::format("{} exists already", Abs(to)));
  }
  // Sits beside the target so that the final rename stays within one folder, and the full name
  // shows up only once the copy is complete.
  std::string tmp = "." + dname + ".copy-" + RandomSuffix();
  try {
    CopyAt(sdir.Get(), sname, ddir.Get(), tmp);
  } catch (...) {
    // Cleanup errors are swallowed so that the caller sees the one that stopped the copy.
    try {
      RemoveAt(ddir.Get(), tmp);
    } catch (...) {
    }
    throw;
  }
  if (::renameat2(ddir.Get(), tmp.c_str(), ddir.Get(), dname.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    RemoveAt(ddir.Get(), tmp);
    ThrowErrno(err, "rename copy into " + Abs(to));
  }
}

std::int64_t Tree::Size(const std::string& rel) const {
  if (rel.empty()) {
    Fd fd = Open("", O_RDONLY | O_DIRECTORY);
    std::int64_t sum = 0;
    for (const auto& child : ListFd(fd.Get())) sum += SizeAt(fd.Get(), child);
    return sum;
  }
  auto [dir, name] = OpenParent(rel, false);
  struct stat st {};
  // SizeAt counts a missing entry as 0, so the named path is checked first to give kNotFound.
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno(errno, "stat " + Abs(rel));
  return SizeAt(dir.Get(), name);
}

std::map<std::string, FileStamp> Tree::Files(const std::string& rel) const {
  std::map<std::string, FileStamp> out;
  Fd fd = Open(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  FilesAt(fd.Get(), "", out);
  return out;
}

std::vector<std::string> Tree::List(const std::string& rel) const {
  Fd fd = Open(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return ListFd(fd.Get());
}

void Tree::Chown(const std::string& rel, unsigned uid, unsigned gid) const {
  auto [dir, name] = OpenParent(rel, false);
  if (::fchownat(dir.Get(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno(errno, "chown " + Abs(rel));
}

SpaceInfo Tree::Space(const std::string& rel) const {
  Fd fd = Open(rel, O_RDONLY | O_DIRECTORY);
  struct statvfs sv {};
  if (::fstatvfs(fd.Get(), &sv) != 0) ThrowErrno(errno, "statvfs " + Abs(rel));
  // f_bavail leaves out blocks reserved for root. Both counts are in units of f_frsize: 1000
  // blocks of 4096 bytes are 4096000.
  return {static_cast<std::int64_t>(sv.f_blocks * sv.f_frsize), static_cast<std::int64_t>(sv.f_bavail * sv.f_frsize)};
}

}  // namespace sundrel::platform::zdcd
