#pragma once

// The backup manager's error codes; the backup and restore callers test for
// them.

#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace orvane::backup {

// Codes (and texts) of the manager's errors.
inline constexpr std::string_view kErrNoBackupService = "no backup service";
// A service fails with this code when only part of the data was restored.
inline constexpr std::string_view kErrPartialRestore = "partial restore";

inline vask::errors::Error ErrPartialRestore() {
  return vask::errors::Error(vask::errors::Kind::kConflict, std::string(kErrPartialRestore),
                             std::string(kErrPartialRestore));
}

}  // namespace orvane::backup
