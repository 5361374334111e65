// Downloads of a link's items. Below a shared folder the download is walked
// from a handle on the shared item, opened beneath its drive's root without
// following any link on the way down: a link below it whose target lies
// outside the shared item is refused (a file) or left out of the archive (a
// folder), while a link that stays inside is followed as in any download.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/filesharingapi/internal.h"
#include "internal/filebrowser/client.h"
#include "internal/filesharing/errors.h"
#include "internal/zdpath/beneath.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::api::filesharingapi {

using vask::http::router::GroupContext;

// The shared item as the download of a link's item sees it.
struct FileSharingAPI::SharedItem {
  zdpath::UniqueFd fd;  // opened beneath the drive's root, no link followed
  std::string os_path;  // the item's OS path
  bool is_dir = false;
};

FileSharingAPI::SharedItem FileSharingAPI::OpenSharedItem(const model::FileSharingWithResource& got) const {
  if (!got.share_base_ph) throw filesharing::ErrInternal();
  const zdpath::DriveFilePath file = model::drivepath::ToZDDriveFilePath(*deps_.service_paths, *got.share_base_ph);
  SharedItem item;
  item.os_path = file.String();
  item.fd = zdpath::OpenBeneathNoLinks(file.RootDir(), file.IsRootDir() ? std::string("/") : file.FilePath(),
                                       O_PATH | O_CLOEXEC);
  struct stat st {};
  if (::fstat(item.fd.Get(), &st) != 0) throw osext::PathError("stat", item.os_path, errno);
  item.is_dir = S_ISDIR(st.st_mode);
  return item;
}

int FileSharingAPI::ServeLinkItem(GroupContext& c, const model::FileSharingWithResource& got,
                                  const filebrowser::ArchiveOpt& opt) const {
  if (!deps_.files) return ServeFile(c, std::string(), opt);
  std::string os_path;
  filebrowser::ArchiveOpt walked = opt;
  try {
    if (!got.resource_ph) throw filesharing::ErrInternal();
    os_path = model::drivepath::ToZDDriveFilePath(*deps_.service_paths, *got.resource_ph).String();
    SharedItem shared = OpenSharedItem(got);
    if (shared.is_dir) {
      walked.walk_root = filebrowser::WalkRoot{
          .fd = std::make_shared<const zdpath::UniqueFd>(std::move(shared.fd)), .path = shared.os_path};
    }
  } catch (const std::exception& e) {
    int status = deps_.files->ErrToStatusCode(&e);
    // A link on the way down to the shared item is never followed.
    if (vask::errors::HasCode(e, "ELOOP")) status = 403;
    deps_.log.Warnf("failed to open shared item for download: {}", e.what());
    detail::Null(c, status);
    c.Abort();
    return status;
  }
  return ServeFile(c, os_path, walked);
}

}  // namespace sundrel::api::filesharingapi
