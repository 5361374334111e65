#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace sundrel::platform::testing {

// The descriptors of this process open on a file below `dir`, for tests
// that check that nothing is left open after a close.
inline int OpenFilesBelow(const std::string& dir) {
  int n = 0;
  const std::string prefix = std::filesystem::weakly_canonical(dir).string() + "/";
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace sundrel::platform::testing
