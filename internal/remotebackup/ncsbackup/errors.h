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

}  // namespace sundrel::remotebackup::ncsbackup
