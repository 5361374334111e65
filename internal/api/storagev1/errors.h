#pragma once

// The texts the v1 storage routes answer with.

#include <string_view>

namespace vask::errors {
class Error;
}  // namespace vask::errors

namespace sundrel::api::storagev1 {

inline constexpr std::string_view kErrInternal = "internal error";
inline constexpr std::string_view kErrUnimplemented = "unimplemented";
inline constexpr std::string_view kErrProhibited = "prohibited";
inline constexpr std::string_view kErrNotAllowed = "not allowed";
inline constexpr std::string_view kErrPersonalDriveTransferring = "personal drive is transferring";
inline constexpr std::string_view kErrNotFound = "not found";
inline constexpr std::string_view kErrInvalidProperty = "invalid property";
inline constexpr std::string_view kErrEmptyStorageProfileQuota = "empty storage profile quota";
inline constexpr std::string_view kErrInvalidLimit = "invalid limit";
inline constexpr std::string_view kErrUnsupportedPropertiesUpdate = "unsupported properties update";
inline constexpr std::string_view kErrInvalidDriveOperation = "invalid drive operation";
inline constexpr std::string_view kErrSnapshotCoverageUnavailable = "snapshot coverage calculation is unavailable";
inline constexpr std::string_view kErrDriveNotFoundFormat = "drive {} not found";

// The error codes of failed copies and moves.
inline constexpr std::string_view kCodeInvalidPath = "E_INVALID_PATH";
inline constexpr std::string_view kCodeNotFound = "E_NOT_FOUND";
inline constexpr std::string_view kCodeFileNameTooLong = "E_FILE_NAME_TOO_LONG";
inline constexpr std::string_view kCodeInsufficientDiskQuota = "E_INSUFFICIENT_DISK_QUOTA";
inline constexpr std::string_view kCodeUnknown = "E_UNKNOWN";
inline constexpr std::string_view kErrAsyncIDNotUUID = "asyncId not a valid UUID";

// Kind internal with the text kErrInternal: the answer of a failure whose
// details stay in the log.
const vask::errors::Error& InternalErr();

}  // namespace sundrel::api::storagev1
