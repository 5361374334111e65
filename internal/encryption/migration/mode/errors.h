#pragma once

// The error codes and sentinel texts of this folder's errors.

#include <string_view>

namespace sundrel::encryption::migration::mode {

inline constexpr std::string_view kErrListNotSet = "migration list not set yet";
inline constexpr std::string_view kErrNotInit = "not init yet";
inline constexpr std::string_view kErrInvalidEntity = "invalid entity";
inline constexpr std::string_view kErrInvalidDrive = "invalid drive";
inline constexpr std::string_view kErrNotStarted = "operation center not started";
inline constexpr std::string_view kErrProhibited = "operation prohibited";
inline constexpr std::string_view kErrDriveBusy = "drive is busy";
inline constexpr std::string_view kErrDriveNotFound = "drive not found";
inline constexpr std::string_view kErrHybridSnapshotToPassphrase = "can't restore hybrid mode snapshot to passphrase drive";

}  // namespace sundrel::encryption::migration::mode
