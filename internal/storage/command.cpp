#include "internal/storage/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stop_token>

#include <fmt/format.h>

#include "pkg/osext/run.h"
#include "vask/files/fd.h"

namespace sundrel::storage {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

using Fd = vask::files::UniqueFd;

// Why the context ended, as its error.
Error ContextError(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) return Error(Kind::kCanceled, "context canceled");
  return Error(Kind::kTimeout, "context deadline exceeded");
}

// Collects one stream into a bounded text, or hands it out line by line.
struct Sink {
  std::string* text = nullptr;
  std::size_t* budget = nullptr;  // shared by the streams of one run
  const std::function<void(std::string_view)>* on_line = nullptr;
  std::size_t max_line = 0;
  std::string pending;
  bool lines_ended = false;

  void Add(const char* data, std::size_t n) {
    if (on_line == nullptr) {
      std::size_t take = std::min(n, *budget);
      text->append(data, take);
      *budget -= take;
      return;
    }
    if (lines_ended) return;
    pending.append(data, n);
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > max_line) {
        lines_ended = true;
        pending.clear();
        return;
      }
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      (*on_line)(line);
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > max_line) {
      lines_ended = true;
      pending.clear();
    }
  }
  void Finish() {
    if (on_line != nullptr && !lines_ended && !pending.empty()) (*on_line)(pending);
    pending.clear();
  }
};

}  // namespace

Command::Command(vask::ctx::Context ctx, std::string program, std::vector<std::string> args)
    : ctx_(std::move(ctx)), program_(std::move(program)), args_(std::move(args)) {}

Command BuildCommand(const vask::ctx::Context& ctx, std::string program, std::vector<std::string> args) {
  return Command(ctx, std::move(program), std::move(args));
}

std::vector<std::string> Command::Argv() const {
  std::vector<std::string> argv;
  argv.reserve(args_.size() + 1);
  argv.push_back(program_);
  argv.insert(argv.end(), args_.begin(), args_.end());
  return argv;
}

CommandResult Command::Output() const { return Run(Mode::kSeparate, nullptr, 0); }
CommandResult Command::CombinedOutput() const { return Run(Mode::kCombined, nullptr, 0); }
CommandResult Command::Lines(const std::function<void(std::string_view)>& on_line, std::size_t max_line) const {
  return Run(Mode::kLines, &on_line, max_line);
}

CommandResult Command::Run(Mode mode, const std::function<void(std::string_view)>* on_line,
                           std::size_t max_line) const {
  CommandResult result;
  if (ctx_.Done()) {
    result.error = ContextError(ctx_);
    return result;
  }
  auto start_error = [&](int err) {
    result.error = Error(Kind::kUnavailable, fmt::format("exec {}: {}", program_, std::strerror(err)));
    return result;
  };

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.Get() < 0) return start_error(errno);

  const osext::Spawned child =
      osext::Spawn(Argv(), mode == Mode::kCombined ? osext::StderrMode::kMerge : osext::StderrMode::kSeparate);
  if (child.start_error != 0) return start_error(child.start_error);
  const pid_t pid = child.pid;
  Fd out_r(child.out), err_r(child.err);
  result.started = true;

  // The context's stop wakes the poll below; its deadline is the poll's
  // time-out.
  std::stop_callback on_stop(ctx_.StopToken(), [fd = wake.Get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  std::size_t budget = kMaxCommandOutput;
  std::string err_text;
  Sink out_sink{&result.output, &budget, mode == Mode::kLines ? on_line : nullptr, max_line, {}, false};
  Sink err_sink{&err_text, &budget, nullptr, 0, {}, false};
  bool interrupted = false;
  bool out_open = true, err_open = err_r.Get() >= 0;
  char buf[65536];
  while (out_open || err_open) {
    if (!interrupted && ctx_.Done()) {
      ::kill(pid, SIGINT);  // the child alone, not its group
      interrupted = true;
    }
    int timeout = -1;
    if (!interrupted && ctx_.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx_.Deadline() - vask::ctx::Context::Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 60'000)));
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_at = -1, err_at = -1;
    if (out_open) { fds[n] = {out_r.Get(), POLLIN, 0}; out_at = static_cast<int>(n++); }
    if (err_open) { fds[n] = {err_r.Get(), POLLIN, 0}; err_at = static_cast<int>(n++); }
    if (!interrupted) fds[n++] = {wake.Get(), POLLIN, 0};
    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int at, Fd& fd, Sink& sink, bool& open) {
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got > 0) {
        sink.Add(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    drain(out_at, out_r, out_sink, out_open);
    drain(err_at, err_r, err_sink, err_open);
  }
  out_sink.Finish();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = Error(Kind::kInternal, fmt::format("wait: {}", std::strerror(errno)));
      return result;
    }
  }
  result.stderr_text = std::move(err_text);
  std::string failure;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) failure = fmt::format("exit status {}", result.exit_code);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    const char* name = sigabbrev_np(result.signal);
    failure = fmt::format("signal: {}", result.signal == SIGINT ? "interrupt" : (name ? name : "unknown"));
  }
  if (interrupted) {
    Error cause = ContextError(ctx_);
    result.error = failure.empty() ? cause : Error(cause.kind(), fmt::format("{}: {}", failure, cause.what()));
  } else if (!failure.empty()) {
    result.error = Error(Kind::kInternal, failure);
  }
  return result;
}

}  // namespace sundrel::storage
