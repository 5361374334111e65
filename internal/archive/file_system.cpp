/*
 * Gives the archive writer read access to a folder without letting a path leave it.
 * BeneathFileSystem opens each path beneath its root and builds stat results and files from the
 * descriptor it gets. HandleFileSystem wraps one around an already open folder: it cuts the mount
 * name off a path, lets the inner file system resolve the rest, and puts the right entry name
 * back.
 */
#include "internal/archive/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/zdpath/beneath.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::archive {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Takes the errno value as an argument so that callers can save it before a cleanup call changes
// it. ENOENT becomes not found, EACCES forbidden, and the rest internal.
[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  Kind kind = err == ENOENT ? Kind::kNotFound : err == EACCES ? Kind::kForbidden : Kind::kInternal;
  throw Error(kind, fmt::format("{}: {}", what, std::strerror(err)));
}

class FdFile : public File {
 public:
  FdFile(zdpath::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  std::size_t Read(char* buf, std::size_t size) override {
    // A read broken off by a signal is tried again. A result of 0 is the end of the file, and a
    // short count is passed on as it is.
    for (;;) {
      ssize_t n = ::read(fd_.Get(), buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) ThrowErrno(errno, "read " + path_);
    }
  }

  std::vector<std::string> ReadDirNames() override {
    // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
    // and fd_ stays open for this object.
    int dup = ::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) ThrowErrno(errno, "readdir " + path_);
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
      // Saved because close may overwrite errno.
      int err = errno;
      ::close(dup);
      ThrowErrno(err, "readdir " + path_);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; errno alone tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string name = d->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) ThrowErrno(err, "readdir " + path_);
    return names;
  }

 private:
  zdpath::UniqueFd fd_;
  std::string path_;
};

class BeneathFileSystem : public FileSystem {
 public:
  explicit BeneathFileSystem(std::string root) : root_(std::move(root)) {}

  // O_PATH gives a descriptor good enough for fstat without needing read permission on the file.
  // With O_NOFOLLOW added, a final symbolic link is opened as the link itself.
  FileInfo Stat(const std::string& path) override { return StatWith(path, O_PATH); }
  FileInfo Lstat(const std::string& path) override { return StatWith(path, O_PATH | O_NOFOLLOW); }

  std::unique_ptr<File> Open(const std::string& path) override {
    auto fd = zdpath::OpenBeneath(root_, path, O_RDONLY | O_CLOEXEC);
    return std::make_unique<FdFile>(std::move(fd), path);
  }

 private:
  FileInfo StatWith(const std::string& path, int flags) {
    auto fd = zdpath::OpenBeneath(root_, path, flags | O_CLOEXEC);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) ThrowErrno(errno, "stat " + path);
    return InfoOf(st, path);
  }

  std::string root_;
};

// The handle's folder mounted at "/<name>": the held handle keeps the folder
// it was opened on, whatever later happens to the path that led there.
class HandleFileSystem : public FileSystem {
 public:
  // The inner file system gets its root as "/proc/self/fd/<n>", which leads to the open folder and
  // not to its former path, so a rename or replacement there has no effect.
  HandleFileSystem(vask::files::UniqueFd root, std::string name)
      : root_(std::move(root)),
        mount_(name.empty() ? std::string() : "/" + name),
        inner_(fmt::format("/proc/self/fd/{}", root_.Get())) {}

  FileInfo Stat(const std::string& path) override {
    FileInfo info = inner_.Stat(Below(path));
    // The inner file system saw the shortened path. For the mount itself that is "/", which would
    // give an empty name, so the name is taken from the caller's path.
    info.name = NameOf(path);
    return info;
  }
  FileInfo Lstat(const std::string& path) override {
    FileInfo info = inner_.Lstat(Below(path));
    info.name = NameOf(path);
    return info;
  }
  std::unique_ptr<File> Open(const std::string& path) override { return inner_.Open(Below(path)); }

 private:
  // The path below the handle's folder; anything outside it is refused.
  std::string Below(const std::string& path) const {
    if (mount_.empty()) return path;
    if (path == mount_) return "/";
    // The slash after the mount name matters: with "/docs" mounted, "/docs/a.txt" becomes
    // "/a.txt", but "/docs2/a.txt" is refused though it starts with the same text.
    if (path.size() > mount_.size() && path.starts_with(mount_) && path[mount_.size()] == '/') {
      return path.substr(mount_.size());
    }
    throw Error(Kind::kForbidden, fmt::format("{}: {}", vask::errors::codes::kPathEscapesRoot, path),
                std::string(vask::errors::codes::kPathEscapesRoot));
  }
  static std::string NameOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  // Declared before inner_, whose root text is built from this descriptor's number. The descriptor
  // must stay open as long as inner_ is used.
  vask::files::UniqueFd root_;
  std::string mount_;
  BeneathFileSystem inner_;
};

}  // namespace

FileInfo InfoOf(const struct stat& st, const std::string& path) {
  FileInfo info;
  auto slash = path.rfind('/');
  info.name = slash == std::string::npos ? path : path.substr(slash + 1);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mtime_sec = st.st_mtim.tv_sec;
  info.mtime_nsec = st.st_mtim.tv_nsec;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

std::shared_ptr<FileSystem> NewBeneathFileSystem(std::string root) {
  return std::make_shared<BeneathFileSystem>(std::move(root));
}

std::shared_ptr<FileSystem> NewHandleFileSystem(vask::files::UniqueFd root, std::string name) {
  // Checked before the object is built, since the "/proc/self/fd" path needs a real descriptor
  // number.
  if (!root.Valid()) throw Error(Kind::kInvalid, "archive root: no open folder");
  return std::make_shared<HandleFileSystem>(std::move(root), std::move(name));
}

}  // namespace sundrel::archive
