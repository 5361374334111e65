/*
 * Walks an absolute path part by part from the root, each step opening the next folder through the
 * handle of the one before, so a link at any part is refused rather than followed. The handle it
 * answers is what the writer and the reader take as dir_fd; they look files up relative to it, so
 * renaming a folder above cannot redirect them. Failures become errors whose text carries a part
 * or file name and a short reason.
 */
#include "internal/consolebackup/export_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/files/read.h"
#include "vask/threads/io_thread.h"

namespace sundrel::consolebackup {

using vask::errors::Error;
using vask::errors::Kind;
using vask::files::UniqueFd;

namespace {

// The process umask may still take bits away from this.
constexpr mode_t kFolderMode = 0750;

std::string Reason(int err) {
  switch (err) {
    case ELOOP:
      return "a symbolic link is in the way";
    case ENOTDIR:
      return "a part of it is not a folder";
    default:
      return std::strerror(err);
  }
}

[[noreturn]] void RefuseFolder(std::string_view part, int err) {
  throw Error(Kind::kInvalid, fmt::format("backup dir: {}: {}", part, Reason(err)));
}

}  // namespace

UniqueFd OpenExportFolder(const std::string& dir, bool create) {
  vask::threads::AssertMayBlock("backup folder open");
  if (dir.empty() || dir.front() != '/') throw Error(Kind::kInvalid, "backup dir: not an absolute path");
  UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) RefuseFolder("/", errno);
  std::string_view rest(dir);
  std::size_t depth = 0;
  // For "/a//b/" the loop opens "a" as part 1 and "b" as part 2, then breaks on the trailing
  // slash; "/" alone answers the root's own handle.
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
    ++depth;
    // The part is named by its place, not by the machine's path above it.
    const std::string shown = fmt::format("part {} (\"{}\")", depth, part);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(at.Get(), part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: someone else may have made the part since the first open, and the
      // second open, with the same flags, decides whether it is a folder.
      if (::mkdirat(at.Get(), part.c_str(), kFolderMode) != 0 && errno != EEXIST) RefuseFolder(shown, errno);
      fd = ::openat(at.Get(), part.c_str(), kFlags);
    }
    if (fd < 0) {
      // Kept before fstatat, which may overwrite errno.
      int err = errno;
      // A link opened without being followed reads as "not a folder".
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) && ::fstatat(at.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      RefuseFolder(shown, err);
    }
    at.Reset(fd);
  }
  return at;
}

void WriteExportFile(int dir_fd, const std::string& name, std::string_view data) {
  struct stat st {};
  // A name that is not there yet, or that cannot be looked up, goes on to the write, which then
  // reports its own failure.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    throw Error(Kind::kInvalid,
                fmt::format("write {}: {} is in the way", name, S_ISLNK(st.st_mode) ? "a symbolic link" : "another kind of file"));
  }
  try {
    osext::AtomicWriteFileAt(dir_fd, name, data, 0640, ".");
  } catch (const std::exception& e) {
    // The cause names the file's place in the folder, which the caller
    // knows: only its reason is kept.
    std::string cause = e.what();
    // "open x: No space left on device" becomes "No space left on device"; a text without ": " is
    // kept whole.
    if (auto colon = cause.rfind(": "); colon != std::string::npos) cause = cause.substr(colon + 2);
    throw Error(Kind::kUnavailable, fmt::format("write {}: {}", name, cause));
  }
}

std::optional<std::string> ReadExportFile(int dir_fd, const std::string& name, std::size_t max_bytes) {
  // Not waiting on a FIFO or a device that has no writer; a link is refused.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    const int err = errno;
    throw Error(Kind::kInvalid, fmt::format("read {}: {}", name, err == ELOOP ? "a symbolic link" : std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw Error(Kind::kInvalid, fmt::format("read {}: {}", name, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw Error(Kind::kInvalid, fmt::format("read {}: not a regular file", name));
  // Checked before reading so that an oversized file is refused at once; the read gets the same
  // limit because the file can still grow after fstat.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    throw Error(Kind::kInvalid, fmt::format("read {}: file too large", name));
  }
  return vask::files::ReadAllLimited(fd.Get(), max_bytes, name);
}

}  // namespace sundrel::consolebackup
