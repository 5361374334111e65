/*
 * Moves length-prefixed frames over a stream socket, looping until a whole frame has passed
 * because one send or receive may carry only part of it. The functions keep no state between
 * calls, so a caller must not interleave two writers or two readers on one descriptor.
 */
#include "client/frame.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace sundrel::client {

namespace {

// 0 on a clean end before any byte, 1 when `n` bytes were read, -1 otherwise.
int ReadFull(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // An end after some bytes means the data was cut short, hence -1.
    if (r == 0) return got == 0 ? 0 : -1;
    if (errno == EINTR) continue;
    return -1;
  }
  return 1;
}

}  // namespace

bool WriteFrame(int fd, std::string_view payload) {
  // A longer payload would have its length truncated by the cast, and the peer would lose the
  // frame boundaries.
  if (payload.size() > 0xffffffffu) return false;
  auto len = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: length 300 becomes 0, 0, 1, 44.
  unsigned char head[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                           static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
  iovec iov[2] = {{head, 4}, {const_cast<char*>(payload.data()), payload.size()}};
  int iovcnt = 2;
  iovec* cur = iov;
  while (iovcnt > 0) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = static_cast<std::size_t>(iovcnt);
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process.
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(w);
    // Drops the buffers sent in full. With a 10-byte payload and w = 6, the header uses 4 and the
    // payload resumes at offset 2 with 8 left. The >= also removes an empty payload, which would
    // otherwise loop forever.
    while (iovcnt > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --iovcnt;
    }
    if (iovcnt > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
  return true;
}

ReadResult ReadFrame(int fd, std::string& payload, std::uint32_t max_length) {
  unsigned char head[4];
  int r = ReadFull(fd, reinterpret_cast<char*>(head), 4);
  if (r == 0) return ReadResult::kClosed;
  if (r < 0) return ReadResult::kError;
  std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                      (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Checked before the resize, so an oversized length allocates nothing. The body stays unread, so
  // the next read would not start at a header.
  if (len > max_length) return ReadResult::kTooLarge;
  payload.resize(len);
  if (len == 0) return ReadResult::kFrame;
  // Here even a clean end is kError, because the header has already arrived. The payload may then
  // be partly filled.
  return ReadFull(fd, payload.data(), len) == 1 ? ReadResult::kFrame : ReadResult::kError;
}

}  // namespace sundrel::client
