#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/xattr/xattr.h"
#include "pkg/capability/capability.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

extern char** environ;

namespace sundrel::xattr {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

std::string LinuxGet(const std::string& path, const std::string& name) {
  ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) throw Error("get xattr size err", osext::PathError("getxattr", path, errno));
  std::string buf(static_cast<std::size_t>(size), '\0');
  ssize_t n = size == 0 ? 0 : ::getxattr(path.c_str(), name.c_str(), buf.data(), buf.size());
  if (n < 0) throw Error("get xattr err", osext::PathError("getxattr", path, errno));
  buf.resize(static_cast<std::size_t>(std::min(n, size)));
  return buf;
}

std::string Hex(const std::string& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (unsigned char c : value) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs the tool with an argument vector (no shell). The value goes hex-coded
// so that the tool stores its bytes exactly, whatever they look like, and
// "--" ends the options before the path.
void RunSetfattr(const std::string& path, const std::string& name, const std::string& value, bool bypass_quota) {
  std::vector<std::string> args = {kSetfattrTool, "-n", name, "-v", value.empty() ? std::string("\"\"") : Hex(value),
                                   "--", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw Error(Kind::kInternal, fmt::format("start {} err: {}", kSetfattrTool, std::strerror(errno)));
  if (pid == 0) {
    if (bypass_quota) {
      const int caps[] = {capability::kCapSysResource};
      capability::RaiseAmbientInChild(caps, 1);
    }
    ::execve(kSetfattrTool, argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error(Kind::kInternal, fmt::format("wait {} err: {}", kSetfattrTool, std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    throw Error(Kind::kInternal, fmt::format("exec: \"{}\": cannot run", kSetfattrTool));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Error(Kind::kInternal, WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                   : fmt::format("signal: {}", WTERMSIG(status)));
  }
}

void LinuxSet(const std::string& path, const std::string& name, const std::string& value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) return;
  int err = errno;
  std::string text = vask::strings::ToLowerAscii(std::strerror(err));
  RunSetfattr(path, name, value, text.find("disk quota exceeded") != std::string::npos);
}

void LinuxRemove(const std::string& path, const std::string& name) {
  if (::removexattr(path.c_str(), name.c_str()) != 0) throw osext::PathError("removexattr", path, errno);
}

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

Operations& Current() {
  static Operations ops = LinuxOperations();
  return ops;
}

Operations Snapshot() {
  std::lock_guard lock(Mu());
  return Current();
}

}  // namespace

Operations LinuxOperations() { return {LinuxGet, LinuxSet, LinuxRemove}; }

Operations SetOperations(Operations ops) {
  std::lock_guard lock(Mu());
  Operations previous = Current();
  Current() = std::move(ops);
  return previous;
}

std::string Get(const std::string& path, const std::string& name) { return Snapshot().get(path, name); }
void Set(const std::string& path, const std::string& name, const std::string& value) { Snapshot().set(path, name, value); }
void Remove(const std::string& path, const std::string& name) { Snapshot().remove(path, name); }

}  // namespace sundrel::xattr
