// The downloads of personal drives no longer in use, whose folders lie in no
// drive root. Only these archives reach them; every other operation of the
// client still refuses them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "internal/archive/file_system.h"
#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/client.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/drive_path.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using vask::errors::Kind;
using zdpath::UniqueFd;
namespace http = vask::http::server;

namespace {

// The folder an open handle stands for, reopened through the handle and
// never through its path again.
std::string HandlePath(const UniqueFd& fd) { return fmt::format("/proc/self/fd/{}", fd.Get()); }

archive::FileInfo InfoOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw osext::PathError("stat", path, errno);
  return archive::InfoOf(st, path);
}

class HandleFile : public archive::File {
 public:
  HandleFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  std::size_t Read(char* buf, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_.Get(), buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw osext::PathError("read", path_, errno);
    }
  }
  std::vector<std::string> ReadDirNames() override {
    std::vector<std::string> names;
    for (auto& e : osext::ReadDirEntries(fd_.Get(), "readdir", path_)) names.push_back(std::move(e.name));
    return names;
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// An unused drive's folder as the file system of its archive. Outside the
// data root no link is followed, so an entry that is a link is left out of
// the archive; the data root of a deactivated drive is read as the data root
// it was, links followed while they stay inside it.
class UnusedDriveFileSystem : public archive::FileSystem {
 public:
  UnusedDriveFileSystem(UniqueFd root, UniqueFd data) : root_(std::move(root)), data_(std::move(data)) {
    if (data_.Valid()) data_fs_ = archive::NewBeneathFileSystem(HandlePath(data_));
  }

  archive::FileInfo Stat(const std::string& path) override {
    if (auto rest = InData(path)) return data_fs_->Stat(*rest);
    archive::FileInfo info = Lstat(path);
    if (info.IsLink()) {
      throw Error(Kind::kForbidden, fmt::format("{}: {}: link not followed", vask::errors::codes::kPathEscapesRoot, path),
                  std::string(vask::errors::codes::kPathEscapesRoot));
    }
    return info;
  }
  archive::FileInfo Lstat(const std::string& path) override {
    if (auto rest = InData(path)) return data_fs_->Lstat(*rest);
    UniqueFd fd = zdpath::OpenBeneathNoLinks(HandlePath(root_), path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    return InfoOf(fd.Get(), path);
  }
  std::unique_ptr<archive::File> Open(const std::string& path) override {
    if (auto rest = InData(path)) return data_fs_->Open(*rest);
    UniqueFd fd = zdpath::OpenBeneathNoLinks(HandlePath(root_), path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return std::make_unique<HandleFile>(std::move(fd), path);
  }

 private:
  // The path below the data root, when the path lies in it.
  std::optional<std::string> InData(const std::string& path) const {
    if (!data_fs_) return std::nullopt;
    const std::string prefix = "/" + std::string(zdpath::kFileDataRoot);
    if (path == prefix) return std::string("/");
    if (path.starts_with(prefix + "/")) return path.substr(prefix.size());
    return std::nullopt;
  }

  UniqueFd root_;
  UniqueFd data_;
  std::shared_ptr<archive::FileSystem> data_fs_;
};

}  // namespace

int Client::DownloadUnusedDriveFolder(http::Request& req, http::ResponseWriter& w, const std::string& path,
                                      const ArchiveOpt& opt) const {
  UniqueFd root;
  UniqueFd data;
  try {
    const UnusedDriveFolder folder = LocateUnusedDriveFolder(paths_, path);
    root = zdpath::OpenBeneathNoLinks(folder.service, folder.rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!folder.removed) {
      const int fd = ::openat(root.Get(), std::string(zdpath::kFileDataRoot).c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A drive without its data root is archived from what it holds; a
      // data root that is a link is never entered.
      if (fd < 0 && errno != ENOENT) throw osext::PathError("open", path + "/.data", errno);
      data = UniqueFd(fd);
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to download resource: {}", e.what());
    return ErrToStatusCode(&e);
  }
  return ArchiveDir(req, w, path, opt, [&](std::string& os_root) -> std::shared_ptr<archive::FileSystem> {
    os_root = path;
    return std::make_shared<UnusedDriveFileSystem>(std::move(root), std::move(data));
  });
}

}  // namespace sundrel::filebrowser
