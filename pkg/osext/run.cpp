#include "pkg/osext/run.h"

#include "pkg/osext/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/capability/capability.h"
#include "vask/errors/error.h"
#include "vask/files/read.h"
#include "vask/strings/strings.h"
#include "vask/threads/io_thread.h"

extern char** environ;

namespace sundrel::osext {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After SIGKILL the pipes close at once unless a process that left the
// group holds them; this long they are still read.
constexpr milliseconds kDrainAfterKill{1000};
// After the program exits by itself, a process it left behind may hold the
// pipes for as long as it lives (a daemon it started, say); its output is
// read this long more and the run ends with the program's own status.
constexpr milliseconds kDrainAfterExit{250};
// Without a process handle to wait on, how often the program's end is looked for.
constexpr milliseconds kExitCheckEvery{50};

// A handle that becomes readable when the process ends, or -1 where the
// kernel has none.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Whether the process has ended; it is left unreaped.
bool Exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid;
}

// The null-terminated array of the texts' pointers that exec takes.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

void ClosePair(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) ::close(p[i]);
    p[i] = -1;
  }
}

// The child's stdout pipe, and its stderr pipe when it is kept separate;
// false with the error in `res` (and nothing left open).
bool OpenPipes(StderrMode stderr_mode, int out[2], int err[2], Spawned& res) {
  const bool separate = stderr_mode == StderrMode::kSeparate;
  if (::pipe2(out, O_CLOEXEC) != 0 || (separate && ::pipe2(err, O_CLOEXEC) != 0)) {
    res.start_error = errno;
    ClosePair(out);
    ClosePair(err);
    return false;
  }
  return true;
}

// The program a run is about: for "sudo" the one it runs.
std::string ToolName(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  if (argv[0] == "sudo" && argv.size() > 1) return argv[1];
  return argv[0];
}

std::string DurationText(milliseconds d) {
  if (d.count() % 60000 == 0) return fmt::format("{}m", d.count() / 60000);
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The attributes of the child: a process group of its own, so that a
// deadline reaches every process it started, and the signal state of a
// fresh process. The service blocks SIGTERM in all its threads, and a
// blocked mask would be inherited across exec.
bool InitAttributes(posix_spawnattr_t& attr) {
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return true;
}

}  // namespace

std::string RunResult::Failure(const std::vector<std::string>& argv, std::size_t max_output) const {
  if (!Started()) return fmt::format("exec {}: {}", argv.empty() ? "" : argv[0], std::strerror(start_error));
  if (still_running) {
    RunResult rest = *this;
    rest.still_running = false;
    const std::string why = rest.Failure(argv, max_output);
    return fmt::format("{} still running after SIGKILL{}", ToolName(argv), why.empty() ? "" : " (" + why + ")");
  }
  if (timed_out) return fmt::format("{} timed out after {}", ToolName(argv), DurationText(timeout));
  if (cancelled) return fmt::format("{} cancelled", ToolName(argv));
  if (too_long) {
    return fmt::format("output of {} longer than {} bytes", ToolName(argv), max_output != 0 ? max_output : this->max_output);
  }
  if (wait_error != 0) return fmt::format("wait: {}", std::strerror(wait_error));
  if (signal != 0) return fmt::format("signal: {}", ::strsignal(signal));
  if (exit_code != 0) return fmt::format("exit status {}", exit_code);
  return "";
}

namespace {

// What a child that fails before exec writes to the service, over a pipe
// that exec closes.
struct ChildFailure {
  SpawnStep step = SpawnStep::kNone;
  int sub = 0;
  int err = 0;
};

[[noreturn]] void FailInChild(int fd, SpawnStep step, int err, int sub = 0) {
  const ChildFailure f{step, sub, err};
  (void)!::write(fd, &f, sizeof f);
  ::_exit(127);
}

}  // namespace

const char* SpawnStepName(SpawnStep step) {
  switch (step) {
    case SpawnStep::kNone: return "";
    case SpawnStep::kPipe: return "pipe";
    case SpawnStep::kFork: return "fork";
    case SpawnStep::kDescriptor3: return "offer descriptor 3";
    case SpawnStep::kProcessGroup: return "set process group";
    case SpawnStep::kOpenNull: return "open /dev/null";
    case SpawnStep::kRedirect: return "redirect output";
    case SpawnStep::kLimits: return "set resource limits";
    case SpawnStep::kCapabilities: return "raise capabilities";
    case SpawnStep::kBeforeExec: return "before exec";
    case SpawnStep::kExec: return "exec";
  }
  return "";
}

// The child sets the group, the signal state and the descriptors as the
// spawn attributes do, then the limits, the ambient capabilities and the
// caller's step, and runs the program. It uses async-signal-safe calls
// only: everything it touches is made before the fork.
ForkSpawned ForkSpawn(const std::vector<std::string>& argv, const ForkOptions& options) {
  vask::threads::AssertMayBlock("tool run");
  ForkSpawned res;
  const auto fail = [&res](SpawnStep step, int err) {
    res.start_error = err;
    res.failed_step = step;
    return res;
  };
  if (argv.empty()) return fail(SpawnStep::kExec, EINVAL);
  const bool search = options.program.empty();
  const char* file = search ? argv[0].c_str() : options.program.c_str();
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> env = Pointers(options.extras.env);
  char** envp = options.extras.inherit_env ? environ : env.data();
  const StderrMode mode = options.stderr_mode;
  const ChildLimits& limits = options.limits;
  const std::vector<int>& caps = options.ambient_caps;

  // A copy above the low numbers with close-on-exec: the dup2 onto 3 then
  // always clears close-on-exec.
  int fd3 = -1;
  if (options.extras.fd3 >= 0 && (fd3 = ::fcntl(options.extras.fd3, F_DUPFD_CLOEXEC, 10)) < 0) {
    return fail(SpawnStep::kDescriptor3, errno);
  }
  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  if (!OpenPipes(mode, out, err, res) || ::pipe2(status, O_CLOEXEC) != 0) {
    const int e = res.start_error != 0 ? res.start_error : errno;
    ClosePair(out);
    ClosePair(err);
    if (fd3 >= 0) ::close(fd3);
    return fail(SpawnStep::kPipe, e);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    int st = status[1];
    if (::setpgid(0, 0) != 0) FailInChild(st, SpawnStep::kProcessGroup, errno);
    sigset_t none;
    sigemptyset(&none);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) FailInChild(st, SpawnStep::kOpenNull, errno);
    const int null_out = mode == StderrMode::kDiscard ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (mode == StderrMode::kDiscard && null_out < 0) FailInChild(st, SpawnStep::kOpenNull, errno);
    const int fd2 = mode == StderrMode::kSeparate ? err[1] : mode == StderrMode::kMerge ? out[1] : null_out;
    if (::dup2(null_in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(fd2, 2) < 0) {
      FailInChild(st, SpawnStep::kRedirect, errno);
    }
    if (fd3 >= 0) {
      // The status pipe leaves number 3 first (fd3 itself is 10 or more).
      if (st == 3 && (st = ::fcntl(3, F_DUPFD_CLOEXEC, 10)) < 0) FailInChild(3, SpawnStep::kDescriptor3, errno);
      if (::dup2(fd3, 3) < 0) FailInChild(st, SpawnStep::kDescriptor3, errno);
    }
    if (limits.memory_limit != 0) {
      const rlimit as{static_cast<rlim_t>(limits.memory_limit), static_cast<rlim_t>(limits.memory_limit)};
      if (::setrlimit(RLIMIT_AS, &as) != 0) FailInChild(st, SpawnStep::kLimits, errno);
    }
    if (limits.cpu_seconds != 0) {
      // The hard limit a little above the soft one: SIGXCPU first, SIGKILL after.
      const rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds) + 2};
      if (::setrlimit(RLIMIT_CPU, &cpu) != 0) FailInChild(st, SpawnStep::kLimits, errno);
    }
    if (!caps.empty()) {
      if (const int e = capability::RaiseAmbientInChild(caps.data(), caps.size()); e != 0) {
        FailInChild(st, SpawnStep::kCapabilities, e);
      }
    }
    if (options.before_exec) {
      int step = 0;
      if (const int e = options.before_exec(step); e != 0) FailInChild(st, SpawnStep::kBeforeExec, e, step);
    }
    if (search) ::execvpe(file, args.data(), envp);
    else ::execve(file, args.data(), envp);
    FailInChild(st, SpawnStep::kExec, errno);
  }
  const int fork_errno = errno;
  ::close(status[1]);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (fd3 >= 0) ::close(fd3);
  if (pid < 0) {
    ::close(status[0]);
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return fail(SpawnStep::kFork, fork_errno);
  }
  ChildFailure f;
  ssize_t n;
  while ((n = ::read(status[0], &f, sizeof f)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof f)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    res.before_exec_step = f.sub;
    return fail(f.step, f.err != 0 ? f.err : EIO);
  }
  res.pid = pid;
  res.out = out[0];
  res.err = err[0];
  return res;
}

Spawned Spawn(const std::vector<std::string>& argv, StderrMode stderr_mode, const std::vector<int>& ambient_caps,
              const ChildLimits& limits) {
  if (ambient_caps.empty() && !limits.Any()) return Spawn(argv, stderr_mode, SpawnExtras{});
  ForkOptions options;
  options.stderr_mode = stderr_mode;
  options.ambient_caps = ambient_caps;
  options.limits = limits;
  return ForkSpawn(argv, options);
}

Spawned Spawn(const std::vector<std::string>& argv, StderrMode stderr_mode, const SpawnExtras& extras) {
  vask::threads::AssertMayBlock("tool run");
  Spawned res;
  if (argv.empty()) {
    res.start_error = EINVAL;
    return res;
  }
  // posix_spawnp searches the service's PATH; a whole environment names its
  // own, which then decides where the program is looked up.
  std::string program = argv[0];
  if (!extras.inherit_env && program.find('/') == std::string::npos) {
    std::string found;
    for (const auto& e : extras.env) {
      if (e.rfind("PATH=", 0) != 0) continue;
      for (const auto& dir : vask::strings::SplitToStrings(e.substr(5), ':')) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
          found = candidate;
          break;
        }
      }
      break;
    }
    if (found.empty()) {
      res.start_error = ENOENT;
      return res;
    }
    program = found;
  }
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (!OpenPipes(stderr_mode, out, err, res)) return res;
  // A copy above 3, so that the dup2 onto 3 always clears close-on-exec.
  int fd3 = -1;
  if (extras.fd3 >= 0 && (fd3 = ::fcntl(extras.fd3, F_DUPFD_CLOEXEC, 10)) < 0) {
    res.start_error = errno;
    ClosePair(out);
    ClosePair(err);
    return res;
  }
  posix_spawnattr_t attr;
  if (!InitAttributes(attr)) {
    res.start_error = ENOMEM;
    ClosePair(out);
    ClosePair(err);
    if (fd3 >= 0) ::close(fd3);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (stderr_mode == StderrMode::kSeparate) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  else if (stderr_mode == StderrMode::kMerge) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(extras.env);
  char** child_env = extras.inherit_env ? environ : envp.data();
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, args.data(), child_env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (fd3 >= 0) ::close(fd3);
  if (rc != 0) {
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    res.start_error = rc;
    return res;
  }
  res.pid = pid;
  res.out = out[0];
  res.err = err[0];
  return res;
}

Spawned SpawnWithInput(const std::vector<std::string>& argv, int in) {
  vask::threads::AssertMayBlock("tool run");
  Spawned res;
  if (argv.empty()) {
    res.start_error = EINVAL;
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = Pointers(argv);
  const int rc = ::posix_spawnp(&res.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    res.pid = -1;
    res.start_error = rc;
  }
  return res;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult res;
  res.max_output = options.max_output != 0 ? options.max_output : kDefaultMaxOutput;
  res.timeout = options.timeout.count() > 0 ? options.timeout : kDefaultRunTimeout;
  const milliseconds grace = options.kill_grace.count() > 0 ? options.kill_grace : kDefaultKillGrace;
  if (argv.empty()) {
    res.start_error = EINVAL;
    return res;
  }
  const bool separate = options.stderr_mode == StderrMode::kSeparate;
  const Clock::time_point start = Clock::now();
  const Spawned child = Spawn(argv, options.stderr_mode, options.ambient_caps,
                              ChildLimits{options.memory_limit, options.cpu_seconds});
  if (child.start_error != 0) {
    res.start_error = child.start_error;
    return res;
  }
  const pid_t pid = child.pid;
  int out[2] = {child.out, -1};
  int err[2] = {child.err, -1};

  // The child is reaped only at the end, so neither its id nor its group's
  // can be taken by another process while it is signalled.
  // The processes found beneath it when it was first signalled: once the
  // program is gone they are no longer reachable through it.
  std::vector<Proc> beneath;
  auto signal_all = [pid, &beneath](int sig) {
    for (const Proc& p : Descendants(pid)) {
      if (std::none_of(beneath.begin(), beneath.end(), [&](const Proc& b) { return b.pid == p.pid && b.start == p.start; })) {
        beneath.push_back(p);
      }
    }
    ::kill(-pid, sig);
    ::kill(pid, sig);  // also when it left its group
    SignalDescendants(beneath, sig);
  };
  enum class Stage { kRunning, kExited, kTerminating, kKilled } stage = Stage::kRunning;
  Clock::time_point next = start + res.timeout;  // when the next stage is due
  auto kill_now = [&] {
    signal_all(SIGKILL);
    stage = Stage::kKilled;
    next = Clock::now() + kDrainAfterKill;
  };

  // The third entry watches for the program's own end: when it exits
  // before its deadline, the run ends then plus a short drain instead of
  // waiting for the pipes to close.
  const int pid_fd = OpenPidFd(pid);
  std::array<pollfd, 3> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {pid_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&res.out, &res.err};
  int open_count = separate ? 2 : 1;
  char buf[65536];
  auto note_exit = [&] {
    if (stage != Stage::kRunning) return;
    stage = Stage::kExited;
    next = std::min(next, Clock::now() + kDrainAfterExit);
  };
  while (open_count > 0) {
    if (stage == Stage::kRunning && fds[2].fd < 0 && Exited(pid)) note_exit();
    const Clock::time_point now = Clock::now();
    if (stage == Stage::kRunning && options.stop.stop_requested()) {
      res.cancelled = true;
      signal_all(SIGTERM);
      stage = Stage::kTerminating;
      next = now + grace;
      continue;
    }
    if (now >= next) {
      if (stage == Stage::kExited) break;  // a process it left holds the pipes
      if (stage == Stage::kRunning) {
        res.timed_out = true;
        signal_all(SIGTERM);
        stage = Stage::kTerminating;
        next = now + grace;
        continue;
      }
      if (stage == Stage::kTerminating) {
        kill_now();
        continue;
      }
      break;  // killed, but a process outside the group keeps the pipes open
    }
    const auto wait = std::clamp<milliseconds::rep>(
        std::chrono::ceil<milliseconds>(next - now).count(), 0,
        stage == Stage::kRunning && (fds[2].fd < 0 || options.stop.stop_possible()) ? kExitCheckEvery.count() : 60000);
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_now();
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ::close(fds[2].fd);
      fds[2].fd = -1;
      note_exit();
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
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
      if (have + len > res.max_output) {
        if (!options.truncate) {
          res.too_long = true;
          kill_now();
          continue;
        }
        len = res.max_output - have;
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
  if (stage == Stage::kKilled && !beneath.empty()) {
    // SIGKILL takes effect at once unless the process may not be signalled;
    // a short wait covers a loaded machine.
    const Clock::time_point until = Clock::now() + kDrainAfterKill;
    for (;;) {
      SignalDescendants(beneath, SIGKILL);
      res.still_running = std::any_of(beneath.begin(), beneath.end(), Alive);
      if (!res.still_running || Clock::now() >= until) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  return res;
}

}  // namespace sundrel::osext
