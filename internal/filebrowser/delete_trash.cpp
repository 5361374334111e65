#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/filebrowser/client.h"
#include "internal/zdpath/drive_path.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {

using vask::errors::Error;

int Client::DeleteResource(const std::string& path) const {
  std::string inside;
  try {
    inside = zdpath::ParseDriveFilePath(path).FilePath();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to parse drive file path {}: {}", path, e.what());
    return 400;
  }
  if (inside.empty() || inside == "/") {
    logger_.Warn("try to delete root directory: forbidden");
    return 403;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    Error e = osext::PathError("lstat", path, errno);
    logger_.Errorf("failed to create fileinfo for resource deletion at {}: {}", path, e.what());
    return ErrToStatusCode(&e);
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    Error e = osext::PathError("remove", path, ec.value());
    logger_.Errorf("failed to delete resource at {}: {}", path, e.what());
    return ErrToStatusCode(&e);
  }
  return 200;
}

std::pair<std::string, int> Client::MoveResourceToOrFromTrashcan(const std::string& src, const std::string& dst_in,
                                                                 bool override) const {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      logger_.Warnf("source file {} not found for operation", src);
      return {"", 404};
    }
    Error e = osext::PathError("lstat", src, err);
    logger_.Errorf("failed to get file stats for {}: {}", src, e.what());
    return {"", ErrToStatusCode(&e)};
  }
  try {
    std::string dst = dst_in;
    if (!override) {
      struct stat target {};
      dst = AddVersionSuffix(dst, ::stat(src.c_str(), &target) == 0 && S_ISDIR(target.st_mode));
    }
    MoveWithFallback(vask::ctx::Background(), src, dst);
    return {dst, 200};
  } catch (const std::exception& e) {
    logger_.Errorf("failed to move resource to or from trashcan: {}", e.what());
    return {"", 500};
  }
}

}  // namespace sundrel::filebrowser
