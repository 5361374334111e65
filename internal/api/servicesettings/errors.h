#pragma once

// The service settings routes' error codes.

#include <string_view>

namespace sundrel::api::servicesettings {

// The NFS settings refuse an encrypted or encrypting drive with this code.
inline constexpr std::string_view kErrCodeDriveEncrypted = "E_DRIVE_ENCRYPTED";

}  // namespace sundrel::api::servicesettings
