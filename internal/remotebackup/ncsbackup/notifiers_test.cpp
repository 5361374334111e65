/*
 * Runs ClassifyNCSReason over a table of failures and the code expected for each. Most are put
 * inside an outer error first, so the cause has to be found below the top. The codes are spelled
 * out as text, so a changed constant shows up as a failed case.
 */
#include "internal/remotebackup/ncsbackup/notifiers.h"

#include <system_error>

#include <gtest/gtest.h>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/ncs/ncs.h"

namespace sundrel::remotebackup::ncsbackup {
namespace {

TEST(ClassifyNCSReason, EachCauseHasItsCodeAlsoWhenWrappedAndTheFirstMatchWins) {
  struct Case {
    std::exception_ptr err;
    std::string want;
  };
  // The outer error adds only a message, as a caller would when passing a failure on.
  auto wrap = [](const vask::errors::Error& e) {
    return std::make_exception_ptr(vask::errors::Error("restore drive", e));
  };
  // The two near misses matter as well: a cloud answer of 404 is not an unreachable cloud, and the
  // words "quota exceeded" in a plain exception count for nothing.
  const std::vector<Case> cases = {
      {wrap(ErrNcsDriveLocked()), "E_DRIVE_LOCKED"},
      {wrap(ErrNcsDriveNFSIsolated()), "E_DRIVE_ISOLATED"},
      {wrap(ErrStorageFull()), "E_STORAGE_FULL"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_space_on_device), "write")),
       "E_STORAGE_FULL"},
      {wrap(ncs::ErrQuotaExceeded()), "E_NCS_QUOTA_EXCEEDED"},
      {wrap(ncs::ErrNoSubscription()), "E_NCS_NO_SUBSCRIPTION"},
      {wrap(ncs::ErrSubscriptionExpired()), "E_NCS_SUBSCRIPTION_EXPIRED"},
      {wrap(ncs::ErrDeviceSuspended()), "E_NCS_SUSPENDED"},
      {wrap(ErrSnapshotNotFound()), "E_SNAPSHOT_DROPPED"},
      {wrap(ErrItemNotFound()), "E_SNAPSHOT_DROPPED"},
      {wrap(ErrSrcNotFound()), "E_DRIVE_NOT_FOUND"},
      {wrap(ncs::ErrUnreachable()), "E_CLOUD_UNREACHABLE"},
      {wrap(ncs::CloudStorageError(503, "busy")), "E_CLOUD_UNREACHABLE"},
      {wrap(ncs::CloudStorageError(404, "gone")), "E_UNKNOWN"},
      {std::make_exception_ptr(std::runtime_error("quota exceeded")), "E_UNKNOWN"},
      // A locked drive outranks the unreachable cloud it also hit.
      {std::make_exception_ptr(vask::errors::Error("x", vask::errors::Error("y", ErrNcsDriveLocked()))),
       "E_DRIVE_LOCKED"},
  };
  for (const auto& c : cases) {
    try {
      // An exception_ptr can be read only by throwing it again, and &e is used while the handler
      // still holds the exception.
      std::rethrow_exception(c.err);
    } catch (const std::exception& e) {
      EXPECT_EQ(ClassifyNCSReason(&e), c.want) << e.what();
    }
  }
  EXPECT_EQ(ClassifyNCSReason(nullptr), "");
}

}  // namespace
}  // namespace sundrel::remotebackup::ncsbackup
