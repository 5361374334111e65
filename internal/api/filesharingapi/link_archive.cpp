// Downloads of a link's items. The download is walked from a handle on the
// shared item, opened beneath its drive's root without following any link on
// the way down or at the item itself: a link below it whose target lies
// outside the shared item is refused (a file) or left out of the archive (a
// folder), while a link that stays inside is followed as in any download.

#include <string>
#include <utility>

#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/filesharingapi/internal.h"
#include "internal/filebrowser/client.h"

namespace sundrel::api::filesharingapi {

int FileSharingAPI::ServeLinkItem(GroupContext& c, const model::FileSharingWithResource& got,
                                  const filebrowser::ArchiveOpt& opt) const {
  if (!deps_.files) return ServeFile(c, std::string(), opt);
  auto root = SharedItemRoot(c, got);
  if (!root) {
    c.Abort();
    return c.Writer().Status();
  }
  filebrowser::ArchiveOpt walked = opt;
  walked.walk_root = std::move(*root);
  return ServeFile(c, model::drivepath::ToZDDriveFilePath(*deps_.service_paths, *got.resource_ph).String(), walked);
}

}  // namespace sundrel::api::filesharingapi
