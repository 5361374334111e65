#pragma once

// The look-ups' error codes; handlers and the path helpers test for them.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::access {

// Code (kind not found) of a drive id that has no row; the path-helper map
// builders wrap it once per missing id.
inline constexpr std::string_view kErrDriveNotFound = "drive not found";
vask::errors::Error ErrDriveNotFound();

}  // namespace sundrel::access
