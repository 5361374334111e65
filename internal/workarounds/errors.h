#pragma once

// The error codes of the permission walks; the callers that start a walk
// test for them.

#include <string_view>

namespace sundrel::workarounds {

// Code of a walk that ran out of time (kind timeout); the entries changed
// until then stay changed.
inline constexpr std::string_view kErrChmodWalkTimedOut = "chmod walk timed out";

}  // namespace sundrel::workarounds
