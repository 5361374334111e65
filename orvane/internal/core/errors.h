#pragma once

// The framework core's error codes.

#include <string_view>

#include "vask/errors/codes.h"

namespace orvane::core {

// Code of the error thrown by Require for a section the file lacks.
inline constexpr std::string_view kErrMissingSection = vask::errors::codes::kMissingConfigSection;

}  // namespace orvane::core
