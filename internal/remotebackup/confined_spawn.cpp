#include "internal/remotebackup/confined_spawn.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>


namespace sundrel::remotebackup {

namespace {

// The steps of the confinement in the child, numbered for the report of
// the one that fails.
enum ConfineStep : int {
  kSetParentDeath,
  kUnshare,
  kMakePrivate,
  kOpenWritable,
  kCloneWritable,
  kMakeReadOnly,
  kMountWritable,
};
constexpr const char* kConfineSteps[] = {"set parent death signal", "unshare mount namespace", "make mounts private",
                                         "open writable folder",    "clone writable folder",   "make mounts read-only",
                                         "mount writable folder"};
// The most writable folders one child takes (fixed: the child allocates
// nothing).
constexpr std::size_t kMaxWritable = 8;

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

// The step of a failed start as the caller reads it.
std::string FailedStep(const osext::ForkSpawned& sp, const std::string& program) {
  switch (sp.failed_step) {
    case osext::SpawnStep::kBeforeExec:
      return sp.before_exec_step >= 0 && sp.before_exec_step < static_cast<int>(std::size(kConfineSteps))
                 ? kConfineSteps[sp.before_exec_step]
                 : kConfineSteps[0];
    case osext::SpawnStep::kExec: return "exec " + program;
    default: return osext::SpawnStepName(sp.failed_step);
  }
}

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
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  mount_attr ro{};
  ro.attr_set = MOUNT_ATTR_RDONLY;
  const pid_t parent = ::getpid();

  osext::ForkOptions options;
  options.stderr_mode = osext::StderrMode::kSeparate;
  options.extras = extras;
  options.program = program;
  // In the child, after its group, signals and descriptors are set: system
  // calls only.
  options.before_exec = [&](int& step) -> int {
    const auto failed = [&step](ConfineStep s) {
      step = s;
      return errno;
    };
    // The transfer ends with the thread that started and waits for it: a
    // service killed mid-run leaves no writer in the drive behind it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return failed(kSetParentDeath);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    if (!confine) return 0;
    if (::unshare(CLONE_NEWNS) != 0) return failed(kUnshare);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed(kMakePrivate);
    // Each bind is cloned while its mount is still writable, kept detached
    // while everything else turns read-only, then put over its folder.
    for (std::size_t i = 0; i < count; ++i) {
      dirs[i] = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, reals[i].c_str(), &how, sizeof how));
      if (dirs[i] < 0) return failed(kOpenWritable);
      trees[i] = ::open_tree(dirs[i], "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
      if (trees[i] < 0) return failed(kCloneWritable);
    }
    if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &ro, sizeof ro) != 0) return failed(kMakeReadOnly);
    for (std::size_t i = 0; i < count; ++i) {
      if (::move_mount(trees[i], "", dirs[i], "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        return failed(kMountWritable);
      }
    }
    return 0;
  };
  const osext::ForkSpawned sp = osext::ForkSpawn(argv, options);
  if (sp.start_error != 0) return fail(sp.start_error, FailedStep(sp, program));
  res.pid = sp.pid;
  res.out = sp.out;
  res.err = sp.err;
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
