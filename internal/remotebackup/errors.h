#pragma once

// The remote backup's error values and the classifiers over them: the run
// error code of a run record ("E_..."), the system event type of a run's
// outcome, rclone's messages mapped onto the values, and the small tests of
// the account checks, the task health check and the rsync pull.
//
// A value is recognised by its code anywhere along a wrapping chain:
//   throw vask::errors::Error("sync task", remotebackup::ErrSrcLocked());
//   remotebackup::Is(e, remotebackup::kSrcLocked)  // true

#include <exception>
#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::remotebackup {

#define RB_ERROR(name, kind, text) inline constexpr std::string_view k##name = "remotebackup: " text;
#include "internal/remotebackup/error_values.inc"
#undef RB_ERROR

#define RB_ERROR(name, kind, text) vask::errors::Error Err##name();
#include "internal/remotebackup/error_values.inc"
#undef RB_ERROR

// The codes a peer console's credential answer carries in its error record.
inline constexpr std::string_view kPeerCodeInternal = "E_INTERNAL";
inline constexpr std::string_view kPeerCodeForbidden = "E_FORBIDDEN";
inline constexpr std::string_view kPeerCodeSMBDisabled = "E_SMB_DISABLED";
// The codes of a bucket creation's failure (S3CompatibleServerError).
inline constexpr std::string_view kBucketCodeInvalidName = "E_INVALID_BUCKET_NAME";
inline constexpr std::string_view kBucketCodeInternal = "E_INTERNAL";

// True when e is, or wraps, the value of `code`.
bool Is(const std::exception& e, std::string_view code);

// "<value's text> (original error: <original>)", still the value.
vask::errors::Error WithOriginal(const vask::errors::Error& value, std::string_view original);
// "invalid remote: <detail>", recognised as ErrInvalidRemote.
vask::errors::Error InvalidRemoteError(const std::string& detail);

// The run error code: "" for no error, "E_<CODE>" otherwise; the members of
// a combined error decide together ("E_MULTI_ERRORS" when they differ).
std::string ToErrCode(const std::exception* e);
// The event type of a run's outcome for the task's remote type.
std::string ToSysEventType(const std::exception* e, std::string_view remote_type);

// An rclone error answer mapped onto the values; any other error unchanged.
vask::errors::Error ParseRcloneError(const std::exception& e);
bool IsAuthenticationError(const std::exception& e);
// An rsync client error as "rsync auth failed", "rsync source server
// inaccessible", "source folder not found" or "source is locked"; any other
// error unchanged.
vask::errors::Error ClassifyRsyncClientError(const std::exception& e);
bool IsDestinationDriveError(const std::exception& e);

}  // namespace sundrel::remotebackup
