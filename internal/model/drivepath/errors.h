#pragma once

// The drive-path error codes; callers test for them with Error::Has.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::model::drivepath {

// Sentinel codes (compare with Error::Has).
inline constexpr std::string_view kErrInvalidPath = "invalid path";
inline constexpr std::string_view kErrMissingUsername = "missing username";
// The drive a path names does not exist (a shared drive name without a
// drive, a user without a personal drive); kind not found.
inline constexpr std::string_view kErrDriveNotFound = "drive not found";

vask::errors::Error ErrInvalidPath();
vask::errors::Error ErrMissingUsername();

}  // namespace sundrel::model::drivepath
