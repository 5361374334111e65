#pragma once

// The processes /proc shows, and the ones beneath a process whatever group
// or session they moved to.

#include <sys/types.h>

#include <optional>
#include <vector>

namespace sundrel::osext {

// A process as /proc shows it; the start time tells it from a later one
// given the same id.
struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  unsigned long long start = 0;
  bool zombie = false;
};

// None when the process is no longer there.
std::optional<Proc> ReadProc(pid_t pid);

// Every live process beneath `root` (not root itself), whatever session or
// group it moved to, as long as its parent is still beneath root.
std::vector<Proc> Descendants(pid_t root);

// Whether that very process (same id and start) is still alive.
bool Alive(const Proc& p);

// Sends `sig` to the processes of `procs` still alive, and to the groups
// they lead. The caller's group is never signalled.
void SignalDescendants(const std::vector<Proc>& procs, int sig);

}  // namespace sundrel::osext
