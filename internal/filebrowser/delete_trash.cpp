#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/errno_chain.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using zdpath::UniqueFd;

namespace {

// A path below a link of a trash folder (ELOOP) or leading out of its root
// is refused; one below a file names nothing.
int TrashStatus(const Client& fb, const std::exception& e) {
  if (ChainHasErrno(e, {ELOOP}) || vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot)) return 403;
  if (ChainHasErrno(e, {ENOTDIR})) return 404;
  return fb.ErrToStatusCode(&e);
}

}  // namespace

int Client::DeleteResource(const std::string& path) const {
  Bounded b;
  try {
    b = Locate(paths_, path);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to parse drive file path {}: {}", path, e.what());
    return 400;
  }
  if (b.rel.empty()) {
    logger_.Warn("try to delete root directory: forbidden");
    return 403;
  }
  // The entry is removed through the handle of its folder, opened beneath
  // the root; the entry itself, when a link, is removed and not followed.
  try {
    UniqueFd parent = OpenParent(b, O_RDONLY);
    if (!zdpath::RemoveTreeAt(parent.Get(), zdpath::Base(b.path), b.path)) {
      logger_.Errorf("failed to create fileinfo for resource deletion at {}: not found", path);
      return 404;
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to delete resource at {}: {}", path, e.what());
    return TrashStatus(*this, e);
  }
  return 200;
}

std::pair<std::string, int> Client::MoveResourceToOrFromTrashcan(const std::string& src, const std::string& dst_in,
                                                                 bool override) const {
  bool is_dir = false;
  try {
    const Bounded sb = Locate(paths_, src);
    UniqueFd parent = OpenParent(sb, O_PATH);
    struct stat st {};
    if (::fstatat(parent.Get(), zdpath::Base(sb.path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw osext::PathError("lstat", src, errno);
    }
    is_dir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode) && !sb.trash) {
      // A link of the data named like what it leads to, when that is inside.
      try {
        UniqueFd target = OpenItem(sb, O_PATH);
        is_dir = ::fstat(target.Get(), &st) == 0 && S_ISDIR(st.st_mode);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception& e) {
    if (ChainHasErrno(e, {ENOENT})) {
      logger_.Warnf("source file {} not found for operation", src);
      return {"", 404};
    }
    logger_.Errorf("failed to get file stats for {}: {}", src, e.what());
    return {"", TrashStatus(*this, e)};
  }
  try {
    std::string dst = dst_in;
    if (!override) dst = AddVersionSuffix(dst, is_dir);
    MoveWithFallback(vask::ctx::Background(), src, dst);
    return {dst, 200};
  } catch (const std::exception& e) {
    logger_.Errorf("failed to move resource to or from trashcan: {}", e.what());
    if (ChainHasErrno(e, {ELOOP}) || vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot)) return {"", 403};
    return {"", 500};
  }
}

}  // namespace sundrel::filebrowser
