/*
 * Counts the affinity mask and, if that call fails, uses hardware_concurrency, which may return 0
 * and is therefore raised to 1.
 */
#include "vask/threads/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vask::threads {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace vask::threads
