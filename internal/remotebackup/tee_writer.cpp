#include "internal/remotebackup/tee_writer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vask/errors/error.h"

extern char** environ;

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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_s = {"tee", path};
  std::vector<char*> argv = {argv_s[0].data(), argv_s[1].data(), nullptr};
  const int rc = ::posix_spawnp(&pid_, "tee", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  if (rc != 0) {
    ::close(p[1]);
    throw errs::Error("start subprocess failed", Errno("tee", rc));
  }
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
