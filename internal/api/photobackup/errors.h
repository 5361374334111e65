#pragma once

// The error texts the photo backup routes answer besides the manager's
// (internal/photobackup/errors.h).

#include <string_view>

namespace sundrel::api::photobackup {

inline constexpr std::string_view kErrInvalidDeviceID = "invalid device id";
inline constexpr std::string_view kErrInvalidRequestBody = "invalid request body";
inline constexpr std::string_view kErrInvalidHash = "invalid hash";
inline constexpr std::string_view kErrPersonalDriveNotFound = "personal drive not found";
inline constexpr std::string_view kErrNotSignedIn = "not signed in";

}  // namespace sundrel::api::photobackup
