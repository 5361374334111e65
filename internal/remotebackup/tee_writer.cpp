#include "internal/remotebackup/tee_writer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

namespace {

errs::Error Errno(std::string_view what, int err) {
  return errs::Error(errs::Kind::kInternal, fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

TeeWriter::TeeWriter(const std::string& path) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw errs::Error("get stdin pipe failed", Errno("pipe", errno));
  const osext::Spawned sp = osext::SpawnWithInput({"tee", path}, p[0]);
  ::close(p[0]);
  if (sp.start_error != 0) {
    ::close(p[1]);
    throw errs::Error("start subprocess failed", Errno("tee", sp.start_error));
  }
  pid_ = sp.pid;
  fd_ = p[1];
}

TeeWriter::~TeeWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void TeeWriter::Write(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd_, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Errno("write", errno);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TeeWriter::Close() {
  if (fd_ < 0) return;
  std::vector<std::string> failures;
  if (::close(fd_) != 0) failures.push_back(fmt::format("close writer failed: {}", std::strerror(errno)));
  fd_ = -1;
  int st = 0;
  if (::waitpid(pid_, &st, 0) < 0) {
    failures.push_back(fmt::format("wait for subprocess failed: {}", std::strerror(errno)));
  } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    failures.push_back("wait for subprocess failed: tee did not end well");
  }
  if (!failures.empty()) throw errs::Error(errs::Kind::kInternal, fmt::format("{}", fmt::join(failures, "; ")));
}

}  // namespace sundrel::remotebackup
