#include "platform/zdcd/gocryptfs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {
namespace {

namespace errs = vask::errors;

// gocryptfs's exit status for a password that does not open the folder.
constexpr int kExitPasswordIncorrect = 12;
constexpr auto kMountTimeout = std::chrono::seconds(60);

// The real path of a folder opened beneath the tree: gocryptfs is another
// process and cannot use the daemon's handle.
std::string RealPath(const Fd& fd, const std::string& shown) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd.Get()).c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) throw errs::Newf(errs::Kind::kInternal, "resolve {}: {}", shown, std::strerror(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

struct RunResult {
  int exit_code = -1;
  std::string output;
};

// The program's path, looked up on PATH before the fork: the child of a
// threaded process only execs.
std::string ProgramPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  throw errs::Newf(errs::Kind::kInternal, "{} is not installed", program);
}

// Runs gocryptfs with the password on its standard input, in a session of
// its own, and waits for it; the background file system it leaves behind
// is not waited for. Its output goes to a memory file rather than a pipe:
// the file system keeps writing to what it inherited, and a pipe closed
// under it would end it.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& password) {
  std::string exe = ProgramPath(program);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw errs::Newf(errs::Kind::kInternal, "pipe: {}", std::strerror(errno));
  int out = ::memfd_create("gocryptfs-output", MFD_CLOEXEC);
  if (out < 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    throw errs::Newf(errs::Kind::kInternal, "memfd: {}", std::strerror(err));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {in[0], in[1], out}) ::close(fd);
    throw errs::Newf(errs::Kind::kInternal, "fork: {}", std::strerror(err));
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  ::close(in[0]);
  // The password is one line; the end of the pipe ends it. A program that
  // ended early raises SIGPIPE on this thread only, held and then dropped.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::size_t sent = 0;
  bool broken = false;
  while (sent < password.size()) {
    ssize_t w = ::write(in[1], password.data() + sent, password.size() - sent);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      broken = w < 0 && errno == EPIPE;
      break;
    }
    sent += static_cast<std::size_t>(w);
  }
  ::close(in[1]);
  if (broken && !sigismember(&old_set, SIGPIPE)) {
    timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  RunResult r;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + kMountTimeout;
  while (true) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  char buf[4096];
  for (ssize_t n; r.output.size() < 64 * 1024 &&
                  (n = ::pread(out, buf, sizeof(buf), static_cast<off_t>(r.output.size()))) > 0;) {
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out);
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
  return r;
}

}  // namespace

bool GocryptfsInitialised(const Tree& tree, const std::string& lower_rel) {
  return tree.Exists(JoinRel(lower_rel, "gocryptfs.conf"));
}

void GocryptfsMount(const Tree& tree, const std::string& lower_rel, const std::string& point_rel,
                    const std::string& password, bool read_only, const std::string& program) {
  if (password.empty()) throw errs::Error(errs::Kind::kInvalid, "an encrypted folder needs a password");
  // The password travels as one line.
  if (password.find_first_of("\r\n") != std::string::npos) {
    throw errs::Error(errs::Kind::kInvalid, "a password cannot hold a line break");
  }
  Fd lower_fd = tree.Open(lower_rel, O_PATH | O_DIRECTORY);
  Fd point_fd = tree.Open(point_rel, O_PATH | O_DIRECTORY);
  std::string lower = RealPath(lower_fd, tree.Abs(lower_rel));
  std::string point = RealPath(point_fd, tree.Abs(point_rel));
  if (!GocryptfsInitialised(tree, lower_rel)) {
    if (read_only) throw errs::Newf(errs::Kind::kInvalid, "{} is no encrypted folder", tree.Abs(lower_rel));
    if (!tree.List(lower_rel).empty()) {
      throw errs::Newf(errs::Kind::kInvalid, "{} is neither empty nor an encrypted folder", tree.Abs(lower_rel));
    }
    RunResult init = Run(program, {"-init", "-q", "-nosyslog", "--", lower}, password);
    if (init.exit_code != 0) {
      throw errs::Newf(errs::Kind::kInternal, "initialise {}: {} (exit {})", tree.Abs(lower_rel), init.output,
                       init.exit_code);
    }
  }
  std::vector<std::string> args = {"-q", "-nosyslog", "-allow_other", "-nonempty"};
  if (read_only) args.push_back("-ro");
  args.insert(args.end(), {"--", lower, point});
  RunResult r = Run(program, args, password);
  if (r.exit_code == kExitPasswordIncorrect) throw errs::Error(errs::Kind::kForbidden, "wrong passphrase");
  if (r.exit_code != 0) {
    throw errs::Newf(errs::Kind::kInternal, "mount {} on {}: {} (exit {})", tree.Abs(lower_rel), tree.Abs(point_rel),
                     r.output, r.exit_code);
  }
}

namespace {

// A mount table field with its octal escapes ("\\040" for a blank) undone.
std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int v = 0;
      bool ok = true;
      for (std::size_t j = 1; j <= 3; ++j) {
        char c = field[i + j];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

int DetachGocryptfsMountsBelow(const std::string& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end() || *(dash + 1) != "fuse.gocryptfs") continue;
    std::string point = Unescape(f[4]);
    if (point == root || point.starts_with(root.ends_with('/') ? root : root + "/")) points.push_back(point);
  }
  // Inner mounts first.
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  int n = 0;
  for (const auto& p : points) {
    if (::umount2(p.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) ++n;
  }
  return n;
}

bool FolderReadOnly(const Tree& tree, const std::string& rel) {
  Fd fd = tree.Open(rel, O_PATH | O_DIRECTORY);
  // An unnamed file that goes with its handle: refused with EROFS on a
  // read-only mount and in a read-only snapshot alike.
  int probe = ::openat(fd.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  if (errno == EROFS) return true;
  struct statvfs vfs {};
  return ::fstatvfs(fd.Get(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

}  // namespace sundrel::platform::zdcd
