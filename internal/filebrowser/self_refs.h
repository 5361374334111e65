#pragma once

// What this process itself holds open below a folder, read from /proc/self:
// a drive being released waits until nothing of it is held.
//
//   filebrowser::SelfRefs refs = filebrowser::SelfRefsUnderPath(pool_root + "/");

#include <string>
#include <vector>

namespace sundrel::filebrowser {

struct SelfRefs {
  std::vector<std::string> fds;   // link targets beginning with the prefix
  std::vector<std::string> maps;  // lines of /proc/self/maps holding it
};

// The descriptors and memory maps of this process whose path begins with
// (maps: holds) `prefix`, read without closing or opening anything under
// it. Throws vask::errors::Error of kind internal when /proc/self cannot be
// read.
SelfRefs SelfRefsUnderPath(const std::string& prefix);

}  // namespace sundrel::filebrowser
