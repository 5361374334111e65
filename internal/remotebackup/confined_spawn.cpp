#include "internal/remotebackup/confined_spawn.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

extern char** environ;

namespace sundrel::remotebackup {

namespace {

// The child's steps, in order; the failing one's index and errno come back
// over a pipe that exec closes.
constexpr const char* kSteps[] = {"set process group", "open /dev/null", "redirect output", "unshare mount namespace",
                                  "make mounts private", "open writable folder", "clone writable folder",
                                  "make mounts read-only", "mount writable folder", "exec", "offer descriptor 3",
                                  "set parent death signal"};
constexpr int kExecStep = 9;
// The most writable folders one child takes (fixed: the child allocates
// nothing).
constexpr std::size_t kMaxWritable = 8;

struct ChildFailure {
  int step = 0;
  int err = 0;
};

[[noreturn]] void Fail(int fd, int step) {
  const ChildFailure f{step, errno};
  [[maybe_unused]] auto n = ::write(fd, &f, sizeof f);
  ::_exit(127);
}

// The program as execve needs it: a name without "/" is looked up on PATH.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

void ClosePair(int p[2]) {
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
}

}  // namespace

namespace {

// The child of both forms: confined to `writable` unless `confine` is off.
ConfinedSpawn SpawnChild(const std::vector<std::string>& argv, const osext::SpawnExtras& extras,
                         const std::vector<std::string>& writable, bool confine) {
  ConfinedSpawn res;
  const auto fail = [&res](int err, std::string what) {
    res.start_error = err;
    res.failure = fmt::format("{}: {}", what, std::strerror(err));
    return res;
  };
  if (argv.empty()) return fail(EINVAL, "exec");
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) return fail(ENOENT, "exec " + argv[0]);
  if ((confine && writable.empty()) || writable.size() > kMaxWritable) return fail(EINVAL, "writable folders");
  std::vector<std::string> reals;
  for (const auto& w : writable) {
    char real[PATH_MAX];
    if (::realpath(w.c_str(), real) == nullptr) return fail(errno, "resolve writable folder " + w);
    reals.emplace_back(real);
  }
  const std::size_t count = reals.size();
  int dirs[kMaxWritable];
  int trees[kMaxWritable];

  // Everything the child touches is made before the fork: after it only
  // system calls run.
  std::vector<std::string> args_s = argv;
  std::vector<char*> args;
  for (auto& a : args_s) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> env;
  char** envp = environ;
  if (!extras.inherit_env) {
    env_s = extras.env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    envp = env.data();
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  mount_attr ro{};
  ro.attr_set = MOUNT_ATTR_RDONLY;

  // The caller's descriptor, copied above the low numbers with close-on-exec;
  // the child gives it number 3.
  int fd3 = -1;
  if (extras.fd3 >= 0 && (fd3 = ::fcntl(extras.fd3, F_DUPFD_CLOEXEC, 10)) < 0) return fail(errno, "offer descriptor 3");
  struct CloseFd3 {
    int& fd;
    ~CloseFd3() {
      if (fd >= 0) ::close(fd);
    }
  } close_fd3{fd3};
  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    const int e = errno;
    ClosePair(out);
    ClosePair(err);
    ClosePair(status);
    return fail(e, "pipe");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int st = status[1];
    if (::setpgid(0, 0) != 0) Fail(st, 0);
    // The transfer ends with the thread that started and waits for it: a
    // service killed mid-run leaves no writer in the drive behind it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail(st, 11);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) Fail(st, 1);
    if (::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) Fail(st, 2);
    if (fd3 >= 0) {
      // The status pipe leaves number 3 first (fd3 itself is 10 or more).
      if (st == 3 && (st = ::fcntl(3, F_DUPFD_CLOEXEC, 10)) < 0) Fail(3, 10);
      if (::dup2(fd3, 3) < 0) Fail(st, 10);
    }
    if (!confine) {
      ::execve(program.c_str(), args.data(), envp);
      Fail(st, kExecStep);
    }
    if (::unshare(CLONE_NEWNS) != 0) Fail(st, 3);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail(st, 4);
    // Each bind is cloned while its mount is still writable, kept detached
    // while everything else turns read-only, then put over its folder.
    for (std::size_t i = 0; i < count; ++i) {
      dirs[i] = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, reals[i].c_str(), &how, sizeof how));
      if (dirs[i] < 0) Fail(st, 5);
      trees[i] = ::open_tree(dirs[i], "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
      if (trees[i] < 0) Fail(st, 6);
    }
    if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &ro, sizeof ro) != 0) Fail(st, 7);
    for (std::size_t i = 0; i < count; ++i) {
      if (::move_mount(trees[i], "", dirs[i], "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) Fail(st, 8);
    }
    ::execve(program.c_str(), args.data(), envp);
    Fail(st, kExecStep);
  }
  const int fork_errno = errno;
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(status[0]);
    return fail(fork_errno, "fork");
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
    ::close(err[0]);
    const int step = f.step >= 0 && f.step < static_cast<int>(std::size(kSteps)) ? f.step : 0;
    std::string what = kSteps[step];
    if (step == kExecStep) what += " " + program;
    return fail(f.err != 0 ? f.err : EIO, what);
  }
  res.pid = pid;
  res.out = out[0];
  res.err = err[0];
  return res;
}

}  // namespace

ConfinedSpawn SpawnConfined(const std::vector<std::string>& argv, const osext::SpawnExtras& extras,
                            const std::string& writable) {
  return SpawnChild(argv, extras, std::vector<std::string>{writable}, true);
}

ConfinedSpawn SpawnConfined(const std::vector<std::string>& argv, const osext::SpawnExtras& extras,
                            const std::vector<std::string>& writable) {
  return SpawnChild(argv, extras, writable, true);
}

ConfinedSpawn SpawnTiedToThread(const std::vector<std::string>& argv, const osext::SpawnExtras& extras) {
  return SpawnChild(argv, extras, {}, false);
}

}  // namespace sundrel::remotebackup
