// Pool password set-up, change and removal.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/pool_ops.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// The code serves as the message too, so what() shows the bare code.
Error Coded(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

bool IsPasswordNotSet(const std::exception& e) { return vask::errors::HasCode(e, kErrPasswordNotSet); }

// The drives of `ids` that are among `drives`, in the order of `ids`.
std::vector<model::Uuid> Among(const std::vector<model::Uuid>& ids, const std::vector<model::EncryptionDrive>& drives) {
  // Compares ids by their text form. With ids a, b, c and drives c, a the result is a, c; with no
  // drives it is empty.
  std::set<std::string> have;
  for (const auto& d : drives) have.insert(d.id.String());
  std::vector<model::Uuid> out;
  for (const auto& id : ids) {
    if (have.contains(id.String())) out.push_back(id);
  }
  return out;
}

}  // namespace

// The exchange lets just one of several simultaneous callers through. When it throws, the object
// was never built and its destructor does not run, so the flag of the operation in progress stays
// set.
BusyGuard::BusyGuard(std::atomic<bool>& busy) : busy_(&busy) {
  bool expected = false;
  if (!busy.compare_exchange_strong(expected, true)) throw Coded(Kind::kConflict, kErrSystemBusy);
}

BusyGuard::~BusyGuard() { Release(); }

// Clearing the pointer makes a second call do nothing. Without that, the destructor after an early
// release could clear a flag that another operation has taken since.
void BusyGuard::Release() {
  if (busy_ != nullptr) busy_->store(false);
  busy_ = nullptr;
}

PoolOps::PoolOps(ManagerState state) : s_(state), logger_(*s_.logger), reporter_(*s_.deps, *s_.logger) {}

// Background tasks use this object through a captured pointer, so it must not go before they have
// ended.
PoolOps::~PoolOps() { WaitForBackgroundTasks(); }

void PoolOps::Background(std::function<void()> fn) {
  tasks_.Start([this, fn = std::move(fn)](std::stop_token) mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      // The operation's caller has long returned, so the log is the only place left for the error.
      logger_.Errorf("storage encryption background task failed: {}", e.what());
    }
    // What the task holds (the busy guard among it) goes with it.
    fn = nullptr;
  });
}

// The tasks take no stop: this waits for every one of them to end, those
// started meanwhile included, and later ones still run.
void PoolOps::WaitForBackgroundTasks() { tasks_.Stop(); }

// With no callback set, every pool counts as provisioned.
bool PoolOps::Provisioned(const std::string& pool_id) const {
  return !s_.deps->pool_provisioned || s_.deps->pool_provisioned(pool_id);
}

void PoolOps::SetupPassword(const vask::ctx::Context&, const std::string& pool_id, std::string_view password) {
  BusyGuard guard(*s_.busy);
  if (!Provisioned(pool_id)) throw Coded(Kind::kConflict, kErrStoragePoolNotReady);
  // An unset callback skips the check. One that throws stops the set-up, so an unknown state is
  // not taken for "no protected drives".
  if (s_.deps->has_protected_drives) {
    bool protected_drives = false;
    try {
      protected_drives = s_.deps->has_protected_drives(pool_id);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "check protected drives err");
    }
    if (protected_drives) throw Coded(Kind::kConflict, kErrSomeDrivesProtected);
  }
  s_.passwords->SetupPassword(pool_id, password);
  // Reached only after the store accepted the password; a failed set-up leaves the unlock set
  // unchanged.
  s_.unlock_set->Add(pool_id);
  logger_.Infof("setup password of storage pool {} successfully", pool_id);
}

std::vector<EncryptionStoragePoolPasswordInfo> PoolOps::GetAllPasswordInfo(const vask::ctx::Context&) {
  std::vector<zdpath::ServicePathPtr> paths;
  try {
    paths = s_.deps->service_paths->AllServicePaths();
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get all service paths");
  }
  std::vector<EncryptionStoragePoolPasswordInfo> out;
  for (const auto& sp : paths) {
    const std::string pool_id = sp->StoragePoolID();
    if (!Provisioned(pool_id)) continue;
    EncryptionStoragePoolPasswordInfo info;
    info.storage_pool_id = pool_id;
    try {
      // The revision itself is dropped: the call serves to learn whether a password exists. Only
      // kErrPasswordNotSet counts as "no"; another error ends the whole listing instead of showing
      // a pool wrongly as not set.
      s_.passwords->GetPasswordRevision(pool_id);
      info.set = true;
    } catch (const std::exception& e) {
      if (!IsPasswordNotSet(e)) throw vask::errors::Wrapf(e, "get password revision of storage pool {}", pool_id);
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Runs inside a background task, queues the drives and then waits for the batch. Failures are
// logged and not thrown, since the password question is settled by then. On the early returns the
// guard stays held until the task ends.
void PoolOps::EncryptAgain(const std::string& pool_id, const std::string& password, std::vector<model::Uuid> profiles,
                           std::vector<model::Uuid> shared, BusyGuard& guard, const model::NosUser& user,
                           std::string_view why) {
  if (profiles.empty() && shared.empty()) return;
  if (!s_.deps->encrypt_drives) {
    logger_.Errorf("failed to re-encrypt affected drives while updating the password of storage pool {}: {}", pool_id,
                   "drive encryption is not available");
    return;
  }
  std::future<DriveBatchResult> batch;
  try {
    batch = s_.deps->encrypt_drives(pool_id, password, profiles, shared);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to re-encrypt affected drives while updating the password of storage pool {}: {}", pool_id,
                   e.what());
    return;
  }
  logger_.Infof("affected drives of storage pool {} have been queued for encryption with {} password", pool_id, why);
  // The drives read "encrypting" now: other pool-wide operations may start.
  guard.Release();
  DriveBatchResult result;
  try {
    // Blocks the task until the whole batch is done, and rethrows an error stored in the future.
    result = batch.get();
  } catch (const std::exception& e) {
    logger_.Errorf("re-encryption of affected drives of storage pool {} failed: {}", pool_id, e.what());
    return;
  }
  reporter_.Batch(pool_id, "encrypt", result, user);
}

// Returns a result only when no drive failed. `partial` is filled when single drives failed, and
// left untouched when the decryption as a whole threw. With 2 failed and 5 succeeded drives the
// log says "2 of 7".
std::optional<DriveBatchResult> PoolOps::AllDecrypted(PoolDecryption& dec, const std::string& pool_id,
                                                      std::string_view op, DriveBatchResult* partial) {
  DriveBatchResult r;
  try {
    r = dec.result.get();
  } catch (const std::exception& e) {
    logger_.Errorf("{}: decryption of storage pool {} failed: {}", op, pool_id, e.what());
    return std::nullopt;
  }
  if (!r.failed_drives.empty()) {
    logger_.Errorf("{}: failed to decrypt all drives of storage pool {}: {} of {} drives have failed", op, pool_id,
                   r.failed_drives.size(), r.failed_drives.size() + r.succeeded_drives.size());
    if (partial != nullptr) *partial = std::move(r);
    return std::nullopt;
  }
  logger_.Infof("{}: all drives of storage pool {} have been decrypted successfully", op, pool_id);
  return r;
}

// The checks and the start of the decryption run in the call, so their errors reach the caller.
// The rest runs in a task: wait for the drives, change the password, encrypt the drives again.
void PoolOps::UpdatePassword(const vask::ctx::Context&, const model::NosUser& user, const std::string& pool_id,
                             std::string_view new_password) {
  // Shared because std::function needs a copyable callable. If a check below throws, the only
  // owner goes and frees the flag.
  auto guard = std::make_shared<BusyGuard>(*s_.busy);
  if (!Provisioned(pool_id)) throw Coded(Kind::kConflict, kErrStoragePoolNotReady);
  // Throws kErrAuthRequired for a locked pool, which is why the caller need not pass the old
  // password.
  auto current = std::make_shared<WipedString>(s_.passwords->GetPassword(pool_id));
  // Refused before every drive is decrypted for a change the store refuses.
  if (new_password.size() > kBcryptMaxBytes) throw Coded(Kind::kInvalid, kErrPasswordTooLong);
  if (!s_.deps->decrypt_all_drives) {
    throw vask::errors::Unavailable("drive encryption is not available");
  }
  auto dec = std::make_shared<PoolDecryption>(s_.deps->decrypt_all_drives(pool_id, current->Get()));
  // new_password is a view into the caller's memory, which may be gone when the task runs, so the
  // task gets its own copy.
  auto next = std::make_shared<WipedString>(std::string(new_password));
  Background([this, guard, current, next, dec, user, pool_id] {
    DriveBatchResult partial;
    if (!AllDecrypted(*dec, pool_id, "update password", &partial)) {
      reporter_.KeyUpdate(pool_id, true, user);
      // The drives already decrypted go back under the unchanged password.
      EncryptAgain(pool_id, current->Get(), Among(dec->storage_profile_ids, partial.succeeded_drives),
                   Among(dec->shared_drive_ids, partial.succeeded_drives), *guard, user, "the unchanged");
      return;
    }
    try {
      // Only tried once every drive is decrypted, so no drive is left locked with a password the
      // store no longer knows. If it fails, all the drives go back under the old one.
      s_.passwords->UpdatePassword(pool_id, current->Get(), next->Get());
    } catch (const std::exception& e) {
      logger_.Errorf("failed to update password of storage pool {}: {}", pool_id, e.what());
      reporter_.KeyUpdate(pool_id, true, user);
      EncryptAgain(pool_id, current->Get(), dec->storage_profile_ids, dec->shared_drive_ids, *guard, user,
                   "the unchanged");
      return;
    }
    // The cache holds the new password from now on.
    try {
      s_.passwords->VerifyPassword(pool_id, next->Get());
    } catch (const std::exception& e) {
      logger_.Errorf("failed to cache the new password of storage pool {}: {}", pool_id, e.what());
      // Without this, GetPassword could go on handing out the old password, which the store no
      // longer accepts.
      s_.passwords->ClearCache(pool_id);
    }
    logger_.Infof("password of storage pool {} has been updated successfully", pool_id);
    // Success is reported before the drives are encrypted again; how that goes is reported
    // separately, per batch.
    reporter_.KeyUpdate(pool_id, false, user);
    reporter_.KeyUpdatedEvent(pool_id, user);
    EncryptAgain(pool_id, next->Get(), dec->storage_profile_ids, dec->shared_drive_ids, *guard, user, "the new");
  });
}

void PoolOps::DeletePassword(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id) {
  auto guard = std::make_shared<BusyGuard>(*s_.busy);
  if (!Provisioned(pool_id)) throw Coded(Kind::kConflict, kErrStoragePoolNotReady);
  std::int64_t revision = 0;
  try {
    // Read before any work starts and handed to the final check, which so gets the revision this
    // request was made for. It also refuses a pool that has no password.
    revision = s_.passwords->GetPasswordRevision(pool_id);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get password revision failed");
  }
  // A locked pool is refused before the Microsoft 365 backup or the drive
  // rows are touched.
  auto current = std::make_shared<WipedString>(s_.passwords->GetPassword(pool_id));
  std::optional<std::shared_future<std::string>> m365_done;
  // Without a handler the Microsoft 365 step is skipped and m365_done stays empty.
  if (auto handler = *s_.m365) {
    M365EncryptionHandler::Disabling d;
    try {
      d = handler->DisableEncryptionForPool(ctx, pool_id);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "disable M365 encryption");
    }
    if (d.in_progress) {
      logger_.Infof("M365 decryption in progress for storage pool {}, password will be deleted after completion",
                    pool_id);
      m365_done = d.done;
    }
  }
  if (s_.deps->clear_all_drive_errors) s_.deps->clear_all_drive_errors();
  if (!s_.deps->decrypt_all_drives) {
    throw vask::errors::Unavailable("drive encryption is not available");
  }
  auto dec = std::make_shared<PoolDecryption>(s_.deps->decrypt_all_drives(pool_id, current->Get()));
  // The task needs no password, so this copy is dropped now and not kept through a long
  // decryption.
  current.reset();
  // The guard is captured and not released early, so other pool-wide operations are refused until
  // the task ends, the wait for Microsoft 365 included.
  Background([this, guard, dec, m365_done, user, pool_id, revision] {
    // Passes no `partial`: unlike a password change, a failed deletion does not encrypt the
    // finished drives again.
    if (!AllDecrypted(*dec, pool_id, "delete password", nullptr)) {
      reporter_.AllResourcesDecryption(pool_id, true, user);
      return;
    }
    if (m365_done) {
      logger_.Infof("waiting for M365 decryption migrations to complete for storage pool {}", pool_id);
      // The future delivers an error text, empty on success. An exception is turned into such a
      // text, so one test below covers both.
      std::string err;
      try {
        err = m365_done->get();
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (!err.empty()) {
        logger_.Errorf("aborting password deletion for storage pool {}: {}", pool_id, err);
        return;
      }
      logger_.Infof("M365 decryption migrations completed for storage pool {}", pool_id);
    }
    // Three outcomes, tested in this order: an error, not attempted because encrypted resources
    // remain, or removed. The middle one is logged but not reported as a failure.
    const Removal rm = CheckAndDeletePasswordIfPossible(pool_id, revision);
    if (rm.error) {
      try {
        std::rethrow_exception(rm.error);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to check and delete password of storage pool {}: {}", pool_id, e.what());
      }
      reporter_.AllResourcesDecryption(pool_id, true, user);
      return;
    }
    if (!rm.attempted) {
      logger_.Infof(
          "password of storage pool {} not deleted: encrypted resources still exist (encryption may have been "
          "re-enabled)",
          pool_id);
      return;
    }
    logger_.Infof("password of storage pool {} has been removed successfully", pool_id);
    reporter_.AllResourcesDecryption(pool_id, false, user);
    reporter_.EncryptionDisabledEvent(pool_id, user);
  });
}

}  // namespace sundrel::encryption::storage
