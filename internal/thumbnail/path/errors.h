#pragma once

#include <string_view>

namespace sundrel::thumbnail::path {

// A path in no service folder, or one that climbs with "..".
inline constexpr std::string_view kErrInvalidPath = "invalid path";
// Work of a drive that a system operation cancelled or holds back.
inline constexpr std::string_view kErrBlockedBySystemOperation = "blocked by system operation";

}  // namespace sundrel::thumbnail::path
