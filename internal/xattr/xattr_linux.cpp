/*
 * Reads, writes and removes extended attributes in two ways: by path, through replaceable
 * operations, and by open handle. The path calls copy the bound operations under a mutex and then
 * run them unlocked. The handle calls skip that table and go to the system directly, on a
 * descriptor that OpenEntry has checked. Both ways of writing can fall back to the setfattr tool,
 * but by path any failure leads there, while by handle just a refused quota does.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/xattr/xattr.h"
#include "pkg/capability/capability.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::xattr {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// What the tool prints is a line or two; more is not kept.
constexpr std::size_t kMaxToolOutput = 64 * 1024;

// Asks for the size first, then reads. A missing attribute already fails at the first call, so its
// error has the "size" wording. An empty value skips the second call, where a zero length would
// again ask for the size.
std::string LinuxGet(const std::string& path, const std::string& name) {
  ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) throw Error("get xattr size err", osext::PathError("getxattr", path, errno));
  std::string buf(static_cast<std::size_t>(size), '\0');
  ssize_t n = size == 0 ? 0 : ::getxattr(path.c_str(), name.c_str(), buf.data(), buf.size());
  if (n < 0) throw Error("get xattr err", osext::PathError("getxattr", path, errno));
  buf.resize(static_cast<std::size_t>(std::min(n, size)));
  return buf;
}

// Codes each byte as two digits: "-v" becomes 0x2d76. An empty value would give a bare "0x", so
// RunSetfattr passes a pair of quotes for it instead.
std::string Hex(const std::string& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (unsigned char c : value) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs the tool through the runner (no shell, its deadline and output
// bound, the signal state of a fresh process). The value goes hex-coded so
// that the tool stores its bytes exactly, whatever they look like, and "--"
// ends the options before the path.
void RunSetfattr(const std::string& path, const std::string& name, const std::string& value, bool bypass_quota) {
  const std::vector<std::string> argv = {kSetfattrTool, "-n", name, "-v",
                                         value.empty() ? std::string("\"\"") : Hex(value), "--", path};
  osext::RunOptions options;
  options.max_output = kMaxToolOutput;
  options.truncate = true;
  // CAP_SYS_RESOURCE lets a process write past disk quota limits; the tool is given it just when
  // the quota was the obstacle.
  if (bypass_quota) options.ambient_caps = {capability::kCapSysResource};
  const osext::RunResult r = osext::Run(argv, options);
  if (!r.Started()) throw Error(Kind::kInternal, fmt::format("exec: \"{}\": {}", kSetfattrTool, std::strerror(r.start_error)));
  if (!r.Succeeded()) throw Error(Kind::kInternal, r.Failure(argv));
}

// Decides by the message text, in any letter case: EDQUOT reads "Disk quota exceeded" and matches,
// ENOSPC does not.
bool QuotaRefused(int err) {
  return vask::strings::ToLowerAscii(std::strerror(err)).find("disk quota exceeded") != std::string::npos;
}

// Flag 0 creates the attribute or replaces it. After a failure the tool has the last word, so the
// caller sees the tool's error and not the system call's.
void LinuxSet(const std::string& path, const std::string& name, const std::string& value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) return;
  RunSetfattr(path, name, value, QuotaRefused(errno));
}

// Unlike RemoveAt, this reports an attribute that is not set, as ENODATA.
void LinuxRemove(const std::string& path, const std::string& name) {
  if (::removexattr(path.c_str(), name.c_str()) != 0) throw osext::PathError("removexattr", path, errno);
}

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// Built on first use, so it is ready even for callers that run during static initialization. Touch
// it with Mu() held.
Operations& Current() {
  static Operations ops = LinuxOperations();
  return ops;
}

// Returns a copy so that the lock is not held while an operation runs, which may mean waiting for
// the tool. A call under way keeps the functions it began with.
Operations Snapshot() {
  std::lock_guard lock(Mu());
  return Current();
}

}  // namespace

Operations LinuxOperations() { return {LinuxGet, LinuxSet, LinuxRemove}; }

vask::files::UniqueFd OpenEntry(int dir, const std::string& name, const std::string& shown) {
  // An embedded NUL is refused because c_str() would cut the name there: "file\0x" would open
  // "file".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw Error(Kind::kInvalid, fmt::format("not one entry name: {}", shown));
  }
  struct stat seen {};
  if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) throw osext::PathError("stat", shown, errno);
  if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) return {};
  // The entry may have changed since the look. O_NOFOLLOW makes a link fail with ELOOP, O_NONBLOCK
  // keeps a pipe from blocking the open, and a socket fails with ENXIO.
  vask::files::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ELOOP || errno == ENXIO) return {};
    throw osext::PathError("open", shown, errno);
  }
  struct stat now {};
  if (::fstat(fd.Get(), &now) != 0) throw osext::PathError("stat", shown, errno);
  // Device, inode and file type together show that the opened file is the one looked at.
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || (now.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    return {};
  }
  return fd;
}

std::optional<std::string> GetAt(int fd, const std::string& attr, const std::string& shown) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, attr.c_str(), nullptr, 0);
    std::string value(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    const ssize_t n = size <= 0 ? size : ::fgetxattr(fd, attr.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    // For example, 4 bytes were measured but 10 are there at the read: the loop measures again. A
    // value that shrank is cut to what was read.
    if (errno == ERANGE) continue;  // it grew in between
    if (errno == ENODATA) return std::nullopt;
    throw Error("get xattr err", osext::PathError("fgetxattr", shown, errno));
  }
}

void SetAt(int fd, const std::string& attr, const std::string& value, const std::string& shown) {
  if (::fsetxattr(fd, attr.c_str(), value.data(), value.size(), 0) == 0) return;
  // Saved at once, since the calls that follow may change errno.
  const int err = errno;
  if (!QuotaRefused(err)) throw Error("set xattr err", osext::PathError("fsetxattr", shown, err));
  // The path has this process's pid because /proc/self would mean the tool's own process. The
  // descriptor must stay open until the tool ends.
  RunSetfattr(fmt::format("/proc/{}/fd/{}", ::getpid(), fd), attr, value, true);
}

void RemoveAt(int fd, const std::string& attr, const std::string& shown) {
  if (::fremovexattr(fd, attr.c_str()) != 0 && errno != ENODATA) {
    throw Error("remove xattr err", osext::PathError("fremovexattr", shown, errno));
  }
}

Operations SetOperations(Operations ops) {
  std::lock_guard lock(Mu());
  Operations previous = Current();
  Current() = std::move(ops);
  return previous;
}

std::string Get(const std::string& path, const std::string& name) { return Snapshot().get(path, name); }
void Set(const std::string& path, const std::string& name, const std::string& value) { Snapshot().set(path, name, value); }
void Remove(const std::string& path, const std::string& name) { Snapshot().remove(path, name); }

}  // namespace sundrel::xattr
