#pragma once

// The archive packer's error codes.

#include <string_view>

namespace vask::archive {

// Error code (vask::errors::Error::code) of a target name that does not fit
// the compression.
inline constexpr std::string_view kErrIncorrectExtension = "incorrect filename extension";

}  // namespace vask::archive
