#pragma once

// The one way a remote backup task or account route answers a failure: an
// ordered list of error kinds, each recognised by its value anywhere along
// the wrapping chain (and in every member of a combined error), never by its
// text. The first kind found decides status, message and error code;
// anything unrecognised answers 500 "internal error" without its text.
//
//   } catch (const std::exception& e) {
//     log.Errorf("get task {}: {}", id, e.what());
//     return remotebackupapi::SendRemoteBackupError(c, e);
//   }

#include <exception>
#include <string_view>

#include "vask/http/router/context.h"

namespace sundrel::api::remotebackupapi {

// The codes this API answers besides the engine's.
inline constexpr std::string_view kErrCloudUnreachable = "ErrCloudUnreachable";
inline constexpr std::string_view kErrCodeSrcNFSIsolated = "E_SRC_NFS_ISOLATED";
inline constexpr std::string_view kErrCodeDstNFSIsolated = "E_DST_NFS_ISOLATED";

// The codes of the OAuth2 sign-in failures.
inline constexpr std::string_view kErrCodeOAuth2Timeout = "E_TIMEOUT";
inline constexpr std::string_view kErrCodeOAuth2AccessDenied = "E_ACCESS_DENIED";
inline constexpr std::string_view kErrCodeOAuth2AdminPolicy = "E_ADMIN_POLICY_ENFORCED";
inline constexpr std::string_view kErrCodeOAuth2SystemDep = "E_SYSTEM_DEP_FAILED";
inline constexpr std::string_view kErrCodeOAuth2RemoteAccessDisabled = "E_REMOTE_ACCESS_DISABLED";
inline constexpr std::string_view kErrCodeOAuth2InvalidAuthCode = "E_INVALID_AUTH_CODE";
inline constexpr std::string_view kErrCodeOAuth2Unknown = "E_UNKNOWN";
// The codes of the destination routes' answers (SendDestinationError).
inline constexpr std::string_view kErrCodeInvalidAccessKey = "E_INVALID_ACCESS_KEY";
inline constexpr std::string_view kErrCodeInvalidSecretKey = "E_INVALID_SECRET_KEY";
inline constexpr std::string_view kErrCodeInsufficientAccess = "E_INSUFFICIENT_ACCESS";
inline constexpr std::string_view kErrCodeStorageCapExceeded = "E_STORAGE_CAP_EXCEEDED";
inline constexpr std::string_view kErrCodeTransactionCapExceeded = "E_TRANSACTION_CAP_EXCEEDED";
inline constexpr std::string_view kErrCodeStorageQuotaExceeded = "E_STORAGE_QUOTA_EXCEEDED";
inline constexpr std::string_view kErrCodeDstDriveLocked = "E_DST_DRIVE_LOCKED";
inline constexpr std::string_view kErrCodeDstDriveDeactivated = "E_DST_DRIVE_DEACTIVATED";
inline constexpr std::string_view kErrCodeDstDriveEjected = "E_DST_DRIVE_EJECTED";
inline constexpr std::string_view kErrCodeAuthFailed = "E_AUTH_FAILED";
inline constexpr std::string_view kErrCodeRsyncSrcServerInaccessible = "E_RSYNC_SRC_SERVER_INACCESSIBLE";
inline constexpr std::string_view kErrCodeSrcNotFound = "E_SRC_NOT_FOUND";
inline constexpr std::string_view kErrCodeDrivesLocked = "E_DRIVES_LOCKED";
inline constexpr std::string_view kErrCodeFailed = "E_FAILED";
inline constexpr std::string_view kErrCodeSmbSigningRequired = "E_SMB_SIGNING_REQUIRED";
inline constexpr std::string_view kErrCodeNeedReauth = "E_NEED_REAUTH";
inline constexpr std::string_view kErrCodeInvalidToken = "E_INVALID_TOKEN";
inline constexpr std::string_view kErrCodeInvalidBucketName = "E_INVALID_BUCKET_NAME";
inline constexpr std::string_view kErrCodeRateLimitExceeded = "E_RATE_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrCodeBucketAlreadyExists = "E_BUCKET_ALREADY_EXISTS";

void SendRemoteBackupError(vask::http::router::Context& c, const std::exception& err);

// True when e, a member of a combined e, or their causes hold the value.
bool Holds(const std::exception& e, std::string_view code);

}  // namespace sundrel::api::remotebackupapi
