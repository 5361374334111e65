#include "pkg/osext/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace sundrel::osext {

namespace {

void ClosePair(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) ::close(p[i]);
    p[i] = -1;
  }
}

}  // namespace

std::string RunResult::Failure(const std::vector<std::string>& argv, std::size_t max_output) const {
  if (!Started()) return fmt::format("exec {}: {}", argv.empty() ? "" : argv[0], std::strerror(start_error));
  if (too_long) return fmt::format("output longer than {} bytes", max_output);
  if (wait_error != 0) return fmt::format("wait: {}", std::strerror(wait_error));
  if (signal != 0) return fmt::format("signal: {}", ::strsignal(signal));
  if (exit_code != 0) return fmt::format("exit status {}", exit_code);
  return "";
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult res;
  if (argv.empty()) {
    res.start_error = EINVAL;
    return res;
  }
  const bool separate = options.stderr_mode == StderrMode::kSeparate;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || (separate && ::pipe2(err, O_CLOEXEC) != 0)) {
    res.start_error = errno;
    ClosePair(out);
    ClosePair(err);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  switch (options.stderr_mode) {
    case StderrMode::kSeparate:
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
      break;
    case StderrMode::kMerge:
      posix_spawn_file_actions_adddup2(&fa, out[1], 2);
      break;
    case StderrMode::kDiscard:
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      break;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  out[1] = -1;
  if (err[1] >= 0) ::close(err[1]);
  err[1] = -1;
  if (rc != 0) {
    ClosePair(out);
    ClosePair(err);
    res.start_error = rc;
    return res;
  }

  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&res.out, &res.err};
  int open_count = separate ? 2 : 1;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      auto len = static_cast<std::size_t>(n);
      // After a kill, go on draining until the pipes close.
      if (res.too_long) continue;
      const std::size_t have = res.out.size() + res.err.size();
      if (options.max_output != 0 && have + len > options.max_output) {
        if (!options.truncate) {
          res.too_long = true;
          ::kill(pid, SIGKILL);
          continue;
        }
        len = options.max_output - have;
      }
      sinks[i]->append(buf, len);
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.wait_error = errno;
      return res;
    }
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace sundrel::osext
