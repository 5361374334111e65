/*
 * Walks from a service folder down to a password folder one element at a time, keeps the handle of
 * the last one, and does file work relative to it, so a later rename of the path does not redirect
 * reads or writes. Open validates the path before touching the disk, and Remove does the same
 * before it deletes. Both write paths share WriteTemp and differ only in how the finished file
 * gets its final name. Failed system calls are turned into errors by SysError, except those
 * reported as absence.
 */
#include "internal/encryption/storage/secret_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/encryption/storage/crypto.h"
#include "internal/encryption/storage/errors.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

using vask::files::UniqueFd;

// Empty pieces are kept: "a//b" gives "a", "", "b", and "a/" gives "a", "". ValidatePasswordDir
// relies on this to refuse doubled and trailing slashes.
std::vector<std::string> Elements(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash, where start equals the size, still yields its
  // empty last element.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    out.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

vask::errors::Error SysError(const std::string& what, int err) {
  auto kind = err == ENOENT ? vask::errors::Kind::kNotFound : vask::errors::Kind::kInternal;
  return vask::errors::Error(kind, what + ": " + std::strerror(err));
}

// Opens (and, when asked, makes) one folder element below `parent`.
UniqueFd OpenElement(int parent, const std::string& name, bool create, bool* missing) {
  // The first pass may make the folder, and the second opens it through the same symbolic link
  // check.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    if (err == ENOENT && create && attempt == 0) {
      // EEXIST means another process made the name in between, so the retry simply opens it.
      if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) throw SysError("mkdir " + name, errno);
      continue;
    }
    // Reached when creation was not asked for, or when the folder vanished again before the second
    // pass.
    if (err == ENOENT) {
      *missing = true;
      return {};
    }
    if (err == ELOOP || err == ENOTDIR) throw vask::errors::Internal("open " + name + ": not a folder (symbolic link refused)");
    throw SysError("open " + name, err);
  }
  *missing = true;
  return {};
}

}  // namespace

void ValidatePasswordDir(std::string_view rel) {
  const auto bad = [] { return vask::errors::Invalid(std::string(kErrInvalidPasswordDir), std::string(kErrInvalidPasswordDir)); };
  // A NUL byte would cut the name short at c_str(), so the system would see a different path from
  // the one checked here.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) throw bad();
  for (const auto& e : Elements(rel)) {
    if (e.empty() || e == "." || e == "..") throw bad();
  }
}

std::optional<SecretDir> SecretDir::Open(const std::string& service_path, std::string_view rel, bool create) {
  ValidatePasswordDir(rel);
  UniqueFd cur(::open(service_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) {
    // The service folder itself is never made here, so with `create` set its absence is an error
    // rather than an empty result.
    if (errno == ENOENT && !create) return std::nullopt;
    throw SysError("open service folder", errno);
  }
  for (const auto& e : Elements(rel)) {
    bool missing = false;
    UniqueFd next = OpenElement(cur.Get(), e, create, &missing);
    if (missing) return std::nullopt;
    // The child was already opened relative to the old handle, so that one is no longer needed.
    cur = std::move(next);
  }
  struct stat st {};
  if (::fstat(cur.Get(), &st) != 0) throw SysError("stat password folder", errno);
  // Any difference in the twelve mode bits counts, so 0750 and 0500 both become 0700. Only the
  // last folder is adjusted, not the ones passed on the way.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(cur.Get(), 0700) != 0) throw SysError("tighten password folder", errno);
  return SecretDir(std::move(cur));
}

std::optional<std::string> SecretDir::Read(const std::string& name, std::size_t limit) const {
  UniqueFd fd(::openat(fd_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw vask::errors::Internal("open " + name + ": symbolic link refused");
    throw SysError("open " + name, errno);
  }
  // Type and size are taken from the open handle, so they describe the very file that is read even
  // if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw SysError("stat " + name, errno);
  if (!S_ISREG(st.st_mode)) throw vask::errors::Internal(name + " is not a regular file");
  if (static_cast<std::size_t>(st.st_size) > limit) throw vask::errors::Internal(name + " is too large");
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t got = vask::files::ReadFull(fd.Get(), out.data(), out.size());
  if (got < 0) throw SysError("read " + name, errno);
  // The file may have shrunk since fstat, so the unread tail of zero bytes is cut off.
  out.resize(static_cast<std::size_t>(got));
  return out;
}

bool SecretDir::Exists(const std::string& name) const {
  struct stat st {};
  // A symbolic link counts as existing even when its target is gone, since the link itself is
  // examined.
  if (::fstatat(fd_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  throw SysError("stat " + name, errno);
}

// Returns the name of a synced file in this folder; the caller must rename or unlink it.
std::string SecretDir::WriteTemp(std::string_view data) const {
  std::string tmp;
  UniqueFd fd;
  for (int i = 0; i < 8 && !fd; ++i) {
    tmp = "tmpfile-" + HexEncode(RandomBytes(8));
    // O_EXCL makes a taken name fail with EEXIST, which leads to another random name, up to eight
    // tries.
    fd.Reset(::openat(fd_.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) throw SysError("create temporary file", errno);
  }
  if (!fd) throw vask::errors::Internal("create temporary file: no free name");
  // The umask can strip bits from the mode given at creation, so it is set again. The sync comes
  // before any rename, so the final name does not point at data still unwritten.
  const bool ok = ::fchmod(fd.Get(), 0600) == 0 && vask::files::WriteAll(fd.Get(), data) == data.size() &&
                  ::fsync(fd.Get()) == 0;
  // Saved before unlinkat, which may overwrite errno.
  const int err = errno;
  if (!ok) {
    ::unlinkat(fd_.Get(), tmp.c_str(), 0);
    throw SysError("write temporary file", err);
  }
  return tmp;
}

void SecretDir::Write(const std::string& name, std::string_view data) const {
  const std::string tmp = WriteTemp(data);
  // Both names lie in the same folder, so the rename swaps the file in one step and readers see
  // either the old or the new content.
  if (::renameat(fd_.Get(), tmp.c_str(), fd_.Get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(fd_.Get(), tmp.c_str(), 0);
    throw SysError("replace " + name, err);
  }
  ::fsync(fd_.Get());
}

bool SecretDir::CreateExclusive(const std::string& name, std::string_view data) const {
  const std::string tmp = WriteTemp(data);
  // RENAME_NOREPLACE joins the existence check and the rename in one step, so of two callers
  // racing for a name only one gets true.
  if (::renameat2(fd_.Get(), tmp.c_str(), fd_.Get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::unlinkat(fd_.Get(), tmp.c_str(), 0);
    if (err == EEXIST) return false;
    throw SysError("create " + name, err);
  }
  ::fsync(fd_.Get());
  return true;
}

bool SecretDir::Remove(const std::string& service_path, std::string_view rel) {
  ValidatePasswordDir(rel);
  const auto elements = Elements(rel);
  std::string parent_rel;
  // Joins all but the last element: "a/b/c" gives "a/b", and "a" gives an empty string.
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) parent_rel += (i ? "/" : "") + elements[i];
  UniqueFd parent;
  // Open refuses an empty path, so a single-element path takes the service folder as its parent
  // directly.
  if (parent_rel.empty()) {
    parent.Reset(::open(service_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
      if (errno == ENOENT) return false;
      throw SysError("open service folder", errno);
    }
  } else {
    auto dir = Open(service_path, parent_rel, false);
    if (!dir) return false;
    parent = std::move(dir->fd_);
  }
  const std::string& last = elements.back();
  UniqueFd dir(::openat(parent.Get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return false;
    throw SysError("open " + last, errno);
  }
  // The folder holds only files of the store; anything else is left and the
  // folder's removal then fails.
  UniqueFd list_fd(::dup(dir.Get()));
  // The stream owns the duplicate and closedir closes it, while `dir` stays usable for the unlink
  // calls below.
  DIR* d = list_fd ? ::fdopendir(list_fd.Release()) : nullptr;
  if (d == nullptr) throw SysError("list " + last, errno);
  // Names are collected first because readdir makes no promise about entries changed during the
  // scan.
  std::vector<std::string> names;
  while (auto* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : names) {
    // Without AT_REMOVEDIR a subfolder makes this throw, and files listed before it are already
    // gone. A file that vanished by itself is accepted.
    if (::unlinkat(dir.Get(), n.c_str(), 0) != 0 && errno != ENOENT) throw SysError("remove " + n, errno);
  }
  if (::unlinkat(parent.Get(), last.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw SysError("remove " + last, errno);
  return true;
}

}  // namespace sundrel::encryption::storage
