/*
 * Scans /proc/self/fd for link targets that begin with the prefix, then /proc/self/maps for lines
 * that contain it, and throws if either cannot be opened.
 */
#include "internal/filebrowser/self_refs.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

constexpr std::string_view kFDDir = "/proc/self/fd";
constexpr std::string_view kMaps = "/proc/self/maps";

}  // namespace

SelfRefs SelfRefsUnderPath(const std::string& prefix) {
  SelfRefs out;
  DIR* dir = ::opendir(std::string(kFDDir).c_str());
  if (dir == nullptr) {
    throw Error(Kind::kInternal, fmt::format("open {}: {}", kFDDir, std::strerror(errno)));
  }
  // This descriptor belongs to `dir`; closedir closes it, so it must not be closed separately. It
  // also anchors readlinkat, which takes the bare entry name.
  const int own = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::to_string(own) == name) continue;  // the listing itself
    char buf[4096];
    const ssize_t n = ::readlinkat(own, e->d_name, buf, sizeof buf);
    if (n < 0) continue;  // closed meanwhile
    // readlinkat writes no terminating NUL, so the length has to come from `n`.
    std::string target(buf, static_cast<std::size_t>(n));
    if (target.starts_with(prefix)) out.fds.push_back(std::move(target));
  }
  ::closedir(dir);

  std::ifstream maps{std::string(kMaps)};
  if (!maps) throw Error(Kind::kInternal, fmt::format("open {}: {}", kMaps, std::strerror(errno)));
  std::string line;
  while (std::getline(maps, line)) {
    // A maps line starts with addresses and permissions, so the path can only be searched for, not
    // matched at the start.
    if (!line.empty() && line.find(prefix) != std::string::npos) out.maps.push_back(line);
  }
  if (maps.bad()) throw Error(Kind::kInternal, fmt::format("read {}", kMaps));
  return out;
}

}  // namespace sundrel::filebrowser
