/*
 * Computes a file's checksum by streaming it through zlib in blocks of 1 MiB, so memory use does
 * not grow with the file.
 */
#include "internal/upload/checksum/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::upload::checksum {

std::string CalculateCRC32(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw osext::PathError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw osext::PathError("stat", path, errno);
  // Opening a folder for reading succeeds, so it has to be turned away here, before read fails
  // with a less clear error.
  if (!S_ISREG(st.st_mode)) throw vask::errors::Invalid("not a file");
  // zlib's start value; an empty file keeps it and yields "00000000".
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before it took data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw osext::PathError("read", path, errno);
    if (n == 0) break;
    crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
  }
  return fmt::format("{:08x}", static_cast<std::uint32_t>(crc));
}

}  // namespace sundrel::upload::checksum
