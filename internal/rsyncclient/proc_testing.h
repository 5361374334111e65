#pragma once

// Test help: what every running process shows as its command line, to
// prove a secret never stands on one.

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>

namespace sundrel::rsyncclient::testing {

// Every /proc/<pid>/cmdline, joined with line feeds.
inline std::string AllCommandLines() {
  std::string all;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return all;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    all += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
  }
  ::closedir(d);
  return all;
}

}  // namespace sundrel::rsyncclient::testing
