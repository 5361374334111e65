/*
 * Makes the backup's own errors and turns a failure into the one reason code that clients are
 * told. Each error is built from a constant that ClassifyNCSReason later looks for with HasCode,
 * so both sides must keep using the same one.
 */
#include "internal/remotebackup/ncsbackup/notifiers.h"

#include <system_error>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/ncs/ncs.h"

namespace sundrel::remotebackup::ncsbackup {

vask::errors::Error ErrStorageFull() {
  return {vask::errors::Kind::kConflict, std::string(kErrStorageFull), std::string(kErrStorageFull)};
}
vask::errors::Error ErrSnapshotNotFound() {
  return {vask::errors::Kind::kNotFound, std::string(kErrSnapshotNotFound), std::string(kErrSnapshotNotFound)};
}
vask::errors::Error ErrItemNotFound() {
  return {vask::errors::Kind::kNotFound, std::string(kErrItemNotFound), std::string(kErrItemNotFound)};
}

namespace {

// Comparing with std::errc matches the condition and not a raw number, so a system error for a
// full disk is recognised whichever standard category it carries.
bool IsNoSpace(const std::exception& e) {
  const auto* sys = dynamic_cast<const std::system_error*>(&e);
  return sys && sys->code() == std::errc::no_space_on_device;
}

}  // namespace

// The first match returns, so moving a line changes the code reported for an error that fits
// several causes.
std::string ClassifyNCSReason(const std::exception* err) {
  if (!err) return {};
  const auto& e = *err;
  using vask::errors::HasCode;
  if (Is(e, kNcsDriveLocked)) return std::string(kReasonDriveLocked);
  if (Is(e, kNcsDriveNFSIsolated)) return std::string(kReasonDriveIsolated);
  if (HasCode(e, kErrStorageFull) || IsNoSpace(e)) return std::string(kReasonStorageFull);
  if (HasCode(e, ncs::kQuotaExceeded)) return std::string(kReasonQuotaExceeded);
  if (HasCode(e, ncs::kNoSubscription)) return std::string(kReasonNoSubscription);
  if (HasCode(e, ncs::kSubscriptionExpired)) return std::string(kReasonSubscriptionExpired);
  if (HasCode(e, ncs::kDeviceSuspended)) return std::string(kReasonSuspended);
  // A missing version and a missing item share one reason.
  if (HasCode(e, kErrSnapshotNotFound) || HasCode(e, kErrItemNotFound)) return std::string(kReasonSnapshotDropped);
  if (Is(e, kSrcNotFound)) return std::string(kReasonDriveNotFound);
  if (ncs::IsCloudUnreachable(e)) return std::string(kReasonCloudUnreachable);
  return std::string(kReasonUnknown);
}

}  // namespace sundrel::remotebackup::ncsbackup
