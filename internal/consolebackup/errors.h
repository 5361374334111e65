#pragma once

// The console backup's error codes, answered by the restore-result check.

#include <string_view>

namespace sundrel::consolebackup {

// Code (and text) of the answer when no restore was ever recorded.
inline constexpr std::string_view kErrNoRestoreRecord = "no restore record";

}  // namespace sundrel::consolebackup
