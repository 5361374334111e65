#pragma once

#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::api::frame {

// Sentinel errors of the HTTP API. Each is a vask::errors::Error whose code
// is its name; handlers wrap them and test them with Error::Has, never by
// text. The derived ones wrap their base so that a test for the base also
// matches them.
#define SUNDREL_API_SENTINELS(X)                                                        \
  X(ErrInvalidString, "invalid string", kInvalid)                                       \
  X(ErrInvalidName, "invalid name", kInvalid)                                           \
  X(ErrInvalidPassword, "invalid password", kInvalid)                                   \
  X(ErrInvalidUserID, "invalid user id", kInvalid)                                      \
  X(ErrInvalidGroupIDs, "invalid group ids", kInvalid)                                  \
  X(ErrInvalidDriveOperation, "invalid drive operation", kInvalid)                      \
  X(ErrNameAlreadyExists, "the name already exists", kConflict)                         \
  X(ErrFailedToGetUser, "failed to get user data", kInternal)                           \
  X(ErrInvalidRequestBody, "invalid request body", kInvalid)                            \
  X(ErrInvalidAsyncID, "invalid async ID", kInvalid)                                    \
  X(ErrInvalidProperty, "invalid property", kInvalid)                                   \
  X(ErrInternal, "internal error", kInternal)                                           \
  X(ErrInvalidPath, "invalid path", kInvalid)                                           \
  X(ErrInvalidFormat, "invalid format", kInvalid)                                       \
  X(ErrInvalidValue, "invalid value", kInvalid)                                         \
  X(ErrProhibited, "prohibited", kForbidden)                                            \
  X(ErrMissing, "missing", kInvalid)                                                    \
  X(ErrNoPermission, "no permission", kForbidden)                                       \
  X(ErrStorageNotReady, "storage is not ready", kUnavailable)                           \
  X(ErrNotFound, "not found", kNotFound)                                                \
  X(ErrInvalidBatchSize, "invalid batch size", kInvalid)                                \
  X(ErrInvalidFirstAndLastRunTime, "invalid first and last run time", kInvalid)         \
  X(ErrActionNotSupported, "action not supported", kUnsupported)                        \
  X(ErrInvalidOffset, "invalid offset", kInvalid)                                       \
  X(ErrInvalidLimit, "invalid limit", kInvalid)                                         \
  X(ErrInvalidRequest, "invalid request", kInvalid)                                     \
  X(ErrInvalidAccessToken, "invalid access token", kUnauthorized)                       \
  X(ErrUnknownAuthType, "unknown auth type", kInvalid)                                  \
  X(ErrAuthAttemptLimit, "auth failed and attempt limit reached", kForbidden)           \
  X(ErrInsufficientDiskQuota, "insufficient disk quota", kConflict)                     \
  X(ErrInvalidDestination, "invalid destination", kInvalid)                             \
  X(ErrTaskOwnerDeleted, "task owner has been deleted", kConflict)                      \
  X(ErrTaskOwnerDeactivated, "task owner has been deactivated", kConflict)              \
  X(ErrSMBServiceDisabled, "smb service disabled", kUnavailable)                        \
  X(ErrRemoteTypeMismatched, "remote type is mismatched", kInvalid)                     \
  X(ErrPersonalDriveNotActive, "personal drive is not active", kConflict)               \
  X(ErrInvalidEncryptionToken, "invalid encryption token", kInvalid)                    \
  X(ErrAcrossStoragePool, "across storage pool", kInvalid)                              \
  X(ErrInvalidDrive, "invalid drive", kInvalid)                                         \
  X(ErrDriveSecurityEncryption, "drive security: encryption", kConflict)                \
  X(ErrSnapshotCoverageUnavailable, "snapshot coverage calculation is unavailable", kUnavailable) \
  X(ErrSourceDriveNFSIsolated, "source drive is in NFS isolated mode", kConflict)       \
  X(ErrDestinationDriveNFSIsolated, "destination drive is in NFS isolated mode", kConflict) \
  X(ErrInvalidNFS, "invalid NFS", kInvalid)                                             \
  X(ErrDriveExportedOverNFS, "drive is exported over NFS", kConflict)                   \
  X(ErrDriveNFSIsolated, "drive is in NFS isolated mode", kConflict)                    \
  X(ErrPersonalDriveTransferring, "personal drive is transferring", kConflict)          \
  X(ErrAlreadyExists, "already exists", kConflict)                                      \
  X(ErrBusy, "busy", kConflict)                                                         \
  X(ErrTaskNotRsync, "task is not rsync type", kInvalid)                                \
  X(ErrUserActivatedAlready, "user activated already", kConflict)

#define SUNDREL_API_SENTINEL_DECL(name, text, kind)       \
  inline constexpr std::string_view k##name = #name;      \
  vask::errors::Error name();
SUNDREL_API_SENTINELS(SUNDREL_API_SENTINEL_DECL)
#undef SUNDREL_API_SENTINEL_DECL

// A v2 route that is not built yet.
inline constexpr std::string_view kErrNotImplemented = "ErrNotImplemented";
// The HTTP servers' answer while every handler thread is busy and the queue
// of waiting requests is full.
inline constexpr std::string_view kErrServiceUnavailable = "ErrServiceUnavailable";

// Built around a sentinel above.
inline constexpr std::string_view kErrAccess = "ErrAccess";                  // "access prohibited"
inline constexpr std::string_view kErrManagerOnly = "ErrManagerOnly";        // around ErrNoPermission
inline constexpr std::string_view kErrOwnerOnly = "ErrOwnerOnly";            // around ErrNoPermission
inline constexpr std::string_view kErrUsernameUpdate = "ErrUsernameUpdate";  // "username update prohibited"
inline constexpr std::string_view kErrInvalidNFSClient = "ErrInvalidNFSClient";
inline constexpr std::string_view kErrInvalidNFSSettings = "ErrInvalidNFSSettings";
inline constexpr std::string_view kErrInvalidNFSPermission = "ErrInvalidNFSPermission";
vask::errors::Error ErrAccess();
// A handler's collaborator that the start-up did not give it: kind
// unavailable, "<what> not available" (answered 503).
vask::errors::Error NotAvailable(std::string_view what);
// The collaborator, or NotAvailable(what) thrown when it is missing.
template <class T>
const T& Need(const T& collaborator, std::string_view what) {
  if (!collaborator) throw NotAvailable(what);
  return collaborator;
}
vask::errors::Error ErrManagerOnly();
vask::errors::Error ErrOwnerOnly();
vask::errors::Error ErrUsernameUpdate();
vask::errors::Error ErrInvalidNFSClient();
vask::errors::Error ErrInvalidNFSSettings();
vask::errors::Error ErrInvalidNFSPermission();

// The answer status of a failed look-up of the request's own user: 403 when
// its id is none, no id or names no user (ErrAccess, ErrInvalidUserID), 500
// otherwise.
int CallerLookupStatus(const std::exception& e);

// "<sentinel text>: <detail>", still matching the sentinel.
vask::errors::Error WrapSuffix(const vask::errors::Error& sentinel, std::string_view detail);
// "<context>: <cause text>" carrying `code`, with the cause kept in the chain.
vask::errors::Error WrapAs(std::string_view code, std::string_view context, const std::exception& cause);

}  // namespace sundrel::api::frame
