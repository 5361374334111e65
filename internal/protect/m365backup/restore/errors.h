#pragma once

// Error codes of the restore manager, tested by callers with
// vask::errors::HasCode through any wrapping.

#include <string_view>

namespace sundrel::protect::m365backup::restore {

// The restoration id names no stored restoration.
inline constexpr std::string_view kErrRestorationNotFound = "restoration not found";
// The restoration has ended (succeeded, failed, cancelled or partially
// successful); its text ends in "status=<status text>".
inline constexpr std::string_view kErrRestorationCannotBeCancelled = "restoration cannot be cancelled";
// A source or target user that names no user of the task's tenant.
inline constexpr std::string_view kErrUserNotFound = "user not found";

}  // namespace sundrel::protect::m365backup::restore
