#pragma once

// The cloud storage backup's own error values and the reason codes its
// client notifications carry.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::remotebackup::ncsbackup {

// Reason codes.
inline constexpr std::string_view kReasonDriveLocked = "E_DRIVE_LOCKED";
inline constexpr std::string_view kReasonDriveIsolated = "E_DRIVE_ISOLATED";
inline constexpr std::string_view kReasonStorageFull = "E_STORAGE_FULL";
inline constexpr std::string_view kReasonQuotaExceeded = "E_NCS_QUOTA_EXCEEDED";
inline constexpr std::string_view kReasonNoSubscription = "E_NCS_NO_SUBSCRIPTION";
inline constexpr std::string_view kReasonSubscriptionExpired = "E_NCS_SUBSCRIPTION_EXPIRED";
inline constexpr std::string_view kReasonSuspended = "E_NCS_SUSPENDED";
inline constexpr std::string_view kReasonSnapshotDropped = "E_SNAPSHOT_DROPPED";
inline constexpr std::string_view kReasonDriveNotFound = "E_DRIVE_NOT_FOUND";
inline constexpr std::string_view kReasonCloudUnreachable = "E_CLOUD_UNREACHABLE";
inline constexpr std::string_view kReasonUnknown = "E_UNKNOWN";

// Error values, each carrying its text as its code.
inline constexpr std::string_view kErrStorageFull = "ncsbackup: not enough space on the storage pool";
inline constexpr std::string_view kErrSnapshotNotFound = "ncsbackup: snapshot not found";
inline constexpr std::string_view kErrItemNotFound = "ncsbackup: item not found";

vask::errors::Error ErrStorageFull();
vask::errors::Error ErrSnapshotNotFound();
vask::errors::Error ErrItemNotFound();

// The backup service's own failures.
inline constexpr std::string_view kErrArchiveNotFound = "ncsbackup: archive not found";
inline constexpr std::string_view kErrArchiveNotReady = "ncsbackup: archive not ready";
inline constexpr std::string_view kErrNoStagingPool = "ncsbackup: no storage pool is ready for archives";
// An order, a cursor or an item id the browse routes cannot take.
inline constexpr std::string_view kErrInvalidScope = "ncsbackup: invalid scope";
inline constexpr std::string_view kErrNotRegularFile = "item is not a regular file";
inline constexpr std::string_view kErrWipeRunning = "ncsbackup: a wipe of the task's cloud data is in progress";
inline constexpr std::string_view kErrBackupRunning = "ncsbackup: a backup of the task is running";
inline constexpr std::string_view kErrTaskNotFound = "ncsbackup: task not found";
inline constexpr std::string_view kErrRestorationNotFound = "ncsbackup: restoration not found";
inline constexpr std::string_view kErrRestorationTerminal = "ncsbackup: restoration already terminal";
inline constexpr std::string_view kErrRestorationRunning = "ncsbackup: a restoration of the task is in progress";
inline constexpr std::string_view kErrVersionWriting = "ncsbackup: the task's backup is being written";
inline constexpr std::string_view kErrTaskDeleting = "ncsbackup: the task's cloud data are being deleted";
inline constexpr std::string_view kErrFileDoesNotExist = "file does not exist";
inline constexpr std::string_view kErrNotConfigured = "ncsbackup: cloud storage not configured";
// Content whose hash is not the one the manifest names.
inline constexpr std::string_view kErrContentMismatch = "ncsbackup: content does not match its hash";
// A file that changed while the walk read it fails that item.
inline constexpr std::string_view kErrFileChanged = "file changed while it was read";

vask::errors::Error ErrInvalidScope(std::string_view detail);
vask::errors::Error ErrNotRegularFile();
vask::errors::Error ErrRestorationNotFound();
vask::errors::Error ErrRestorationTerminal();
vask::errors::Error ErrNotConfigured();
vask::errors::Error ErrContentMismatch();

}  // namespace sundrel::remotebackup::ncsbackup
