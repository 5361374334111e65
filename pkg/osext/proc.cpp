#include "pkg/osext/proc.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "vask/errors/error.h"
#include "vask/files/read.h"

namespace sundrel::osext {

std::optional<Proc> ReadProc(pid_t pid) {
  // A process may end between the directory scan and this read (the read
  // then fails with ESRCH): it is simply no longer there.
  std::string stat;
  try {
    stat = vask::files::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  } catch (const vask::errors::Error&) {
    return std::nullopt;
  }
  // The command name may hold spaces and brackets: the fields follow its last ')'.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 1));
  Proc p;
  p.pid = pid;
  char state = 0;
  fields >> state >> p.ppid >> p.pgrp;
  std::string skip;
  for (int i = 0; i < 16 && fields; ++i) fields >> skip;  // session to itrealvalue
  fields >> p.start;
  if (!fields) return std::nullopt;
  p.zombie = state == 'Z' || state == 'X';
  return p;
}

// Every live process beneath `root` (not root itself), whatever session or
// group it moved to, as long as its parent is still beneath root.
std::vector<Proc> Descendants(pid_t root) {
  std::vector<Proc> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* tail = nullptr;
      const long n = std::strtol(e->d_name, &tail, 10);
      if (n <= 0 || *tail != '\0') continue;
      if (auto p = ReadProc(static_cast<pid_t>(n))) all.push_back(*p);
    }
    ::closedir(d);
  }
  std::vector<Proc> found;
  std::vector<pid_t> parents{root};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const Proc& p : all) {
      if (p.ppid != parents[i] || p.pid == root) continue;
      parents.push_back(p.pid);
      if (!p.zombie) found.push_back(p);
    }
  }
  return found;
}

// Whether that very process (same id and start) is still alive.
bool Alive(const Proc& p) {
  auto now = ReadProc(p.pid);
  return now && now->start == p.start && !now->zombie;
}

// Sends `sig` to the processes found beneath the program, and to the groups
// they lead, since the program's own group no longer holds them. The
// caller's group is never signalled.
void SignalDescendants(const std::vector<Proc>& procs, int sig) {
  const pid_t own_group = ::getpgrp();
  for (const Proc& p : procs) {
    if (!Alive(p)) continue;
    if (p.pgrp == p.pid && p.pgrp != own_group) ::kill(-p.pgrp, sig);
    ::kill(p.pid, sig);
  }
}

}  // namespace sundrel::osext
