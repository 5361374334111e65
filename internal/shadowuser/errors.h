#pragma once

// The shadow-account manager's error codes.

#include <string_view>

namespace sundrel::shadowuser {

// A user without id, name or applied profile asked for its credential.
inline constexpr std::string_view kErrInvalidUser = "invalid user";

}  // namespace sundrel::shadowuser
