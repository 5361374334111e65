/*
 * Table tests pin down how remote backup errors are recognised and translated: into run codes,
 * into event types, out of rclone and rsync client errors, and into the code list of a job report.
 * Errors sit in the tables in small holders that keep a combined error's real type, pass through
 * one classifier and are compared with a code or a text. Several rows wrap the value in another
 * error or repeat its wording elsewhere, because recognition has to follow the code along the
 * chain and not the message. The tests share no state, so they can run in any order.
 */
#include "internal/remotebackup/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/model/combined_error.h"
#include "internal/remotebackup/sync_records.h"
#include "internal/rsyncclient/errors.h"
#include "internal/ncs/ncs.h"
#include "pkg/rclone/client.h"

namespace sundrel::remotebackup {
namespace {

namespace errs = vask::errors;

// A combined error kept whole (a copy as errs::Error would lose its members).
std::shared_ptr<errs::Error> Combined(std::vector<errs::Error> v) {
  return std::make_shared<model::CombinedError>(std::move(v));
}

// Table cell for an optional error; a null pointer stands for "no error", which the classifiers
// take as success. The shared_ptr constructor stores the pointer as given, so the result of
// Combined keeps its dynamic type, while the by-value constructor makes a plain errs::Error and
// suits single errors.
struct Err {
  std::shared_ptr<errs::Error> e;
  Err() = default;
  Err(std::nullopt_t) {}
  Err(errs::Error v) : e(std::make_shared<errs::Error>(std::move(v))) {}
  Err(std::shared_ptr<errs::Error> v) : e(std::move(v)) {}
  const std::exception* get() const { return e.get(); }
  const char* what() const { return e ? e->what() : "none"; }
};

TEST(ErrorValues, DistinctByCode) {
  EXPECT_STREQ(ErrSrcLocked().what(), "source is locked");
  EXPECT_TRUE(Is(errs::Error("run", ErrSrcLocked()), kSrcLocked));
  // Same text from elsewhere is not the value.
  EXPECT_FALSE(Is(errs::Internal("source is locked"), kSrcLocked));
  EXPECT_FALSE(Is(ErrNotFound(), kAccountNotFound));
  EXPECT_STREQ(ErrPermissionDenied().what(), "permission denied");
}

TEST(ToErrCode, Table) {
  struct Case {
    const char* name;
    Err err;
    const char* want;
  };
  // The two token errors share E_INVALID_TOKEN, so combining them still yields that code, while a
  // token error beside a locked source gives E_MULTI_ERRORS. "row order" carries another error's
  // text as its original, and the code still has to come from ErrConnFailed.
  const std::vector<Case> cases = {
      {"none", std::nullopt, ""},
      {"stopped", ErrTaskStopped(), "E_FAILED"},
      {"original error", WithOriginal(ErrSrcNFSIsolated(), "drive 3 isolated"), "E_SRC_NFS_ISOLATED"},
      {"wrapped", errs::Error("run task", errs::Error("sync", ErrConnFailed())), "E_CONN_FAILED"},
      {"smb mount", ErrSMBMount(), "E_DST_NOT_FOUND"},
      {"same codes", Combined({ErrTokenExpired(), ErrInvalidToken()}), "E_INVALID_TOKEN"},
      {"different codes", Combined({ErrTokenExpired(), ErrSrcLocked()}), "E_MULTI_ERRORS"},
      {"one member", Combined({ErrDstUSBEjected()}), "E_DST_DRIVE_EJECTED"},
      {"ncs quota", errs::Error("x", ncs::ErrQuotaExceeded()), "E_NCS_QUOTA_EXCEEDED"},
      {"ncs suspended", ncs::ErrDeviceSuspended(), "E_NCS_SUSPENDED"},
      {"cloud unreachable", ncs::CloudStorageError(503, "down"), "E_CLOUD_UNREACHABLE"},
      {"row order", WithOriginal(ErrConnFailed(), "source folder not found"), "E_CONN_FAILED"},
      {"plain", errs::Internal("boom"), "E_FAILED"},
      {"rsync auth", ErrRsyncAuthFailed(), "E_AUTH_FAILED"},
      {"overlap", ErrSrcDstOverlap(), "E_SRC_DST_OVERLAP"},
      {"ncs drive", ErrNcsDriveNFSIsolated(), "E_DRIVE_ISOLATED"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToErrCode(c.err.get()), c.want) << c.name;
}

TEST(ToSysEventType, Table) {
  struct Case {
    Err err;
    const char* remote;
    const char* want;
  };
  // The remote type can change the event of one and the same error: ErrReauthRequired means cloud
  // credentials for googleDrive, server credentials for kelvo and rsync, and a plain
  // authentication failure for local.
  const std::vector<Case> cases = {
      {std::nullopt, "s3", "remoteBackupTaskRunCompleted"},
      {ErrReauthRequired(), "googleDrive", "remoteBackupTaskRunInvalidCloudCredentials"},
      {ErrReauthRequired(), "kelvo", "remoteBackupTaskRunInvalidServerCredentials"},
      {ErrReauthRequired(), "rsync", "remoteBackupTaskRunInvalidServerCredentials"},
      {ErrReauthRequired(), "local", "remoteBackupTaskRunAuthFailed"},
      {ErrSMBSigningRequired(), "smb", "remoteBackupTaskRunFailed"},
      {ErrInvalidBucketName(), "s3", "remoteBackupTaskRunFailed"},
      {ErrInsufficientAccess(), "s3", "remoteBackupTaskRunFailed"},
      {ErrSrcDstOverlap(), "local", "remoteBackupTaskRunFailed"},
      {ncs::ErrQuotaExceeded(), "ncs", "remoteBackupTaskRunDstStorageFull"},
      {ErrTransactionCapExceeded(), "b2", "remoteBackupTaskRunB2LimitExceeded"},
      {ErrNcsDriveLocked(), "ncs", "remoteBackupTaskRunDrivesLocked"},
      {ErrNcsDriveNFSIsolated(), "ncs", "remoteBackupTaskRunDrivesNFSIsolated"},
      {ErrDstNFSIsolated(), "local", "remoteBackupTaskRunDstDriveNFSIsolated"},
      {ErrRsyncSrcInaccessible(), "rsync", "remoteBackupTaskRunRsyncSrcServerInaccessible"},
      {Combined({ErrTokenExpired(), ErrInvalidToken()}), "s3", "remoteBackupTaskRunAuthFailed"},
      {Combined({ErrTokenExpired(), ErrSrcLocked()}), "s3", "remoteBackupTaskRunMultiErrors"},
      {ErrMultipleErrors(), "s3", "remoteBackupTaskRunMultiErrors"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToSysEventType(c.err.get(), c.remote), c.want) << c.err.what();
  }
}

// Builds the JSON body of an rclone answer and decodes it. dump() adds the quotes and escapes the
// message, and the status stays 500 for each row, so the rows differ by message alone.
errs::Error Rclone(const std::string& msg) {
  return rclone::DecodeRcloneErr(R"({"error":)" + nlohmann::json(msg).dump() + R"(,"status":500})");
}

TEST(ParseRcloneError, Table) {
  struct Case {
    std::string msg;
    std::string_view want;  // empty: unchanged
  };
  // Where a message fits two rows the narrower one has to win: the first has the SMB connect
  // prefix, yet its logon text must give kSMBLogonInvalid. Letter case counts as well:
  // "rateLimitExceeded" is mapped, but "userRateLimitExceeded" holds it only with a capital R and
  // must stay unmapped.
  const std::vector<Case> cases = {
      {"couldn't connect SMB: dial tcp: attempted logon is invalid", kSMBLogonInvalid},
      {"couldn't connect SMB: dial tcp 10.0.0.9:445: connect: connection refused", kSMBConnect},
      {"couldn't initialize SMB: x", kSMBMount},
      {"can not mount SMB share x", kSMBMount},
      {"directory not found", kDirectoryNotFound},
      {"open /x: permission denied", kPermissionDenied},
      {"server requires signing required", kSMBSigningRequired},
      {"couldn't fetch token - maybe it has expired? - refresh with rclone config reconnect", kTokenExpired},
      {"invalid authentication credentials", kInvalidToken},
      {"token expired and there's no refresh token - manually refresh", kInvalidToken},
      {"error: invalid_access_token", kInvalidToken},
      {"InvalidBucketName: The specified bucket is not valid.", kInvalidBucketName},
      {"failed to create bucket: 400 bad_request", kInvalidBucketName},
      {"InvalidAccessKeyId: x", kInvalidAccessKey},
      {"401 unauthorized", kInvalidAccessKey},
      {"SignatureDoesNotMatch", kInvalidSecretKey},
      {"401 bad_auth_token", kInvalidSecretKey},
      {"AccessDenied: no", kInsufficientAccess},
      {"403 storage_cap_exceeded", kStorageCapExceeded},
      {"403 transaction_cap_exceeded", kTransactionCapExceeded},
      {"BucketAlreadyExists", kBucketAlreadyExists},
      {"400 duplicate_bucket_name", kBucketAlreadyExists},
      {"StorageQuotaExceeded", kStorageQuotaExceeded},
      {"RATE_LIMIT_EXCEEDED", kRateLimitExceeded},
      {"googleapi: Error 403: rateLimitExceeded", kRateLimitExceeded},
      {"googleapi: Error 403: userRateLimitExceeded", ""},
      {"something new", ""},
  };
  for (const auto& c : cases) {
    // The extra "list" layer makes the parser find the rclone error inside a chain and not just at
    // the top.
    const errs::Error in = errs::Error("list", Rclone(c.msg));
    const errs::Error out = ParseRcloneError(in);
    if (c.want.empty()) {
      // An unmapped message must come back whole: the same text with its "list" prefix, and the
      // rclone error still to be found in the chain.
      EXPECT_STREQ(out.what(), in.what()) << c.msg;
      EXPECT_TRUE(rclone::FindRcloneError(out).has_value()) << c.msg;
    } else {
      EXPECT_TRUE(Is(out, c.want)) << c.msg << " -> " << out.what();
    }
  }
  // Not an rclone error: unchanged, whatever its text.
  const errs::Error plain = errs::Internal("directory not found");
  EXPECT_FALSE(Is(ParseRcloneError(plain), kDirectoryNotFound));
  EXPECT_STREQ(ParseRcloneError(plain).what(), "directory not found");
}

TEST(Classifiers, AuthRsyncAndDestinationDrive) {
  for (const auto& e : {ErrTokenExpired(), ErrInvalidToken(), ErrReauthRequired(), ErrInvalidAccessKey(),
                        ErrInvalidSecretKey(), ErrInsufficientAccess()}) {
    EXPECT_TRUE(IsAuthenticationError(errs::Error("check", e))) << e.what();
  }
  // Being denied access does not count as an authentication error, although ErrInsufficientAccess
  // in the list above does.
  EXPECT_FALSE(IsAuthenticationError(ErrAccessDenied()));

  struct Case {
    errs::Error in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {errs::Error("ls", rsyncclient::AuthError("@ERROR: auth failed")), kRsyncAuthFailed},
      {rsyncclient::ConnError("refused"), kRsyncSrcInaccessible},
      {rsyncclient::SrcNotFoundError("x"), kSrcNotFound},
      {rsyncclient::SrcLockedError("x"), kSrcLocked},
  };
  for (const auto& c : cases) EXPECT_TRUE(Is(ClassifyRsyncClientError(c.in), c.want)) << c.in.what();
  // A full disk has no counterpart among the mapped values, so the client's error passes through
  // with its own text.
  EXPECT_STREQ(ClassifyRsyncClientError(rsyncclient::DiskFullError("full")).what(), "rsync disk full: full");

  EXPECT_TRUE(IsDestinationDriveError(errs::Error("x", ErrDstUSBEjected())));
  EXPECT_TRUE(IsDestinationDriveError(ErrDstNotFound()));
  EXPECT_FALSE(IsDestinationDriveError(ErrSrcNotFound()));
}

// A report's codes come from its general, rclone and skip errors together, and a code shared by
// several errors is listed once: the three token errors here give a single E_INVALID_TOKEN.
TEST(JobReport, ErrorCodesEachOnce) {
  JobReport r;
  EXPECT_TRUE(r.ErrorCodes().empty());
  r.general_err = ErrTokenExpired();
  r.rclone_errs = {ErrInvalidToken(), errs::Error("x", ErrTokenExpired())};
  EXPECT_EQ(r.ErrorCodes(), std::vector<std::string>{"E_INVALID_TOKEN"});
  r.skip_errs = {ErrSrcLocked()};
  // The expected order is not alphabetical, since E_DRIVES_LOCKED would then come first; the skip
  // error's code follows those of the other two fields.
  EXPECT_EQ(r.ErrorCodes(), (std::vector<std::string>{"E_INVALID_TOKEN", "E_DRIVES_LOCKED"}));
}

}  // namespace
}  // namespace sundrel::remotebackup
