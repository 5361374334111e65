// imgstamp FILE: prints the capture time of one image file as one JSON
// object on standard output, {"datetime": "<RFC 3339>"} or {"error":
// "<text>"}, and exits 0 for either; a wrong command line exits 2.
//
// Only the path given is read: a symbolic link is refused, not followed,
// and so is anything but a regular file. The metadata is read from the
// descriptor opened here, so a name swapped afterwards changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/imgstamp/capture_time.h"

namespace {

int OpenImage(const std::string& path) {
  // Non-blocking, so that a FIFO cannot hold the open up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) throw std::runtime_error("is a symbolic link");
    throw std::runtime_error(std::string("open: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error(std::string("stat: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("is a directory");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
  return fd;
}

bool WriteAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "--") args.erase(args.begin());
  if (args.size() != 1 || args.front().empty()) {
    std::fputs("usage: imgstamp [--] FILE\n", stderr);
    return 2;
  }
  nlohmann::json out;
  try {
    const int fd = OpenImage(std::string(args.front()));
    out = {{"datetime", sundrel::imgstamp::ReadCaptureTime(fd)}};
    ::close(fd);
  } catch (const std::exception& e) {
    out = {{"error", e.what()}};
  }
  return WriteAll(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n") ? 0 : 1;
}
