#pragma once

// The migrator's error codes; the start-up migration step tests for them.

#include <string_view>

namespace vask::database::migrator {

// Error codes of the runner (kind conflict for dirty, not found for the rest).
inline constexpr std::string_view kErrNilVersion = "no migration";
inline constexpr std::string_view kErrNoChange = "no change";

}  // namespace vask::database::migrator
