#pragma once

// Error codes of the restore manager, tested by callers with
// vask::errors::HasCode through any wrapping.

#include <string_view>

namespace sundrel::protect::m365backup::restore {

// The restoration id names no stored restoration.
inline constexpr std::string_view kErrRestorationNotFound = "restoration not found";

}  // namespace sundrel::protect::m365backup::restore
