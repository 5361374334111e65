/*
 * Starts a child process, drains its merged output while watching the context, then reaps it and
 * turns the outcome into a plain return or an exception. Canceling does not leave the loop: it
 * kills the group and reading goes on until the pipe closes, so the close and the wait after the
 * loop still run.
 */
#include "internal/filebrowser/tool_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using vask::errors::Kind;

void RunBoundToContext(const vask::ctx::Context& ctx, const std::vector<std::string>& argv, const std::string& what,
                       const std::vector<int>& ambient_caps) {
  osext::Spawned child = osext::Spawn(argv, osext::StderrMode::kMerge, ambient_caps);
  // Without the capability in the service's permitted set the run may
  // still fit.
  if (child.start_error == EPERM && !ambient_caps.empty()) child = osext::Spawn(argv, osext::StderrMode::kMerge);
  if (child.start_error != 0) {
    throw Error(Kind::kInternal, fmt::format("{}: exec {}: {}", what, argv.front(), std::strerror(child.start_error)));
  }
  constexpr std::size_t kMaxOutput = 64 * 1024;
  std::string out;
  bool canceled = false;
  char buf[4096];
  for (;;) {
    if (!canceled && ctx.Done()) {
      canceled = true;
      ::kill(-child.pid, SIGKILL);
    }
    // The 100 ms limit brings the loop back to the context check even when the child writes
    // nothing.
    pollfd p{child.out, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past 64 KiB is read and thrown away, since a child writing to a full pipe would block
    // and never exit.
    if (out.size() < kMaxOutput) out.append(buf, static_cast<std::size_t>(std::min<std::size_t>(n, kMaxOutput - out.size())));
  }
  ::close(child.out);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before the exit status, so a run that succeeded just as the context ended still counts
  // as canceled.
  if (canceled || ctx.Done()) throw Error(Kind::kCanceled, fmt::format("{}: context canceled", what), "ECANCELED");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::string failure = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                          : fmt::format("signal: {}", WTERMSIG(status));
  throw Error(Kind::kInternal, fmt::format("{}: {}, {}", what, failure, out));
}

}  // namespace sundrel::filebrowser
