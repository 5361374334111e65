#pragma once

// One mismatch found after a console restore, as the stores keep it and the
// routes list it; mismatch_store.h holds the store itself.

#include <string>
#include <string_view>

namespace sundrel::consolebackup {

inline constexpr std::string_view kMismatchRetentionLimitExceeded = "retention_limit_exceeded";

template <class Details>
struct MismatchEntry {
  std::string id;
  std::string pool_id;
  std::string reason;
  Details details;
};

}  // namespace sundrel::consolebackup
