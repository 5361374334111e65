#pragma once

// The firmware feature checker's error codes.

#include <string_view>

namespace sundrel::firmware {

// Code of the error for a feature this checker does not know.
inline constexpr char kErrUnknownFeature[] = "unknown feature";

}  // namespace sundrel::firmware
