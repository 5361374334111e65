#pragma once

// The family cloud storage's error values that remote backup runs report,
// and the test for a cloud storage that cannot be reached right now.

#include <optional>
#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::ncs {

inline constexpr std::string_view kQuotaExceeded = "ncs: quota exceeded";
inline constexpr std::string_view kNoSubscription = "ncs: no subscription";
inline constexpr std::string_view kSubscriptionExpired = "ncs: subscription expired";
inline constexpr std::string_view kDeviceSuspended = "ncs: device suspended";
inline constexpr std::string_view kUnreachable = "ncs: cloud storage unreachable";
// The account API's answers.
inline constexpr std::string_view kUnauthorized = "ncs: unauthorized";
inline constexpr std::string_view kUnprocessableEntity = "ncs: unprocessable entity";
inline constexpr std::string_view kServerError = "ncs: server error";
inline constexpr std::string_view kHostNotFound = "ncs: host not found";
inline constexpr std::string_view kHostConflict = "ncs: host conflict";
// The code of a CloudStorageError, kept along a wrapping chain.
inline constexpr std::string_view kCloudStorageErrorCode = "ncs.cloud_storage_error";

// The error values; each carries its text as its code.
vask::errors::Error ErrQuotaExceeded();
vask::errors::Error ErrNoSubscription();
vask::errors::Error ErrSubscriptionExpired();
vask::errors::Error ErrDeviceSuspended();
vask::errors::Error ErrUnreachable();
vask::errors::Error ErrUnauthorized();
vask::errors::Error ErrUnprocessableEntity();
vask::errors::Error ErrServerError();
vask::errors::Error ErrHostNotFound();
vask::errors::Error ErrHostConflict();

// An answer of the cloud storage other than success. Status 0 stands for
// no answer at all. Its text is "ncs: cloud storage status <status>: <msg>".
vask::errors::Error CloudStorageError(int status, std::string_view message);
// The status of the CloudStorageError along e's chain, if there is one.
std::optional<int> CloudStorageStatus(const std::exception& e);

// True for the cloud storage's unreachable error, a deadline passed, a
// CloudStorageError with status 0 or at least 500, and a network failure
// (time-out, name resolution, refused or reset connection).
bool IsCloudUnreachable(const std::exception& e);

}  // namespace sundrel::ncs
