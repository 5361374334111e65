#pragma once

// Test help: what every running process shows as its command line, to
// prove a secret never stands on one.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace sundrel::rsyncclient::testing {

// Every /proc/<pid>/cmdline, joined with line feeds.
inline std::string AllCommandLines() {
  std::string all;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return all;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end between the listing and the read (the read then
    // fails with "no such process"): what was read so far counts.
    int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    all += "\n";
  }
  ::closedir(d);
  return all;
}

}  // namespace sundrel::rsyncclient::testing
