#pragma once

// The text checkers' error codes: a blacklist without a path, a kind with
// no checker.

#include <string_view>

namespace sundrel::strchecker {

// Error codes (vask::errors::Error::code).
inline constexpr std::string_view kErrMissingBlackListPath = "missing blackListPath";
inline constexpr std::string_view kErrCheckerNotSupported = "checker not supported";

}  // namespace sundrel::strchecker
