#pragma once

// The drive-path error codes; callers test for them with Error::Has.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::drivepath {

// Sentinel codes (compare with Error::Has).
inline constexpr std::string_view kErrInvalidPath = "invalid path";
inline constexpr std::string_view kErrMissingUsername = "missing username";

vask::errors::Error ErrInvalidPath();
vask::errors::Error ErrMissingUsername();

}  // namespace sundrel::drivepath
