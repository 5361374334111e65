#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vask/http/server/http.h"

namespace sundrel::filebrowser {

// Serves an open regular file as a standard HTTP file server does: single
// and multiple byte ranges (206, multipart/byteranges, 416), the date
// preconditions (If-Unmodified-Since 412, If-Modified-Since 304) and
// If-Range by date, "Last-Modified" and "Content-Length". Bodies leave
// through ResponseWriter::WriteFile, never through memory. `content_type`
// is asked once, only when a body is sent. Takes no ownership of `fd`.
void ServeFile(vask::http::server::Request& req, vask::http::server::ResponseWriter& w, int fd, const struct stat& st,
               const std::function<std::string()>& content_type);

// Sends `length` bytes of the content from `offset` as the next piece of
// the body.
using RangeSender = std::function<void(std::uint64_t offset, std::uint64_t length)>;

// The same serving for content that is not an open file: `size` bytes last
// modified at `mtime` (seconds since the epoch; 0 when unknown). Every piece
// of the body goes through `send`, in the order of the request's ranges,
// each with a length above 0.
void ServeContent(vask::http::server::Request& req, vask::http::server::ResponseWriter& w, std::uint64_t size,
                  std::int64_t mtime, const std::function<std::string()>& content_type, const RangeSender& send);

// An HTTP date (IMF-fixdate, RFC 850 or asctime) as seconds since the epoch;
// false when it is none of them.
bool ParseHTTPDate(std::string_view text, std::int64_t& seconds);
std::string FormatHTTPDate(std::int64_t seconds);

}  // namespace sundrel::filebrowser
