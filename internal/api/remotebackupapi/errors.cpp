#include "internal/api/remotebackupapi/errors.h"

#include <map>
#include <optional>
#include <string>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/ncsapi/ncsapi.h"
#include "internal/model/combined_error.h"
#include "internal/remotebackup/errors.h"
#include "internal/ncs/ncs.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::remotebackupapi {
namespace {

namespace rb = remotebackup;
using vask::http::router::Context;

void Coded(Context& c, int status, std::string msg, std::string code,
           const std::map<std::string, std::string>& extra = {}) {
  vask::http::responses::Error err;
  err.message = std::move(msg);
  std::map<std::string, vask::meta::Any> meta{{"code", std::move(code)}};
  for (const auto& [k, v] : extra) meta[k] = v;
  err.metadata = std::move(meta);
  vask::http::responses::Single out;
  out.type = std::string(vask::http::responses::kSingle);
  out.err = std::move(err);
  c.JSON(status, out);
}

void Plain(Context& c, int status, std::string msg) {
  vask::http::responses::Single out;
  out.type = std::string(vask::http::responses::kSingle);
  out.err = vask::http::responses::Error{.message = std::move(msg)};
  c.JSON(status, out);
}

// The kinds answered 403 with the engine's code.
constexpr std::string_view kForbiddenKinds[] = {
    rb::kConnFailed,          rb::kRsyncAuthFailed,     rb::kRsyncSrcInaccessible, rb::kDstNotFound,
    rb::kSrcNotFound,         rb::kSrcLocked,           rb::kAccessDenied,         rb::kInvalidToken,
    rb::kTokenExpired,        rb::kRunWhileRenaming,    rb::kModifyWhileRunning,   rb::kTaskRemoved,
    rb::kRemoteTypeImmutable, rb::kDstDriveLocked,      rb::kDstDriveDeactivated,  rb::kDstUSBEjected,
    rb::kSrcDstOverlap,       rb::kInvalidAccessKey,    rb::kInvalidSecretKey,     rb::kInsufficientAccess,
    rb::kStorageCapExceeded,  rb::kTransactionCapExceeded,
};

bool HoldsAny(const std::exception& e, std::initializer_list<std::string_view> codes) {
  for (auto code : codes) {
    if (Holds(e, code)) return true;
  }
  return false;
}

}  // namespace

bool Holds(const std::exception& e, std::string_view code) {
  if (vask::errors::HasCode(e, code)) return true;
  if (const auto* combined = dynamic_cast<const model::CombinedError*>(&e)) {
    for (const auto& member : combined->Errors()) {
      if (Holds(member, code)) return true;
    }
  }
  return false;
}

void SendRemoteBackupError(Context& c, const std::exception& err) {
  if (frame::SendError(c, err)) return;
  if (auto state = ncsapi::NCSAccessStateRender(err)) {
    return Coded(c, state->status, err.what(), state->code, state->metadata);
  }
  if (ncs::IsCloudUnreachable(err)) return Coded(c, 503, err.what(), std::string(kErrCloudUnreachable));
  if (HoldsAny(err, {rb::kNotFound, rb::kAccountNotFound, rb::kTaskRunNotFound, rb::kErrorListNotFound})) {
    return c.NotFound(err.what());
  }
  if (Holds(err, rb::kInvalidAccountID)) return c.BadRequest(err);
  if (Holds(err, rb::kNotSupported)) return c.BadRequest(err);
  // A remote the caller names that does not exist (or that the operation
  // cannot take) is the caller's mistake, answered as "not supported" is.
  if (Holds(err, rb::kInvalidRemote)) return c.BadRequest(err);
  // A local destination that names no drive (one that begins with "/").
  if (Holds(err, rb::kInvalidLocalRemotePath)) return c.BadRequest(err);
  if (Holds(err, rb::kConflictTaskName)) return c.BadRequest(frame::ErrNameAlreadyExists());
  if (HoldsAny(err, {frame::kErrTaskOwnerDeleted, frame::kErrTaskOwnerDeactivated})) {
    return Plain(c, 403, err.what());
  }
  if (HoldsAny(err, {rb::kTaskAlreadyRunning, rb::kAccountHasLinkedTasks})) return Plain(c, 409, err.what());
  if (Holds(err, rb::kDirectoryNotFound)) return c.NotFound(err.what());
  if (Holds(err, rb::kStorageQuotaExceeded)) return Coded(c, 507, err.what(), rb::ToErrCode(&err));
  if (Holds(err, rb::kRateLimitExceeded)) return Coded(c, 429, err.what(), rb::ToErrCode(&err));
  if (Holds(err, rb::kInvalidBucketName)) return Coded(c, 400, err.what(), rb::ToErrCode(&err));
  if (Holds(err, rb::kSMBMount)) return c.NotFound("SMB share not found");
  // A destination the caller names that is not there is not found, with the
  // code clients know it by; together with a missing source it stays one of
  // the several refusals below.
  if (Holds(err, rb::kDstNotFound) && !Holds(err, rb::kSrcNotFound)) {
    return Coded(c, 404, err.what(), rb::ToErrCode(&err));
  }
  for (auto code : kForbiddenKinds) {
    if (Holds(err, code)) return Coded(c, 403, err.what(), rb::ToErrCode(&err));
  }
  if (Holds(err, rb::kDstConflict)) return c.DuplicatedResource(rb::ErrDstConflict());
  // This API's own NFS-isolation values; the engine's values of the same
  // texts are other values and end below.
  if (Holds(err, frame::kErrSourceDriveNFSIsolated)) return Coded(c, 403, "Forbidden", std::string(kErrCodeSrcNFSIsolated));
  if (Holds(err, frame::kErrDestinationDriveNFSIsolated)) return Coded(c, 403, "Forbidden", std::string(kErrCodeDstNFSIsolated));
  if (Holds(err, rb::kReauthRequired)) return Coded(c, 403, err.what(), rb::ToErrCode(&err));
  c.InternalError(frame::ErrInternal());
}

}  // namespace sundrel::api::remotebackupapi
