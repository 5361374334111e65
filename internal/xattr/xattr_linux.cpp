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
#include "pkg/osext/run.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::xattr {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// What the tool prints is a line or two; more is not kept.
constexpr std::size_t kMaxToolOutput = 64 * 1024;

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

// Runs the tool through the runner (no shell, its deadline and output
// bound, the signal state of a fresh process). The value goes hex-coded so
// that the tool stores its bytes exactly, whatever they look like, and "--"
// ends the options before the path.
void RunSetfattr(const std::string& path, const std::string& name, const std::string& value, bool bypass_quota) {
  const std::vector<std::string> argv = {kSetfattrTool, "-n", name, "-v",
                                         value.empty() ? std::string("\"\"") : Hex(value), "--", path};
  osext::RunOptions options;
  options.max_output = kMaxToolOutput;
  options.truncate = true;
  if (bypass_quota) options.ambient_caps = {capability::kCapSysResource};
  const osext::RunResult r = osext::Run(argv, options);
  if (!r.Started()) throw Error(Kind::kInternal, fmt::format("exec: \"{}\": {}", kSetfattrTool, std::strerror(r.start_error)));
  if (!r.Succeeded()) throw Error(Kind::kInternal, r.Failure(argv));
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
