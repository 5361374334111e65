#pragma once

// Files for the transfer tests: written and read whole, and small programs
// that stand in for rclone.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace sundrel::remotebackup::testing {

inline void WriteFile(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An executable shell script at dir/name; its path.
inline std::string StandIn(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  WriteFile(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p.string();
}

}  // namespace sundrel::remotebackup::testing
