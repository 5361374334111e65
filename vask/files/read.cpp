/*
 * Reads a file, or the rest of an open descriptor, into a string of bounded size. The path form
 * opens the file, hands the descriptor to the other form and closes it on return or throw.
 */
#include "vask/files/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace vask::files {

using vask::errors::Error;
using vask::errors::Kind;

std::string ReadFileLimited(const std::string& path, std::size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved at once, since later calls may change errno.
    int err = errno;
    Kind kind = err == ENOENT ? Kind::kNotFound : (err == EACCES || err == EPERM) ? Kind::kForbidden : Kind::kUnavailable;
    throw Error(kind, fmt::format("open {}: {}", path, std::strerror(err)));
  }
  return ReadAllLimited(fd.Get(), max_bytes, path);
}

std::string ReadAllLimited(int fd, std::size_t max_bytes, std::string_view name) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(Kind::kInternal, fmt::format("read {}: {}", name, std::strerror(errno)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so the string passes the limit by at most 8192 bytes before the
    // throw; exactly max_bytes is accepted.
    if (data.size() > max_bytes) throw Error(Kind::kInvalid, fmt::format("read {}: file too large", name));
  }
  return data;
}

}  // namespace vask::files
