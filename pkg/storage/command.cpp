/*
 * Runs a program through posix_spawnp, reads its output through pipes and turns its exit status
 * into a CommandResult. Output, CombinedOutput and Lines differ only in the arguments they pass to
 * Run, which does the whole job in the calling thread: spawn, poll loop, reap. A Sink for each
 * stream bounds what is kept or cuts it into lines. When the context ends, the child gets a
 * SIGINT, and Run goes on reading until the pipes end and then reaps the child before it returns.
 */
#include "pkg/storage/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stop_token>

#include <fmt/format.h>

extern char** environ;

namespace sundrel::storage {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Owns one descriptor, -1 for none, so that each early return in Run closes what was opened.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(int fd) {
    Close();
    fd_ = fd;
    return *this;
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Why the context ended, as its error.
Error ContextError(const vask::ctx::Context& ctx) {
  // A stop request wins when the deadline has passed too.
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
      // Bytes past the shared budget are dropped without an error; they have been read off the
      // pipe all the same, so the child does not stall on a full one.
      std::size_t take = std::min(n, *budget);
      text->append(data, take);
      *budget -= take;
      return;
    }
    if (lines_ended) return;
    // A line may span reads: the chunks `ab\ncd` and `e\n` give the lines `ab` and `cde`, with
    // `cd` waiting in `pending` in between.
    pending.append(data, n);
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // One line over the limit ends the delivery of lines for good; later data is read and
      // discarded.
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
    // A last line without a newline is still handed out.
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

  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return start_error(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  Fd err_r, err_w;
  if (mode != Mode::kCombined) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return start_error(errno);
    err_r = err_pipe[0];
    err_w = err_pipe[1];
  }
  // Declared before the stop callback and so destroyed after it. The callback's destructor waits
  // for a write in progress on another thread, which therefore does not meet a closed descriptor.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return start_error(errno);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the blocked mask would pass through exec, so the child starts with these
  // at their default and nothing blocked.
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  // Group 0 gives the child a new process group of its own, so terminal signals sent to this
  // process's group do not reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, mode == Mode::kCombined ? out_w.get() : err_w.get(), 2);

  std::vector<std::string> argv = Argv();
  std::vector<char*> cargv;
  // These pointers lead into the strings of `argv`, which must stay unchanged until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return start_error(rc);
  result.started = true;
  // With the parent's write ends still open, the reads below would never see end of file.
  out_w.Close();
  err_w.Close();

  // The context's stop wakes the poll below; its deadline is the poll's
  // time-out.
  std::stop_callback on_stop(ctx_.StopToken(), [fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  std::size_t budget = kMaxCommandOutput;
  std::string err_text;
  Sink out_sink{&result.output, &budget, mode == Mode::kLines ? on_line : nullptr, max_line, {}, false};
  Sink err_sink{&err_text, &budget, nullptr, 0, {}, false};
  bool interrupted = false;
  bool out_open = true, err_open = err_r.get() >= 0;
  char buf[65536];
  while (out_open || err_open) {
    if (!interrupted && ctx_.Done()) {
      ::kill(pid, SIGINT);  // the child alone, not its group
      interrupted = true;
    }
    int timeout = -1;
    if (!interrupted && ctx_.Deadline()) {
      // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. The cap
      // of 60 s merely brings another round, and a deadline already passed gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx_.Deadline() - vask::ctx::Context::Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 60'000)));
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_at = -1, err_at = -1;
    if (out_open) { fds[n] = {out_r.get(), POLLIN, 0}; out_at = static_cast<int>(n++); }
    if (err_open) { fds[n] = {err_r.get(), POLLIN, 0}; err_at = static_cast<int>(n++); }
    // Nothing reads the eventfd, so it stays readable once written; left in the set after the
    // interrupt, it would make each poll return at once.
    if (!interrupted) fds[n++] = {wake.get(), POLLIN, 0};
    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int at, Fd& fd, Sink& sink, bool& open) {
      // Any event counts, also a hang-up without data: the read then returns 0 and the stream is
      // marked closed.
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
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
    // A child that dies of the SIGINT gives `signal: interrupt` followed by the context's error;
    // one that still exits with 0 gives the context's error alone.
    result.error = failure.empty() ? cause : Error(cause.kind(), fmt::format("{}: {}", failure, cause.what()));
  } else if (!failure.empty()) {
    result.error = Error(Kind::kInternal, failure);
  }
  return result;
}

}  // namespace sundrel::storage
