/*
 * Wraps Linux calls on files, folders, accounts and the mount table so that failures surface as
 * project errors instead of errno values. PathError and LinkError turn an error number into a
 * kind, a message ending in the system's text and a code, and the predicates later recognise a
 * failure by that text or code. Owner, time and inode lookups go through one stat helper, then
 * read the returned record. The atomic write resolves its folder to a handle first, then does its
 * work relative to that handle: temporary file, data, mode, rename, folder sync, in that order.
 */
#include "pkg/osext/osext.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/codes.h"
#include "vask/files/fd.h"
#include "vask/strings/strings.h"

namespace sundrel::osext {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;

// Only the error's text is lowered, so the needle must already be lower case: "disk quota
// exceeded" finds "Disk Quota Exceeded", but not the other way round.
bool TextHas(const std::exception* err, std::string_view needle) {
  if (err == nullptr) return false;
  return vask::strings::ToLowerAscii(err->what()).find(needle) != std::string::npos;
}

// An exception_ptr can be inspected only by rethrowing it. The pointer handed to f is valid just
// inside the handler, so f must not keep it. An empty pointer, or an exception not derived from
// std::exception, gives false.
template <typename F>
bool WithPtr(const std::exception_ptr& p, F f) {
  if (!p) return false;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return f(&e);
  } catch (...) {
    return false;
  }
}

// Numbers not listed, such as ENOSPC and EDQUOT, become kInternal, so the kind alone cannot tell a
// full disk from other internal failures; callers use the text predicates for that.
Kind KindOfErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return Kind::kNotFound;
    case EACCES:
    case EPERM:
      return Kind::kForbidden;
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
      return Kind::kConflict;
    case EINVAL:
    case ENAMETOOLONG:
      return Kind::kInvalid;
    default:
      return Kind::kInternal;
  }
}

// strerrorname_np is a glibc extension that returns null for an unknown number, and building a
// std::string from null is undefined, hence the numeric form.
std::string ErrnoName(int e) {
  const char* name = strerrorname_np(e);
  return name != nullptr ? name : fmt::format("errno {}", e);
}

// The one null check behind the uid and gid getters; it throws rather than returning an id, since
// 0 would read as root.
const FileInfo& Need(const FileInfo* info) {
  if (info == nullptr) throw Error(Kind::kInvalid, "FileInfo: not a UNIX file system");
  return *info;
}

FileInfo Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw PathError("stat", path, errno);
  return st;
}

// A random number for a temporary name; the names are opened exclusively,
// so a weak source only costs another attempt.
std::uint64_t RandomNumber() {
  std::uint64_t v = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's pool is not ready. The
  // fallback mixes the clock with the process id in the upper half, so that processes starting
  // together still differ.
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return v;
}

std::vector<char> PwBuffer() {
  // sysconf returns -1 when the system names no size. Either value is only a starting size: the
  // lookups double the buffer on ERANGE.
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(n > 0 ? static_cast<size_t>(n) : 16384);
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err_no) {
  return Error(KindOfErrno(err_no), fmt::format("{} {}: {}", op, path, std::strerror(err_no)), ErrnoName(err_no));
}

std::vector<DirEntry> ReadDirEntries(int dir_fd, std::string_view op, std::string_view path) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the caller's handle
  // would be lost without a duplicate.
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw PathError(op, path, errno);
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    // close may overwrite errno, so the cause is saved before it.
    const int err = errno;
    ::close(dup);
    throw PathError(op, path, err);
  }
  // The duplicate shares the handle's position, which an earlier reading
  // may have moved.
  ::rewinddir(dir);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart after the loop.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    std::string_view name = d->d_name;
    if (name != "." && name != "..") out.push_back({std::string(name), d->d_type});
  }
  const int err = errno;
  ::closedir(dir);
  // A failure midway discards the names gathered so far, so a caller never takes a partial listing
  // for a complete one.
  if (err != 0) throw PathError(op, path, err);
  return out;
}

// The base is initialised before the members, so the message is formatted from the strings while
// they are still whole; the moves into the members come after.
LinkError::LinkError(std::string op, std::string old_path, std::string new_path, int err_no)
    : Error(KindOfErrno(err_no), fmt::format("{} {} {}: {}", op, old_path, new_path, std::strerror(err_no)),
            std::string(codes::kLinkError)),
      op_(std::move(op)),
      old_path_(std::move(old_path)),
      new_path_(std::move(new_path)),
      err_no_(err_no) {}

bool IsQuotaExceededError(const std::exception* err) { return TextHas(err, "disk quota exceeded"); }
bool IsNoSpaceLeftOnDevice(const std::exception* err) { return TextHas(err, "no space left on device"); }
bool IsFileNameTooLongError(const std::exception* err) { return TextHas(err, "file name too long"); }

bool IsInvalidCrossDeviceLinkError(const std::exception* err) {
  constexpr std::string_view kText = "invalid cross-device link";
  if (err == nullptr) return false;
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(err)) {
    // filesystem_error also serves operations on one path, where path2 is empty; requiring both
    // paths limits the match to operations such as rename.
    return !fe->path1().empty() && !fe->path2().empty() && TextHas(err, kText);
  }
  const auto* e = dynamic_cast<const Error*>(err);
  // Walks from the outermost error down its causes, matching by code rather than by type. The
  // first link error met decides, even if a deeper one would match.
  for (; e != nullptr; e = e->cause().get()) {
    if (e->code() == codes::kLinkError) return TextHas(e, kText);
  }
  return false;
}

bool IsQuotaExceededError(const std::exception_ptr& err) {
  return WithPtr(err, [](const std::exception* e) { return IsQuotaExceededError(e); });
}
bool IsNoSpaceLeftOnDevice(const std::exception_ptr& err) {
  return WithPtr(err, [](const std::exception* e) { return IsNoSpaceLeftOnDevice(e); });
}
bool IsFileNameTooLongError(const std::exception_ptr& err) {
  return WithPtr(err, [](const std::exception* e) { return IsFileNameTooLongError(e); });
}
bool IsInvalidCrossDeviceLinkError(const std::exception_ptr& err) {
  return WithPtr(err, [](const std::exception* e) { return IsInvalidCrossDeviceLinkError(e); });
}

std::string GetOwner(const std::string& path) {
  FileInfo st;
  try {
    st = Stat(path);
  } catch (const Error& e) {
    throw vask::errors::Wrapf(e, "get owner, stat");
  }
  try {
    return GetOwnerByFileInfo(&st);
  } catch (const Error& e) {
    throw vask::errors::Wrapf(e, "get owner, lookup");
  }
}

// Fetching the uid text first also rejects a null record, so the later use of info->st_uid needs
// no check of its own.
std::string GetOwnerByFileInfo(const FileInfo* info) {
  const std::string uid = GetUIDStrByFileInfo(info);
  std::vector<char> buf = PwBuffer();
  for (;;) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(info->st_uid), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // getpwuid_r returns its error number instead of setting errno. A zero return with a null
    // result means the lookup worked but no such account exists.
    if (rc != 0) throw Error(Kind::kInternal, fmt::format("user: lookup userid {}: {}", uid, std::strerror(rc)));
    if (result == nullptr) throw Error(Kind::kNotFound, fmt::format("user: unknown userid {}", uid));
    // pw_name points into buf, so it must be copied into the returned string before buf goes away.
    return pw.pw_name;
  }
}

std::uint32_t GetUIDByFileInfo(const FileInfo* info) { return static_cast<std::uint32_t>(Need(info).st_uid); }
std::uint32_t GetGIDByFileInfo(const FileInfo* info) { return static_cast<std::uint32_t>(Need(info).st_gid); }
std::string GetUIDStrByFileInfo(const FileInfo* info) { return std::to_string(GetUIDByFileInfo(info)); }

Time GetChangeTime(const std::string& path) {
  FileInfo st = Stat(path);
  return GetChangeTimeFromFileInfo(&st);
}

Time GetChangeTimeFromFileInfo(const FileInfo* info) {
  if (info == nullptr) return Time{};
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(info->st_ctim.tv_sec) +
                                                         std::chrono::nanoseconds(info->st_ctim.tv_nsec)));
}

std::uint64_t GetFileInodeNumber(const std::string& path) {
  try {
    return static_cast<std::uint64_t>(Stat(path).st_ino);
  } catch (const Error& e) {
    throw vask::errors::Wrapf(e, "stat file failed");
  }
}

std::string GetUserID(const std::string& user_name) {
  std::vector<char> buf = PwBuffer();
  for (;;) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = getpwnam_r(user_name.c_str(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) throw Error(Kind::kInternal, fmt::format("user: lookup username {}: {}", user_name, std::strerror(rc)));
    if (result == nullptr) throw Error(Kind::kNotFound, fmt::format("user: unknown user {}", user_name));
    return std::to_string(pw.pw_uid);
  }
}

// The whole text must parse and fit an int: "1000" gives 1000, while "4294967294" exceeds
// 2147483647 and throws.
int GetUserIDInt(const std::string& user_name) {
  const std::string uid = GetUserID(user_name);
  int v = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), v);
  if (ec != std::errc() || end != uid.data() + uid.size() || v < 0) {
    throw Error(Kind::kInternal, fmt::format("user id {} of {} is not an int", uid, user_name));
  }
  return v;
}

void AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  // A bare name such as "f" has an empty parent path, which open would reject, so it means the
  // current folder.
  if (dir.empty()) dir = ".";
  const vask::files::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) throw vask::errors::Wrapf(PathError("open", dir, errno), "create temp file");
  AtomicWriteFileAt(dfd.Get(), target.filename().string(), data, perm, dir);
}

void AtomicWriteFileAt(int dir_fd, const std::string& name, std::string_view data, mode_t perm,
                       const std::string& shown) {
  const std::string path = shown + "/" + name;
  std::string tmp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp_name = fmt::format("tmpfile-{}", RandomNumber() % 10000000000ULL);
    fd = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already taken is worth another number; other errors would repeat, so they end
    // the loop at once.
    if (fd < 0 && errno != EEXIST) break;
  }
  const std::string tmp = shown + "/" + tmp_name;
  if (fd < 0) throw vask::errors::Wrapf(PathError("open", tmp, errno), "create temp file");

  // Clean-up on every way out: the temporary name is gone afterwards, and a
  // second close is harmless.
  struct Cleanup {
    // Held by pointer so that the destructor sees fd as it stands on leaving, including the -1 set
    // after the explicit close.
    int* fd;
    int dir_fd;
    const std::string* tmp_name;
    ~Cleanup() {
      if (*fd >= 0) ::close(*fd);
      ::unlinkat(dir_fd, tmp_name->c_str(), 0);
    }
  } cleanup{&fd, dir_fd, &tmp_name};

  // write may take fewer bytes than asked: if 4 of 10 are taken, off becomes 4 and the next call
  // offers the other 6. Empty data skips the loop and yields an empty file.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vask::errors::Wrapf(PathError("write", tmp, errno), "write");
    }
    off += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the new name
  // on incomplete data.
  if (::fsync(fd) != 0) throw vask::errors::Wrapf(PathError("sync", tmp, errno), "sync");
  // The mode is set through the open handle, so a name swapped in meanwhile
  // cannot be changed instead.
  if (::fchmod(fd, perm) != 0) throw vask::errors::Wrapf(PathError("chmod", tmp, errno), "chmod");
  int rc = ::close(fd);
  // Cleared before rc is looked at: Linux releases the descriptor even when close reports an
  // error, and a second close could hit a number another thread has since been given.
  fd = -1;
  if (rc != 0) throw vask::errors::Wrapf(PathError("close", tmp, errno), "close");
  // The point of no return: before it the target is untouched, after it the new content is in
  // place even if the folder sync below throws.
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, name.c_str()) != 0) {
    throw vask::errors::Wrapf(LinkError("rename", tmp, path, errno), "rename");
  }
  // Flush the folder too, so that the new name survives a crash.
  if (::fsync(dir_fd) != 0) throw vask::errors::Wrapf(PathError("sync", shown, errno), "sync dir");
}

std::set<std::string> MountPoints() {
  std::set<std::string> out;
  // If the table cannot be opened, the loop does not run and the result is an empty set, not an
  // error.
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    std::string plain;
    for (std::size_t i = 0; i < point.size(); ++i) {
      // Three octal digits follow the backslash: in "/my\040disk" the digits 040 are 32, a space,
      // giving "/my disk". Skipping 3 here plus the loop's own step passes the whole escape.
      if (point[i] == '\\' && i + 3 < point.size()) {
        plain.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        plain.push_back(point[i]);
      }
    }
    out.insert(plain);
  }
  return out;
}

}  // namespace sundrel::osext
