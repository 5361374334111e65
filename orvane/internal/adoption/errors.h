#pragma once

// The adoption tokens' error codes.

#include <string_view>

namespace orvane::internal::adoption {

inline constexpr std::string_view kErrTokenFormatInvalid = "token format is invalid";
inline constexpr std::string_view kErrTokenNotFound = "token not found in cache";

}  // namespace orvane::internal::adoption
