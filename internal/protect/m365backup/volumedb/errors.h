#pragma once

// Error codes of the pools' copies, tested with vask::errors::HasCode
// through any wrapping.

#include <string_view>

namespace sundrel::protect::m365backup::volumedb {

// A volume database refused within the lock time after CloseByPathAndLock
// (kind unavailable).
inline constexpr std::string_view kErrVolumeLocked = "volume is locked";

}  // namespace sundrel::protect::m365backup::volumedb
