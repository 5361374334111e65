/*
 * Turns failures of rclone, the rsync client and the backup code into error values with fixed
 * codes, and turns errors into the short codes and event names that describe a run. Incoming
 * rclone errors are recognised mainly by message text, rsync client errors by code. On the way
 * out, a combined error is split into its members, each is mapped by an ordered list of tests, and
 * the answers are merged into one. Order matters throughout, because the first match wins.
 */
#include "internal/remotebackup/errors.h"

#include <array>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "internal/model/combined_error.h"
#include "internal/rsyncclient/errors.h"
#include "internal/ncs/ncs.h"
#include "pkg/rclone/client.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

namespace {

// Value cuts off this many characters, 14, without comparing them, so every code passed to it has
// to begin with this prefix.
constexpr std::string_view kPrefix = "remotebackup: ";

// The message is the code without its prefix: "remotebackup: invalid remote" reads "invalid
// remote". A code shorter than the prefix makes substr throw std::out_of_range.
errs::Error Value(errs::Kind kind, std::string_view code) {
  return errs::Error(kind, std::string(code.substr(kPrefix.size())), std::string(code));
}

// The error as the project's type (an Error kept as it is).
errs::Error AsError(const std::exception& e) {
  // A foreign exception keeps only its text and becomes an internal error.
  if (const auto* err = dynamic_cast<const errs::Error*>(&e)) return *err;
  return errs::Error(errs::Kind::kInternal, e.what());
}

template <typename Codes>
bool AnyOf(const std::exception& e, const Codes& codes) {
  for (const auto c : codes) {
    if (errs::HasCode(e, c)) return true;
  }
  return false;
}

// A braced list cannot deduce the template parameter of AnyOf, so callers that write their codes
// inline need this form.
bool Any(const std::exception& e, std::initializer_list<std::string_view> codes) {
  for (const auto c : codes) {
    if (errs::HasCode(e, c)) return true;
  }
  return false;
}

// The members of an error: those of a combined error, otherwise itself.
std::vector<const std::exception*> Members(const std::exception* e) {
  // Opens one level only; a member that is itself a combined error is not split further. A
  // combined error without members stands for itself, so the list is never empty and Common has
  // something to map.
  if (const auto* c = dynamic_cast<const model::CombinedError*>(e)) {
    std::vector<const std::exception*> out;
    for (const auto& m : c->Errors()) out.push_back(&m);
    if (!out.empty()) return out;
  }
  return {e};
}

// Gives the part after "E_" for one error. An error that answers to several codes gets the topmost
// matching row, so moving a row can change what is reported.
std::string MemberCode(const std::exception& e) {
  struct Row {
    std::vector<std::string_view> codes;
    const char* code;
  };
  // Built once, on the first call. Codes that share a row share an answer: a failed SMB mount is
  // reported like a missing destination.
  static const std::vector<Row> kRows = {
      {{kConnFailed}, "CONN_FAILED"},
      {{kDstNotFound, kSMBMount}, "DST_NOT_FOUND"},
      {{kSMBSigningRequired}, "SMB_SIGNING_REQUIRED"},
      {{kSrcNotFound}, "SRC_NOT_FOUND"},
      {{kSrcLocked}, "DRIVES_LOCKED"},
      {{kDstDriveLocked}, "DST_DRIVE_LOCKED"},
      {{kDstDriveDeactivated}, "DST_DRIVE_DEACTIVATED"},
      {{kDstUSBEjected}, "DST_DRIVE_EJECTED"},
      {{kMultipleErrors}, "MULTI_ERRORS"},
      {{kReauthRequired}, "NEED_REAUTH"},
      {{kInvalidToken, kTokenExpired}, "INVALID_TOKEN"},
      {{kStorageQuotaExceeded}, "STORAGE_QUOTA_EXCEEDED"},
      {{ncs::kQuotaExceeded}, "NCS_QUOTA_EXCEEDED"},
      {{ncs::kNoSubscription}, "NCS_NO_SUBSCRIPTION"},
      {{ncs::kSubscriptionExpired}, "NCS_SUBSCRIPTION_EXPIRED"},
      {{ncs::kDeviceSuspended}, "NCS_SUSPENDED"},
      {{kRemoteAccessDisabled}, "REMOTE_ACCESS_DISABLED"},
      {{kRunWhileRenaming}, "TASK_RUN_WHILE_RENAMING"},
      {{kModifyWhileRunning}, "TASK_MODIFY_WHILE_RUNNING"},
      {{kTaskRemoved}, "TASK_DELETED"},
      {{kRemoteTypeImmutable}, "REMOTE_TYPE_IMMUTABLE"},
      {{kInvalidBucketName}, "INVALID_BUCKET_NAME"},
      {{kInvalidAccessKey}, "INVALID_ACCESS_KEY"},
      {{kInvalidSecretKey}, "INVALID_SECRET_KEY"},
      {{kInsufficientAccess}, "INSUFFICIENT_ACCESS"},
      {{kStorageCapExceeded}, "STORAGE_CAP_EXCEEDED"},
      {{kTransactionCapExceeded}, "TRANSACTION_CAP_EXCEEDED"},
      {{kBucketAlreadyExists}, "BUCKET_ALREADY_EXISTS"},
      {{kRateLimitExceeded}, "RATE_LIMIT_EXCEEDED"},
      {{kSrcDstOverlap}, "SRC_DST_OVERLAP"},
      {{kRsyncAuthFailed}, "AUTH_FAILED"},
      {{kRsyncSrcInaccessible}, "RSYNC_SRC_SERVER_INACCESSIBLE"},
      {{kSrcNFSIsolated}, "SRC_NFS_ISOLATED"},
      {{kDstNFSIsolated}, "DST_NFS_ISOLATED"},
      {{kNcsDriveLocked}, "DRIVE_LOCKED"},
      {{kNcsDriveNFSIsolated}, "DRIVE_ISOLATED"},
  };
  for (const auto& r : kRows) {
    if (AnyOf(e, r.codes)) return r.code;
  }
  // Asked only after the table, so a specific code wins over the general "unreachable".
  if (ncs::IsCloudUnreachable(e)) return "CLOUD_UNREACHABLE";
  return "FAILED";
}

// The comparison is exact and case-sensitive: "oneDrive" is a cloud remote, "onedrive" is not.
bool IsCloudRemote(std::string_view t) {
  for (std::string_view c : {"b2", "s3", "ncs", "wasabi", "dropbox", "oneDrive", "googleDrive"}) {
    if (t == c) return true;
  }
  return false;
}

// Groups codes differently from MemberCode: the two quota errors share one event here but have
// separate codes there. A code with no test here, such as kInvalidBucketName, ends as the general
// failure event. A new code may therefore need an entry in both functions.
std::string MemberEventType(const std::exception& e, std::string_view remote_type) {
  if (Any(e, {kConnFailed})) return "remoteBackupTaskRunConnFailed";
  if (Any(e, {kDstNotFound, kSMBMount})) return "remoteBackupTaskRunDstNotFound";
  if (Any(e, {kSrcNotFound})) return "remoteBackupTaskRunSrcNotFound";
  if (Any(e, {kSrcLocked})) return "remoteBackupTaskRunDrivesLocked";
  if (Any(e, {kStorageQuotaExceeded, ncs::kQuotaExceeded})) return "remoteBackupTaskRunDstStorageFull";
  if (Any(e, {kRateLimitExceeded})) return "remoteBackupTaskRunRateLimitExceeded";
  if (Any(e, {kRemoteAccessDisabled})) return "remoteBackupTaskRunRemoteAccessDisabled";
  // The one case that depends on the remote type: "s3" gives the cloud credentials event, "smb"
  // the server credentials event, and "local" the plain authentication event.
  if (Any(e, {kReauthRequired})) {
    if (IsCloudRemote(remote_type)) return "remoteBackupTaskRunInvalidCloudCredentials";
    if (remote_type == "smb" || remote_type == "kelvo" || remote_type == "rsync") {
      return "remoteBackupTaskRunInvalidServerCredentials";
    }
    return "remoteBackupTaskRunAuthFailed";
  }
  if (Any(e, {kInvalidToken, kTokenExpired})) return "remoteBackupTaskRunAuthFailed";
  if (Any(e, {kMultipleErrors})) return "remoteBackupTaskRunMultiErrors";
  if (Any(e, {kStorageCapExceeded, kTransactionCapExceeded})) return "remoteBackupTaskRunB2LimitExceeded";
  if (Any(e, {kDstDriveLocked})) return "remoteBackupTaskRunDstDriveLocked";
  if (Any(e, {kDstDriveDeactivated})) return "remoteBackupTaskRunDstDriveDeactivated";
  if (Any(e, {kDstUSBEjected})) return "remoteBackupTaskRunDstDriveEjected";
  if (Any(e, {kRsyncAuthFailed})) return "remoteBackupTaskRunAuthFailed";
  if (Any(e, {kRsyncSrcInaccessible})) return "remoteBackupTaskRunRsyncSrcServerInaccessible";
  if (Any(e, {kSrcNFSIsolated, kNcsDriveNFSIsolated})) return "remoteBackupTaskRunDrivesNFSIsolated";
  if (Any(e, {kDstNFSIsolated})) return "remoteBackupTaskRunDstDriveNFSIsolated";
  if (Any(e, {kNcsDriveLocked})) return "remoteBackupTaskRunDrivesLocked";
  return "remoteBackupTaskRunFailed";
}

// The members' common answer, or `differ` at the first difference.
template <typename F>
std::string Common(const std::exception* e, const std::string& differ, F&& of) {
  // Two members that both map to "SRC_NOT_FOUND" give that answer; "SRC_NOT_FOUND" beside
  // "CONN_FAILED" gives `differ`. The comparison is between mapped answers, so different errors
  // with the same answer still count as equal.
  std::string first;
  bool have = false;
  for (const auto* m : Members(e)) {
    std::string v = of(*m);
    if (!have) {
      first = std::move(v);
      have = true;
    } else if (v != first) {
      return differ;
    }
  }
  return first;
}

}  // namespace

// Each entry of the included list becomes a function: the name InvalidRemote defines
// ErrInvalidRemote(), built from kInvalidRemote. The text argument goes unused in this expansion,
// since Value takes the message from the code.
#define RB_ERROR(name, kind, text) \
  errs::Error Err##name() { return Value(errs::Kind::kind, k##name); }
#include "internal/remotebackup/error_values.inc"
#undef RB_ERROR

bool Is(const std::exception& e, std::string_view code) { return errs::HasCode(e, code); }

// The detail extends the text while the code stays kInvalidRemote, so callers can still match the
// error with Is.
errs::Error InvalidRemoteError(const std::string& detail) {
  return errs::Error(errs::Kind::kInvalid, fmt::format("{}: {}", ErrInvalidRemote().what(), detail),
                     std::string(kInvalidRemote));
}

// Kind and code are carried over and only the text grows, so the result is matched just like the
// plain value.
errs::Error WithOriginal(const errs::Error& value, std::string_view original) {
  return errs::Error(value.kind(), fmt::format("{} (original error: {})", value.what(), original), value.code());
}

// Null means success and gives an empty string. The "E_" is put on after merging, so differing
// members give "E_MULTI_ERRORS".
std::string ToErrCode(const std::exception* e) {
  if (e == nullptr) return "";
  return "E_" + Common(e, "MULTI_ERRORS", [](const std::exception& m) { return MemberCode(m); });
}

// Null means the run completed. The remote type is handed to every member, as the credentials
// events depend on it.
std::string ToSysEventType(const std::exception* e, std::string_view remote_type) {
  if (e == nullptr) return "remoteBackupTaskRunCompleted";
  return Common(e, "remoteBackupTaskRunMultiErrors",
                [&](const std::exception& m) { return MemberEventType(m, remote_type); });
}

// Tests the message of the rclone error found in `e`; without one, the error is returned through
// AsError. The searches are case-sensitive and run from the top, so a message holding two of the
// phrases gets the earlier answer.
errs::Error ParseRcloneError(const std::exception& e) {
  const auto re = rclone::FindRcloneError(e);
  if (!re) return AsError(e);
  const std::string& m = re->err_msg;
  const auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  if (has("attempted logon is invalid")) return ErrSMBLogonInvalid();
  if (has("couldn't connect SMB")) return ErrSMBConnect();
  if (has("couldn't initialize SMB")) return ErrSMBMount();
  if (has("can not mount SMB share")) return ErrSMBMount();
  if (has("directory not found")) return ErrDirectoryNotFound();
  if (has("permission denied")) return ErrPermissionDenied();
  if (has("signing required")) return ErrSMBSigningRequired();
  // Takes the whole error, not just the message. It stands before the token tests, so an error
  // that fits both is reported as expired, not invalid.
  if (rclone::IsAccessTokenExpired(e)) return ErrTokenExpired();
  if (has("invalid authentication credentials")) return ErrInvalidToken();
  if (has("token expired and there's no refresh token")) return ErrInvalidToken();
  if (has("invalid_access_token")) return ErrInvalidToken();
  // "400 bad_request" alone does not point to the bucket, so it counts only together with the
  // failed creation. The original message is kept in the text, as the fixed value would lose its
  // detail.
  if (has("InvalidBucketName") || (has("failed to create bucket") && has("400 bad_request"))) {
    return WithOriginal(ErrInvalidBucketName(), m);
  }
  if (has("InvalidAccessKeyId") || has("401 unauthorized")) return ErrInvalidAccessKey();
  if (has("SignatureDoesNotMatch") || has("401 bad_auth_token")) return ErrInvalidSecretKey();
  if (has("AccessDenied")) return ErrInsufficientAccess();
  if (has("403 storage_cap_exceeded")) return ErrStorageCapExceeded();
  if (has("403 transaction_cap_exceeded")) return ErrTransactionCapExceeded();
  if (has("BucketAlreadyExists") || has("400 duplicate_bucket_name")) return ErrBucketAlreadyExists();
  if (has("StorageQuotaExceeded")) return ErrStorageQuotaExceeded();
  if (has("RATE_LIMIT_EXCEEDED")) return ErrRateLimitExceeded();
  // "userRateLimitExceeded" has a capital R and so does not itself contain "rateLimitExceeded".
  // The second test matters for a message that holds both words, which then falls through to the
  // last line.
  if (has("rateLimitExceeded") && !has("userRateLimitExceeded")) return ErrRateLimitExceeded();
  return AsError(e);
}

// Goes by code, not text, so a raw rclone message counts only once ParseRcloneError has given it a
// code. Insufficient access counts as an authentication error too.
bool IsAuthenticationError(const std::exception& e) {
  return Any(e, {kTokenExpired, kInvalidToken, kReauthRequired, kInvalidAccessKey, kInvalidSecretKey,
                 kInsufficientAccess});
}

// The client's errors already carry codes, so no text is searched. A recognised error is replaced
// by the fixed value and loses its own message; the rest keep theirs.
errs::Error ClassifyRsyncClientError(const std::exception& e) {
  if (errs::HasCode(e, rsyncclient::kAuthErrorCode)) return ErrRsyncAuthFailed();
  if (errs::HasCode(e, rsyncclient::kConnErrorCode)) return ErrRsyncSrcInaccessible();
  if (errs::HasCode(e, rsyncclient::kSrcNotFoundErrorCode)) return ErrSrcNotFound();
  if (errs::HasCode(e, rsyncclient::kSrcLockedErrorCode)) return ErrSrcLocked();
  return AsError(e);
}

// These are the four refusals ValidateDriveForBackup raises for a drive's state; an NFS-isolated
// destination is not among them.
bool IsDestinationDriveError(const std::exception& e) {
  return Any(e, {kDstNotFound, kDstDriveLocked, kDstDriveDeactivated, kDstUSBEjected});
}

}  // namespace sundrel::remotebackup
