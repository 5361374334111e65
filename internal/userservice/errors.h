#pragma once

// The user service's error codes; the user and personal-drive routes test
// for them.

#include <string_view>

namespace sundrel::userservice {

// Codes of the fixed errors (each is also its message).
inline constexpr std::string_view kErrNoPersonalDrive = "no personal drive";
inline constexpr std::string_view kErrPersonalDriveNotActive = "personal drive is not active";
inline constexpr std::string_view kErrPersonalDriveNotDeactivated = "personal drive is not deactivated";
inline constexpr std::string_view kErrInvalidBatchOperation = "invalid batch operation";
inline constexpr std::string_view kErrStoragePoolNotFound = "storage pool not found";
inline constexpr std::string_view kErrStoragePoolNotReady = "storage pool not ready";
inline constexpr std::string_view kErrUserDeactivated = "user is deactivated";
// Refusals of a personal drive transfer.
inline constexpr std::string_view kErrInsufficientQuota = "insufficient quota";
inline constexpr std::string_view kErrTransferInProgress = "personal drive transfer in progress";

}  // namespace sundrel::userservice
