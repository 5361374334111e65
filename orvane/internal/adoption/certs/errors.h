#pragma once

// The adoption certificates' error codes.

#include <string_view>

namespace orvane::adoption::certs {

// Codes (and texts) of a missing CA file.
inline constexpr std::string_view kErrParentCertNotFound = "parent cert not found";
inline constexpr std::string_view kErrParentKeyNotFound = "parent key not found";

}  // namespace orvane::adoption::certs
