// The automatic password removal: a pool keeps its password only while
// something encrypted depends on it. Shared drive deletions trigger it.
#include <any>

#include <fmt/format.h>

#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/pool_ops.h"
#include "internal/shareddriveevent/event.h"
#include "vask/errors/error.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::encryption::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr int kDriveDeleteRetries = 10;

// Holds the error as a value so that the caller can choose to report it or to rethrow it.
// attempted says whether the deletion itself was reached.
Removal Failed(bool attempted, const Error& e) { return Removal{attempted, std::make_exception_ptr(e)}; }

// Asks one of the drive rows' questions; an unset one fails, so that a
// password is never removed on a guess.
bool Ask(const std::function<bool(const std::string&)>& fn, const std::string& pool_id) {
  if (!fn) throw Error(Kind::kUnavailable, std::string(kErrDriveStatusUnavailable), std::string(kErrDriveStatusUnavailable));
  return fn(pool_id);
}

}  // namespace

// Has four outcomes: an empty Removal when there is nothing to do, an error with attempted false
// when a check failed, an error with attempted true when the deletion failed, and attempted true
// without an error when the password is gone. A check that cannot be answered stops the removal.
Removal PoolOps::CheckAndDeletePasswordIfPossible(const std::string& pool_id, std::int64_t expected_revision) {
  if (!Provisioned(pool_id)) {
    return Failed(false, Error(Kind::kConflict, std::string(kErrStoragePoolNotReady), std::string(kErrStoragePoolNotReady)));
  }
  std::int64_t current = 0;
  try {
    current = s_.passwords->GetPasswordRevision(pool_id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, kErrPasswordNotSet)) return {};
    return Failed(false, vask::errors::Wrapf(e, "get password revision failed"));
  }
  // The caller decided on the basis of an earlier revision. If it expected 5 and finds 6, the
  // password was changed meanwhile, and the new one must not be deleted by the old request.
  if (current != expected_revision) {
    logger_.Infof("password revision changed ({} -> {}) for storage pool {}, skip delete trigger", expected_revision,
                  current, pool_id);
    return {};
  }
  bool protected_drives = false;
  bool failed_drives = false;
  bool m365_pending = false;
  try {
    protected_drives = Ask(s_.deps->has_protected_drives, pool_id);
  } catch (const std::exception& e) {
    return Failed(false, vask::errors::Wrapf(e, "check protected drives failed"));
  }
  try {
    failed_drives = Ask(s_.deps->has_unencrypted_with_err_drives, pool_id);
  } catch (const std::exception& e) {
    return Failed(false, vask::errors::Wrapf(e, "check unencrypted with err drives failed"));
  }
  // Unlike the two questions above, a missing handler is no error: it counts as having no pending
  // data.
  if (auto handler = *s_.m365) {
    try {
      m365_pending = handler->HasPendingEncryptedData(vask::ctx::Background(), pool_id);
    } catch (const std::exception& e) {
      return Failed(false, vask::errors::Wrapf(e, "check M365 pending encrypted data failed"));
    }
  }
  if (protected_drives || failed_drives || m365_pending) return {};
  try {
    s_.passwords->DeletePassword(pool_id);
  } catch (const std::exception& e) {
    return Failed(true, vask::errors::Wrapf(e, "delete password failed"));
  }
  // Done after the deletion has succeeded, so a failed one leaves the unlock state as it was. A
  // pool with no password set still counts as unlocked in IsStoragePoolUnlocked.
  s_.unlock_set->Remove(pool_id);
  logger_.Infof("password of storage pool {} has been removed successfully at password delete trigger", pool_id);
  return Removal{true, nullptr};
}

Removal PoolOps::CheckAndTriggerPasswordDelete(const std::string& pool_id, std::int64_t expected_revision,
                                               const model::NosUser& user) {
  Removal rm = CheckAndDeletePasswordIfPossible(pool_id, expected_revision);
  if (rm.error) {
    // A failure is reported only when the deletion was tried; a failed check goes back to the
    // caller without a report. The flag passed on is true for failure and false for success.
    if (rm.attempted) reporter_.AllResourcesDecryption(pool_id, true, user);
    return rm;
  }
  if (!rm.attempted) return {};
  reporter_.AllResourcesDecryption(pool_id, false, user);
  reporter_.EncryptionDisabledEvent(pool_id, user);
  return rm;
}

bool PoolOps::CheckAndDeletePassword(const std::string& pool_id, std::int64_t expected_revision) {
  // One step against a batch that would encrypt drives of the pool between
  // the check and the removal: both take the busy guard.
  BusyGuard guard(*s_.busy);
  const Removal rm = CheckAndDeletePasswordIfPossible(pool_id, expected_revision);
  // Turned back into an exception, which the callers running this under RunWithRetries rely on to
  // notice a failure. A false result means nothing was deleted and is not an error.
  if (rm.error) std::rethrow_exception(rm.error);
  return rm.attempted;
}

void PoolOps::HandleSharedDriveDeleted(const model::SharedDrive& drive) {
  const std::string& pool_id = drive.settings.storage_pool_id;
  std::int64_t revision = 0;
  try {
    revision = s_.passwords->GetPasswordRevision(pool_id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, kErrPasswordNotSet)) return;
    throw vask::errors::Wrapf(e, "get password revision of pool {} failed", pool_id);
  }
  // A default time means no deactivation was recorded, and the comparison is skipped.
  if (drive.deactivated_at != model::Time{}) {
    const std::int64_t deactivated =
        std::chrono::duration_cast<std::chrono::seconds>(drive.deactivated_at.time_since_epoch()).count();
    // Compares the revision with the deactivation time in whole Unix seconds. For a drive
    // deactivated at 1000, a revision of 1000 or 1200 means the password was set then or later, so
    // it is kept; 900 goes on to the check. Equality also skips, because the time was cut to full
    // seconds.
    if (revision >= deactivated) {
      logger_.Infof("password revision {} >= drive deactivation time {} for pool {}, skip delete trigger", revision,
                    deactivated, pool_id);
      return;
    }
  }
  try {
    RunWithRetries(s_.deps->retry, kDriveDeleteRetries, [&] { CheckAndDeletePassword(pool_id, revision); });
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "check and delete pool {} password failed", pool_id);
  }
}

void PoolOps::OnSharedDriveDeleted(vask::observer::subject::Observable& subject) {
  // The subscriber holds a bare pointer to this object, which therefore has to outlive the
  // notifications.
  subject.Register(vask::observer::subscriber::New([this](const std::any& value) {
    // The pointer form of any_cast gives null for another payload type instead of throwing, so
    // foreign events are ignored.
    const auto* e = std::any_cast<shareddriveevent::Event>(&value);
    if (e == nullptr || e->action != shareddriveevent::Action::kDelete) return;
    // Caught here so that a failed password removal does not throw into the code that announced
    // the deletion.
    try {
      HandleSharedDriveDeleted(e->shared_drive);
    } catch (const std::exception& err) {
      logger_.Errorf("execute post function of delete shared drive: {} failed: {}", e->shared_drive.basic.id.String(),
                     err.what());
    }
  }));
}

}  // namespace sundrel::encryption::storage
