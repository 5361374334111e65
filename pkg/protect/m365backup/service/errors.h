#pragma once

// Error codes of the Microsoft 365 backup service, tested by callers with
// vask::errors::HasCode through any wrapping.

#include <string_view>

namespace sundrel::protect::m365backup::service {

inline constexpr std::string_view kErrTaskNotFound = "task not found";
// The task's pool is not provisioned, or its task directory is missing.
inline constexpr std::string_view kErrStoragePoolNotReady = "storage pool not ready";
inline constexpr std::string_view kErrInvalidUserID = "invalid user id";
inline constexpr std::string_view kErrEncryptionMigrationUnavailable = "encryption migration not available";
// The cause CancelBackup records; the finalised state turns cancelled.
inline constexpr std::string_view kErrBackupCancelled = "backup cancelled";
inline constexpr std::string_view kErrInvalidErrorListPath = "invalid errorListPath";
// The user's last backup left no error list (or its file is gone).
inline constexpr std::string_view kErrNoErrorList = "no error list";

}  // namespace sundrel::protect::m365backup::service
