#pragma once

// Error codes of the Microsoft 365 backup service, tested by callers with
// vask::errors::HasCode through any wrapping.

#include <string_view>

namespace sundrel::protect::m365backup::service {

inline constexpr std::string_view kErrTaskNotFound = "task not found";
// The task's pool is not provisioned, or its task directory is missing.
inline constexpr std::string_view kErrStoragePoolNotReady = "storage pool not ready";
inline constexpr std::string_view kErrInvalidUserID = "invalid user id";
// The cause CancelBackup records; the finalised state turns cancelled.
inline constexpr std::string_view kErrBackupCancelled = "backup cancelled";
inline constexpr std::string_view kErrInvalidErrorListPath = "invalid errorListPath";
// The user's last backup left no error list (or its file is gone).
inline constexpr std::string_view kErrNoErrorList = "no error list";

// Encryption.
inline constexpr std::string_view kErrMigrationReversed = "migration reversed";
// The task was closed (unmounted, deleted, service stopped) while its
// migration ran; the persisted state stays "inProgress" and is resumed.
inline constexpr std::string_view kErrMigrationInterrupted = "migration interrupted";
inline constexpr std::string_view kErrMigrationCancelled = "migration cancelled";
inline constexpr std::string_view kErrDecryptionWaitAborted = "decryption wait aborted: encryption re-enabled";
inline constexpr std::string_view kErrRepositoryNotInitialized = "repository not initialized";
inline constexpr std::string_view kErrNoStorageEncryptionManager = "storage encryption manager not available";

// Cloud import: the request error of an import (empty ids, not a UUID).
inline constexpr std::string_view kErrInvalidCloudTaskID = "invalid cloudTaskId";

}  // namespace sundrel::protect::m365backup::service
