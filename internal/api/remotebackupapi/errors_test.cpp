/*
 * Checks which HTTP status, message and metadata SendRemoteBackupError writes for a given error.
 * Send runs the function against an in-memory request and recorder and hands back the parsed
 * answer, which the tests compare field by field. A table covers single errors, bare or wrapped,
 * and two further tests cover combined errors and a plain standard exception. The tests share no
 * state, since each call of Send builds its own request, recorder and context.
 */
#include "internal/api/remotebackupapi/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/ncsapi/ncsapi.h"
#include "internal/model/combined_error.h"
#include "internal/remotebackup/errors.h"
#include "internal/ncs/ncs.h"
#include "vask/database/errors.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::remotebackupapi {
namespace {

using json = nlohmann::json;
using vask::errors::Error;
namespace rb = remotebackup;
namespace srv = vask::http::server;

struct Answer {
  int status = 0;
  json body;
};

// Parses the recorded body as JSON, so an answer that is empty or not JSON throws out of
// json::parse and fails the test before a field is compared.
Answer Send(const std::exception& e) {
  auto req = srv::testing::NewRequest("GET", "/api/v1/remote-backup/tasks");
  srv::testing::ResponseRecorder rec;
  vask::http::router::Context c(req, rec);
  SendRemoteBackupError(c, e);
  return {rec.Code(), json::parse(rec.Body())};
}

// Puts two layers around e, so a row using it passes only if the kind is found below the outermost
// error. The layers also show in the text: ErrConnFailed reads "outer: inner: can't establish the
// connection to destination server".
Error Wrapped(const Error& e) { return Error("outer", Error("inner", e)); }

// One case of the table: the error to send and the answer expected for it. make is a function, so
// the error is built inside the loop, under the row's trace.
struct Row {
  std::string name;
  std::function<Error()> make;
  int status;
  std::string msg;
  json metadata;  // null: none
};

// Where msg is a general phrase such as "Bad Request" or "Duplicated resource", the reason is
// expected under "error" in the metadata. The name conflict row is wrapped, yet expects no "outer:
// inner:", because the function answers that kind with an error of its own instead of the one it
// was given.
TEST(SendRemoteBackupErrorTest, AnswersEachKindByItsValueThroughWrapping) {
  const std::vector<Row> rows = {
      {"invalid body", [] { return frame::WrapSuffix(frame::ErrInvalidRequestBody(), "destinationDir must be set"); },
       400, "Bad Request", {{"error", "invalid request body: destinationDir must be set"}}},
      {"owner only",
       [] {
         // The suffix goes behind the text of ErrNoPermission and the answer is still 403, so
         // added text must not hide the kind.
         return frame::WrapSuffix(frame::ErrNoPermission(), "modification to remote is only allowed for the owner");
       },
       403, "no permission: modification to remote is only allowed for the owner", nullptr},
      {"expired with dates", [] { return Wrapped(ncsapi::SubscriptionExpiredError("2025-01-01", "2025-02-01")); }, 402,
       "outer: inner: ncs: subscription expired",
       {{"code", "ErrNCSSubscriptionExpired"}, {"expiredAt", "2025-01-01"}, {"dataWillBeDeletedAt", "2025-02-01"}}},
      {"expired, one date", [] { return ncsapi::SubscriptionExpiredError(std::nullopt, "2025-02-01"); }, 402,
       "ncs: subscription expired", {{"code", "ErrNCSSubscriptionExpired"}, {"dataWillBeDeletedAt", "2025-02-01"}}},
      {"ncs quota", [] { return Wrapped(ncs::ErrQuotaExceeded()); }, 507, "outer: inner: ncs: quota exceeded",
       {{"code", "ErrNCSQuotaExceeded"}}},
      {"no subscription", [] { return ncs::ErrNoSubscription(); }, 402, "ncs: no subscription",
       {{"code", "ErrNCSNoSubscription"}}},
      {"expired", [] { return ncs::ErrSubscriptionExpired(); }, 402, "ncs: subscription expired",
       {{"code", "ErrNCSSubscriptionExpired"}}},
      {"suspended", [] { return ncs::ErrDeviceSuspended(); }, 403, "ncs: device suspended",
       {{"code", "ErrNCSSuspended"}}},
      {"unreachable", [] { return Wrapped(ncs::ErrUnreachable()); }, 503, "outer: inner: ncs: cloud storage unreachable",
       {{"code", "ErrCloudUnreachable"}}},
      {"not found", [] { return Error("task", rb::ErrNotFound()); }, 404, "task: not found", nullptr},
      {"unknown account", [] { return Error("failed to get account", rb::ErrAccountNotFound()); }, 404,
       "failed to get account: account not found", nullptr},
      {"account id", [] { return rb::ErrInvalidAccountID(); }, 400, "Bad Request",
       {{"error", "invalid account id"}}},
      {"unknown run", [] {
         // The code kTaskRunNotFound sits on this error itself, and the database error is its
         // cause. The code is what makes the answer 404: RecordNotFound without it, as in the
         // database row, ends as 500.
         return Error(vask::errors::Kind::kNotFound, "task run not found", vask::database::RecordNotFound(),
                      std::string(rb::kTaskRunNotFound));
       }, 404, "task run not found: record not found", nullptr},
      {"error list missing", [] { return Wrapped(rb::ErrErrorListNotFound()); }, 404,
       "outer: inner: error list file not found", nullptr},
      {"not supported", [] { return Error("operation foo", rb::ErrNotSupported()); }, 400, "Bad Request",
       {{"error", "operation foo: not supported"}}},
      {"invalid remote", [] { return Error("create remote err", rb::InvalidRemoteError("remote config tmp-x not found")); },
       400, "Bad Request", {{"error", "create remote err: invalid remote: remote config tmp-x not found"}}},
      {"name conflict", [] { return Wrapped(rb::ErrConflictTaskName()); }, 400, "Bad Request",
       {{"error", "the name already exists"}}},
      {"owner deleted", [] { return frame::ErrTaskOwnerDeleted(); }, 403, "task owner has been deleted", nullptr},
      {"owner deactivated", [] { return frame::ErrTaskOwnerDeactivated(); }, 403, "task owner has been deactivated",
       nullptr},
      {"already running", [] { return Wrapped(rb::ErrTaskAlreadyRunning()); }, 409,
       "outer: inner: backup task is already running", nullptr},
      {"linked tasks", [] { return rb::ErrAccountHasLinkedTasks(); }, 409, "account has linked tasks", nullptr},
      {"directory not found", [] { return Wrapped(rb::ErrDirectoryNotFound()); }, 404,
       "outer: inner: directory not found", nullptr},
      {"storage quota", [] { return Wrapped(rb::ErrStorageQuotaExceeded()); }, 507,
       "outer: inner: storage quota exceeded", {{"code", "E_STORAGE_QUOTA_EXCEEDED"}}},
      {"rate limit", [] { return rb::ErrRateLimitExceeded(); }, 429, "rate limit exceeded",
       {{"code", "E_RATE_LIMIT_EXCEEDED"}}},
      {"bucket name", [] { return rb::ErrInvalidBucketName(); }, 400, "invalid bucket name",
       {{"code", "E_INVALID_BUCKET_NAME"}}},
      {"smb mount", [] { return Wrapped(rb::ErrSMBMount()); }, 404, "SMB share not found", nullptr},
      {"destination not there", [] { return Wrapped(rb::ErrDstNotFound()); }, 404,
       "outer: inner: destination folder not found", {{"code", "E_DST_NOT_FOUND"}}},
      {"local destination without a drive", [] { return Wrapped(rb::ErrInvalidLocalRemotePath()); }, 400,
       "Bad Request", {{"error", "outer: inner: invalid local remote path"}}},
      {"conn failed", [] { return Wrapped(rb::ErrConnFailed()); }, 403,
       "outer: inner: can't establish the connection to destination server", {{"code", "E_CONN_FAILED"}}},
      {"task removed", [] { return rb::ErrTaskRemoved(); }, 403, "backup task has been removed",
       {{"code", "E_TASK_DELETED"}}},
      {"destination conflict", [] { return Wrapped(rb::ErrDstConflict()); }, 409, "Duplicated resource",
       {{"error", "destination conflict"}}},
      {"api source isolated", [] { return Wrapped(frame::ErrSourceDriveNFSIsolated()); }, 403, "Forbidden",
       {{"code", "E_SRC_NFS_ISOLATED"}}},
      {"api destination isolated", [] { return frame::ErrDestinationDriveNFSIsolated(); }, 403, "Forbidden",
       {{"code", "E_DST_NFS_ISOLATED"}}},
      {"engine source isolated", [] { return rb::ErrSrcNFSIsolated(); }, 500, "Internal Server Error",
       {{"error", "internal error"}}},
      {"engine destination isolated", [] { return rb::ErrDstNFSIsolated(); }, 500, "Internal Server Error",
       {{"error", "internal error"}}},
      {"reauth", [] { return Wrapped(rb::ErrReauthRequired()); }, 403, "outer: inner: re-authentication required",
       {{"code", "E_NEED_REAUTH"}}},
      {"database", [] { return Error("get tasks", vask::database::RecordNotFound()); }, 500, "Internal Server Error",
       {{"error", "internal error"}}},
  };
  for (const auto& r : rows) {
    // The rows share the checks below, so the trace is what tells which row failed. EXPECT keeps
    // the loop going after a failure, and the remaining rows still run.
    SCOPED_TRACE(r.name);
    const auto a = Send(r.make());
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.body["err"]["msg"], r.msg) << a.body.dump();
    // No metadata may be written as a missing key or as null; both forms pass.
    if (r.metadata.is_null()) {
      EXPECT_TRUE(!a.body["err"].contains("metadata") || a.body["err"]["metadata"].is_null()) << a.body.dump();
    } else {
      // Compares the whole object, so a surplus key fails as a missing one does. The row with one
      // date relies on this to show that expiredAt is left out and not sent empty.
      EXPECT_EQ(a.body["err"]["metadata"], r.metadata) << a.body.dump();
    }
    // Error answers carry an empty array as data, not null and not a missing key.
    EXPECT_EQ(a.body["err"]["data"], json::array()) << a.body.dump();
  }
}

// A combined error matches a kind when one of its members does, so the order of the checks in
// SendRemoteBackupError picks the status, not the order of the members.
TEST(SendRemoteBackupErrorTest, CombinedErrorsAnswerByTheirMembers) {
  // A missing destination alone answers 404, but the missing source beside it rules that branch
  // out and the pair falls through to the 403 kinds. The two members have different codes, which
  // are answered as E_MULTI_ERRORS.
  const auto folders = Send(model::CombinedError({Error("a", rb::ErrSrcNotFound()), Error("b", rb::ErrDstNotFound())}));
  EXPECT_EQ(folders.status, 403);
  EXPECT_EQ(folders.body["err"]["msg"], "a: source folder not found; b: destination folder not found");
  EXPECT_EQ(folders.body["err"]["metadata"], json({{"code", "E_MULTI_ERRORS"}}));
  // An invalid and an expired token are two kinds but share one client code, so this pair keeps
  // E_INVALID_TOKEN and does not become E_MULTI_ERRORS.
  const auto tokens = Send(model::CombinedError({rb::ErrInvalidToken(), Error("x", rb::ErrTokenExpired())}));
  EXPECT_EQ(tokens.status, 403);
  EXPECT_EQ(tokens.body["err"]["metadata"], json({{"code", "E_INVALID_TOKEN"}}));
  // A batch whose one failure is a missing task still answers 404.
  const auto batch = Send(model::CombinedError({Error("task x", Error("task", rb::ErrNotFound())),
                                                Error("task y", Error(vask::errors::Kind::kInternal, "disk"))}));
  // The "disk" member matches none of the listed kinds and does not turn the answer into a 500;
  // the not-found value, two layers deep in the other member, decides.
  EXPECT_EQ(batch.status, 404);
}

TEST(SendRemoteBackupErrorTest, AnUnrecognisedErrorKeepsItsTextOutOfTheAnswer) {
  // A std::runtime_error carries no code and has no members, so it runs through the whole list to
  // the final 500.
  const auto a = Send(std::runtime_error("pq: password authentication failed for user x"));
  EXPECT_EQ(a.status, 500);
  // Searches the whole serialized body, so the text may not turn up in the metadata either.
  EXPECT_EQ(a.body.dump().find("password"), std::string::npos);
}

}  // namespace
}  // namespace sundrel::api::remotebackupapi
