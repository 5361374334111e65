#pragma once

// The drive encryption engine's error codes.

#include <string_view>

namespace sundrel::encryption::system {

// The code of MountDir's failure when the drive's cache folder is a mount
// point already (kind conflict).
inline constexpr std::string_view kErrCacheMountedAlready = "cache folder mounted already";

}  // namespace sundrel::encryption::system
