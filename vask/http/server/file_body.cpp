/*
 * Gives an open file descriptor and its byte range a single owner that closes it, and provides the
 * fallback WriteFile, which reads the range and passes it through Write.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/http/server/http.h"

namespace vask::http::server {

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

FileBody::FileBody(FileBody&& other) noexcept : fd_(other.fd_), offset_(other.offset_), length_(other.length_) {
  // With -1 left behind, the source's destructor closes nothing, so the descriptor is closed once.
  other.fd_ = -1;
  other.length_ = 0;
}

FileBody& FileBody::operator=(FileBody&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    offset_ = other.offset_;
    length_ = other.length_;
    other.fd_ = -1;
    other.length_ = 0;
  }
  return *this;
}

void ResponseWriter::WriteFile(FileBody body) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(body.length(), 256u << 10)));
  while (body.length() > 0) {
    // With a 256 KiB buffer, 600 KiB takes reads of 256, 256 and 88 KiB; a short read only adds a
    // round, since Advance moves by n.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(body.length(), buf.size()));
    ssize_t n = ::pread(body.fd(), buf.data(), want, static_cast<off_t>(body.offset()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw vask::errors::Error(vask::errors::Kind::kInternal, fmt::format("http: read file body: {}", std::strerror(errno)));
    if (n == 0) throw vask::errors::Error(vask::errors::Kind::kInternal, "http: file body ended early");
    Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    body.Advance(static_cast<std::uint64_t>(n));
  }
}

}  // namespace vask::http::server
