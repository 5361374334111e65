#pragma once

// The pieces of the OneDrive content handlers (download, preview,
// thumbnail, HLS) that are worth naming on their own: the backup's content
// as a stream that range requests can seek, its serving, the preview's
// content type and the attachment header.
//
//   ServeOneDriveContent(c, ObjectStream(std::move(reader)), item.size, item.last_modified_date_time,
//                        "application/octet-stream", reopen);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/io/read_seeker.h"
#include "vask/http/router/group.h"

namespace sundrel::protect::repository::v2 {
class ObjectReader;
}
namespace sundrel::filebrowser {
class ContentSniffer;
}

namespace sundrel::api::m365backupapi {

// The bytes read ahead to tell a preview's type.
inline constexpr std::size_t kPreviewSniffLength = 512;

// A stored object's reader as a forward-only stream; Close closes it.
std::unique_ptr<io::Stream> ObjectStream(std::unique_ptr<protect::repository::v2::ObjectReader> reader);

// Serves `size` bytes of content with ranges and date preconditions, under
// "Cache-Control: private" and "X-Accel-Buffering: no". Ranges are reached
// by reading forward; one that starts behind the current place takes a
// fresh stream from `reopen`. The current stream is closed at the end. A
// failure before the answer has started throws; after that it ends the
// transfer (logged, then thrown so that the connection is dropped).
void ServeOneDriveContent(vask::http::router::GroupContext& c, std::unique_ptr<io::Stream> content, std::int64_t size,
                          std::chrono::system_clock::time_point modified, const std::string& content_type,
                          io::StreamFactory reopen);

struct DetectedContent {
  std::string content_type;
  std::unique_ptr<io::Stream> stream;  // the bytes read ahead, then the rest
};
// The content's type from its first bytes (one read of at most 512):
// "application/octet-stream" when there are none.
DetectedContent DetectContentType(std::unique_ptr<io::Stream> content, filebrowser::ContentSniffer& sniffer);

// The type a preview is sent as. Previews are shown in the console's own
// origin, so a type a browser would run as a document or a script (HTML,
// XHTML, SVG and every other XML, JavaScript) is sent as text.
std::string PreviewContentType(std::string_view detected);

// "attachment; filename*=utf-8''" and the name escaped as a path segment.
std::string AttachmentDisposition(std::string_view name);

}  // namespace sundrel::api::m365backupapi
