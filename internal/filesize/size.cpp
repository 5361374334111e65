/*
 * Adds up file sizes below a path by a recursive walk over open directory handles. Size handles a
 * plain file itself and gives a folder to Walk, which adds to one running total by reference. When
 * Walk throws, that total holds what was counted so far, and Size puts it into the SizeError.
 */
#include "internal/filesize/size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/filesize/size_error.h"
#include "pkg/osext/osext.h"
#include "vask/files/fd.h"

namespace sundrel::filesize {

namespace {

// Walks through directory handles (fstatat relative to the parent), so a
// folder swapped for a link during the walk is not followed.
void Walk(int dir_fd, const std::string& path, std::int64_t& total) {
  // closedir also closes the descriptor given to fdopendir. The duplicate takes that role, so
  // dir_fd stays open for the caller.
  int fd = ::dup(dir_fd);
  if (fd < 0) throw osext::PathError("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw osext::PathError("open", path, err);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) throw osext::PathError("readdirent", path, errno);
      return;
    }
    std::string name = e->d_name;
    // Following these would count the folder again or climb out of it.
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw osext::PathError("lstat", child, errno);
    if (!S_ISDIR(st.st_mode)) {
      total += st.st_size;
      continue;
    }
    vask::files::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) throw osext::PathError("open", child, errno);
    Walk(sub.Get(), child, total);
  }
}

}  // namespace

std::int64_t Size(const std::string& path) {
  std::int64_t total = 0;
  try {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw osext::PathError("lstat", path, errno);
    if (!S_ISDIR(st.st_mode)) return st.st_size;
    vask::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw osext::PathError("open", path, errno);
    Walk(fd.Get(), path, total);
  } catch (const vask::errors::Error& e) {
    // If the lstat above fails, the partial total is 0.
    throw SizeError(e, total);
  }
  return total;
}

}  // namespace sundrel::filesize
