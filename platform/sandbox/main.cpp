// sundrel-sandbox: runs a command, or keeps a shell-less sandbox alive, inside
// new mount and network namespaces with the console's fixed paths bound onto
// sandbox folders and the stand-in tools first in PATH.
//
//   sundrel-sandbox run [--root DIR] [--keep] [--pg] -- COMMAND [ARGS...]
//   sundrel-sandbox up  [--root DIR] [--pg]
//
// `run` starts COMMAND as the first process of a process namespace of its
// own, with its own /proc: every process COMMAND starts, and every daemon
// those start in turn, ends at the latest when COMMAND ends, and the runner
// returns only once all of them have ended. Outside processes reach the
// command by the pid in SUNDREL_SANDBOX_JOIN_PID (nsenter -t PID -m -n -p).
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/sandbox/sandbox.h"

namespace sb = sundrel::platform::sandbox;

namespace {

int Usage() {
  std::cerr << "usage: sundrel-sandbox run [--root DIR] [--keep] [--pg] -- COMMAND [ARGS...]\n"
               "       sundrel-sandbox up  [--root DIR] [--pg]\n";
  return 2;
}

// The exit status of the process `pid` once it has ended, as a shell gives it.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

[[noreturn]] void Exec(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::fprintf(stderr, "sundrel-sandbox: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

int RunAndWait(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("sundrel-sandbox: fork");
    return 1;
  }
  if (pid == 0) Exec(args);
  return WaitFor(pid);
}

// Runs the command as the first process of a new process namespace and
// waits for it. When that process ends, the kernel ends every other process
// of the namespace, and the wait returns only after they are gone.
// The runner itself stays outside, so that its own later children (the
// database's stop) are ordinary ones.
int RunAsFirstProcess(const std::vector<std::string>& args) {
  // A fork whose child alone enters the new namespace.
  const long pid = ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
  if (pid < 0) {
    std::perror("sundrel-sandbox: new process namespace");
    return 1;
  }
  if (pid == 0) {
    // /proc still shows the machine's processes here: "self" is the pid by
    // which they see this one.
    char self[32] = {};
    if (::readlink("/proc/self", self, sizeof self - 1) <= 0) {
      std::perror("sundrel-sandbox: read /proc/self");
      _exit(126);
    }
    // Its own /proc, in a mount namespace of its own, so that every pid a
    // process of the run reads (getpid, a pid file) names the same process
    // in /proc; the runner's view keeps the machine's.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      std::perror("sundrel-sandbox: mount the run's /proc");
      _exit(126);
    }
    ::setenv("SUNDREL_SANDBOX_JOIN_PID", self, 1);
    Exec(args);
  }
  return WaitFor(static_cast<pid_t>(pid));
}

// Starts a throwaway PostgreSQL inside the sandbox's own network namespace and
// exports its settings; returns false when it cannot.
// The cluster lives in a folder of its own below the temporary folder: the
// server runs as the postgres user, who cannot enter the sandbox folder.
std::string g_pgdir;

bool StartPostgres() {
  std::string tmpl = "/tmp/sundrel-sandbox-pg.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  g_pgdir = tmpl;
  std::string pgdir = g_pgdir;
  std::string cmd = std::string(SUNDREL_SOURCE_DIR) + "/scripts/pg.sh";
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/bin/bash", "bash", cmd.c_str(), "start", pgdir.c_str(), nullptr);
    _exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  // Lines of the form "export NAME=VALUE".
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    const std::string prefix = "export ";
    if (line.rfind(prefix, 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    ::setenv(line.substr(prefix.size(), eq - prefix.size()).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  return true;
}

void StopPostgres() {
  if (g_pgdir.empty()) return;
  std::string cmd = std::string(SUNDREL_SOURCE_DIR) + "/scripts/pg.sh";
  RunAndWait({"/bin/bash", cmd, "stop", g_pgdir});
}

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  std::string root;
  bool keep = false;
  bool pg = false;
  std::vector<std::string> command;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--pg") {
      pg = true;
    } else if (a == "--") {
      for (++i; i < argc; ++i) command.emplace_back(argv[i]);
    } else {
      return Usage();
    }
  }
  if ((mode == "run" && command.empty()) || (mode != "run" && mode != "up")) return Usage();

  if (std::string why = sb::Unavailable(); !why.empty()) {
    std::cerr << "sundrel-sandbox: " << why << "\n";
    return 77;
  }
  sb::Layout layout;
  try {
    layout = sb::Prepare(root, PLATFORM_TOOL_PATH);
    sb::Enter(layout);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  // A database of the host is reached through its socket folder, since the
  // sandbox has a loopback of its own.
  if (const char* sock = std::getenv("SUNDREL_TEST_PG_SOCKET_DIR"); sock && !pg) {
    ::setenv("SUNDREL_TEST_PG_HOST", sock, 1);
  }
  if (pg && !StartPostgres()) {
    std::cerr << "sundrel-sandbox: cannot start PostgreSQL\n";
    if (!keep) sb::Remove(layout.root);
    return 1;
  }

  int rc = 0;
  if (mode == "run") {
    rc = RunAsFirstProcess(command);
  } else {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::cout << "sandbox " << layout.root << " is up (pid " << ::getpid() << ").\n"
              << "Join it with:  nsenter -t " << ::getpid() << " -m -n env SUNDREL_SANDBOX=" << layout.root
              << " PATH=" << layout.tool_dir << ":$PATH bash\n"
              << "Stop it with Ctrl-C.\n"
              << std::flush;
    while (!g_stop) ::pause();
    keep = keep || !root.empty();
  }
  if (pg) StopPostgres();
  if (!keep) sb::Remove(layout.root);
  return rc;
}
