// One HTTP/1.1 download from a loopback port whose body goes to /dev/null
// through a pipe (splice), so the client never copies the bytes into its own
// memory and costs far less than the servers it measures. Prints one line:
//   SECONDS first_byte=SECONDS cpu=SECONDS bytes=N
// (the whole download, the time to the answer's head, and the client's own
// user and system CPU time). Exits 1 on an answer other than 200, a body
// shorter than its Content-Length, or a connection that fails.
//
//   download_sink PORT PATH
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "download_sink: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// The value of Content-Length in an answer head, or -1.
long long ContentLength(const std::string& head) {
  const char* at = ::strcasestr(head.c_str(), "\r\ncontent-length:");
  return at ? std::strtoll(at + 17, nullptr, 10) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: download_sink PORT PATH");
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];

  const double cpu_start = CPUSeconds();
  const auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail(std::strerror(errno));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    Fail("the request was not sent");
  }

  // The head, and whatever of the body came with it.
  std::string got;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) Fail("the connection ended before the answer's head");
    got.append(buf, static_cast<std::size_t>(n));
    head_end = got.find("\r\n\r\n");
  }
  const auto first_byte = Clock::now();
  const std::string head = got.substr(0, head_end + 2);
  if (head.compare(0, 12, "HTTP/1.1 200") != 0) Fail("answered " + head.substr(0, head.find("\r\n")));
  const long long length = ContentLength(head);
  if (length < 0) Fail("the answer has no Content-Length");
  long long left = length - static_cast<long long>(got.size() - (head_end + 4));

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) Fail(std::strerror(errno));
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd < 0) Fail(std::strerror(errno));
  while (left > 0) {
    ssize_t in = ::splice(fd, nullptr, pipe_fds[1], nullptr, static_cast<std::size_t>(std::min(left, 1LL << 20)),
                          SPLICE_F_MOVE | SPLICE_F_MORE);
    if (in < 0 && errno == EINTR) continue;
    if (in <= 0) Fail("the body ended " + std::to_string(left) + " bytes early");
    left -= in;
    for (ssize_t out = 0; out < in;) {
      ssize_t n = ::splice(pipe_fds[0], nullptr, null_fd, nullptr, static_cast<std::size_t>(in - out), SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(std::strerror(errno));
      out += n;
    }
  }
  const auto end = Clock::now();
  std::printf("%.6f first_byte=%.4f cpu=%.2f bytes=%lld\n", Seconds(end - start), Seconds(first_byte - start),
              CPUSeconds() - cpu_start, length);
  ::close(null_fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(fd);
  return 0;
}
