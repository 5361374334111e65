#pragma once

// The error texts and codes of the migrator's errors.

#include <string_view>

namespace sundrel::encryption::migration {

// A second run while one is in progress (code "E_MIGRATING_ALREADY").
inline constexpr std::string_view kErrMigratingAlready = "system is already being used for migration";
inline constexpr std::string_view kErrChecksumNotMatch = "checksum not match";

// The codes a migration error is reported with (ToErrorCode).
inline constexpr std::string_view kCodeInsufficientCapacity = "E_INSUFFICIENT_CONSOLE_CAPACITY";
inline constexpr std::string_view kCodeMigratingAlready = "E_MIGRATING_ALREADY";
inline constexpr std::string_view kCodeDriveSnapshotInProgress = "E_DRIVE_SNAPSHOT_IN_PROGRESS";
inline constexpr std::string_view kCodeUnknown = "E_UNKNOWN";

}  // namespace sundrel::encryption::migration
