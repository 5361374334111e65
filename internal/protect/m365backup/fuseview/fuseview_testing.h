#pragma once

// Test support of the view's tests: an environment variable set for a
// scope, a file's bytes, the mount table's line of a mount point, an open
// tried by a child running as another user, and a listing tried by a child
// that may find no server answering.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace sundrel::protect::m365backup::fuseview::testing {

// Sets the variable while it lives and puts the old value back.
class EnvScope {
 public:
  EnvScope(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The line of /proc/self/mountinfo of a mount point, empty when it is not
// mounted.
inline std::string MountLine(const std::string& mount_point) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + mount_point + " ") != std::string::npos) return line;
  }
  return "";
}

// The errno of opening `path` for reading in a child running as `uid` (and
// the group of that number); 0 when the open succeeded.
inline int OpenAs(uid_t uid, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(200);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The errno of listing the directory `path` in a child (0 when the listing
// succeeded), or -1 when no answer came within `limit`: then the child is
// killed and the connection of the mount at `mount_point` is cut, which
// releases a request no server thread will answer. The child makes only
// system calls, so this process never waits on a mount it serves itself.
inline int ListErrnoInChild(const std::string& path, const std::string& mount_point,
                            std::chrono::seconds limit = std::chrono::seconds(10)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) ::_exit(errno);
    alignas(8) char buf[4096];
    ::_exit(::syscall(SYS_getdents64, fd, buf, sizeof buf) < 0 ? errno : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::umount2(mount_point.c_str(), MNT_FORCE);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sundrel::protect::m365backup::fuseview::testing
