/*
 * Keeps the fixed sets of pool statuses and RAID levels and one process-wide time limit for tool
 * runs. OperationTimeoutFrom only computes a limit from a section; it takes effect for
 * OperationTimeout once SetOperationTimeout stores it. The value is atomic, so threads need no
 * lock.
 */
#include "internal/storage/service.h"

#include <atomic>

#include "vask/config/section.h"

namespace sundrel::storage {
namespace {
std::atomic<std::int64_t> operation_timeout_ns{kDefaultOperationTimeout.count()};
}  // namespace

const ValueSet& ScrubBlockingPoolStatuses() {
  // Built on the first call, which C++ makes thread-safe, and alive until the program exits, so
  // callers may keep the reference.
  static const ValueSet set{std::string(kPoolStatusRepairing), std::string(kPoolStatusReplacing),
                            std::string(kPoolStatusSyncing),   std::string(kPoolStatusExpanding),
                            std::string(kPoolStatusScrubbing), std::string(kPoolStatusScrubbingPaused)};
  return set;
}

const ValueSet& ScrubbableRaidLevels() {
  static const ValueSet set{std::string(kRaidLevel5), std::string(kRaidLevel6)};
  return set;
}

std::chrono::nanoseconds OperationTimeoutFrom(const vask::config::Section& storage_section) {
  const auto d = storage_section.Duration("operationTimeout", std::chrono::nanoseconds::zero());
  return d == std::chrono::nanoseconds::zero() ? kDefaultOperationTimeout : d;
}

void SetOperationTimeout(std::chrono::nanoseconds timeout) {
  operation_timeout_ns.store(timeout == std::chrono::nanoseconds::zero() ? kDefaultOperationTimeout.count()
                                                                         : timeout.count());
}

std::chrono::nanoseconds OperationTimeout() { return std::chrono::nanoseconds(operation_timeout_ns.load()); }

}  // namespace sundrel::storage
