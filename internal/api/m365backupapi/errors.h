#pragma once

// Error codes of the Microsoft 365 backup answers.

#include <string_view>

namespace sundrel::api::m365backupapi {

// The code of the locked-pool answer (403).
inline constexpr std::string_view kCodeStoragePoolLocked = "ErrStoragePoolLocked";

}  // namespace sundrel::api::m365backupapi
