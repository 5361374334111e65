#pragma once

// The drive list's error codes (each is also its message).

#include <string_view>

namespace sundrel::niddrivelist {

inline constexpr std::string_view kErrNoAppliedPolicy = "no applied policy";

}  // namespace sundrel::niddrivelist
