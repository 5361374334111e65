#pragma once

// The snapshot error values. Each is recognised by its code through any
// wrapping (vask::errors::HasCode), never by its text; the texts are still
// part of the interface, since clients and logs see them.

#include <exception>
#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::snapshot::errors {

inline constexpr std::string_view kCodeNotFound = "snapshot.not_found";
inline constexpr std::string_view kCodeOperationFailed = "snapshot.operation_failed";
inline constexpr std::string_view kCodeTimeout = "snapshot.timeout";
inline constexpr std::string_view kCodeConcurrent = "snapshot.concurrent";
inline constexpr std::string_view kCodeLimitExceeded = "snapshot.limit_exceeded";
inline constexpr std::string_view kCodeFailedRetentionCond = "snapshot.failed_retention_cond";
inline constexpr std::string_view kCodeTotalLimitReached = "snapshot.total_limit_reached";
inline constexpr std::string_view kCodeScheduleNotEnabled = "snapshot.schedule_not_enabled";
inline constexpr std::string_view kCodeStoragePoolFull = "snapshot.storage_pool_full";
inline constexpr std::string_view kCodePaused = "snapshot.paused";
inline constexpr std::string_view kCodePausedAlready = "snapshot.paused_already";
inline constexpr std::string_view kCodeDuplicateKey = "snapshot.duplicate_key";

// The codes run records and clients receive.
inline constexpr std::string_view kErrCodeSnapshotTimeout = "E_SNAPSHOT_TIMEOUT";
inline constexpr std::string_view kErrCodeConcurrentSnapshot = "E_CONCURRENT_SNAPSHOT";
inline constexpr std::string_view kErrCodeFailedRetentionCond = "E_FAILED_RETENTION_COND";
inline constexpr std::string_view kErrCodeStoragePoolFull = "E_STORAGE_POOL_FULL";
inline constexpr std::string_view kErrCodeNotFound = "E_NOT_FOUND";
inline constexpr std::string_view kErrCodeUnknown = "E_UNKNOWN";

// "not found" (a drive, user, snapshot or setting).
vask::errors::Error ErrNotFound();
// "snapshot operation failed": the answer for an unexpected failure.
vask::errors::Error ErrOperationFailed();
// "snapshot operation timeout": the daemon did not finish in time.
vask::errors::Error ErrTimeout();
// "concurrent snapshot operation": the drive is busy with another task.
vask::errors::Error ErrConcurrent();
// "snapshot limit exceeded": locked snapshots above the drive's maximum.
vask::errors::Error ErrLimitExceeded();
// "snapshot retention can't be performed": no unlocked snapshot can go.
vask::errors::Error ErrFailedRetentionCond();
// "total snapshot limit reached": the sum of all maxima would pass its limit.
vask::errors::Error ErrTotalLimitReached();
// "snapshot schedule not enabled".
vask::errors::Error ErrScheduleNotEnabled();
// "storage pool is full".
vask::errors::Error ErrStoragePoolFull();
// "snapshot paused".
vask::errors::Error ErrPaused();
// "paused already".
vask::errors::Error ErrPausedAlready();
// "duplicate key".
vask::errors::Error ErrDuplicateKey();

// The code of an error for run records and clients: empty for no error;
// otherwise, tested in this order through any wrapping, timeout, concurrent,
// failed retention, pool full, not found, and "E_UNKNOWN" for the rest.
std::string ToErrCode(const std::exception* err);
std::string ToErrCode(const std::exception_ptr& err);

}  // namespace sundrel::snapshot::errors
