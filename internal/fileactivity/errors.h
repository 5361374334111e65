#pragma once

// The listing tokens' error codes; the v2 file activity route tests for
// them.

#include <string_view>

namespace sundrel::fileactivity {

inline constexpr std::string_view kErrInvalidNextTokenEncoding = "invalid next token encoding";
inline constexpr std::string_view kErrInvalidNextToken = "invalid next token";

}  // namespace sundrel::fileactivity
