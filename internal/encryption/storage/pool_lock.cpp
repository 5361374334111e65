// Locking and unlocking every encrypted drive of a pool, and the lock state
// of the pools.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/encryption/storage/drive_ops.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// The code is passed for both strings, so the error's text is the code itself.
Error Coded(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

}  // namespace

// Best effort: an engine failure is logged and gives an empty list, and a path that cannot be
// converted is logged and left out. The result can therefore be shorter than the engine's list.
std::vector<model::drivepath::PathHelper> DriveOps::GetEncryptedPHs(const std::vector<std::string>& pool_ids) {
  std::vector<model::drivepath::PathHelper> out;
  std::vector<std::string> paths;
  try {
    paths = Engine().GetStoragePoolEncryptedDrivePaths(pool_ids);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get encrypted drive paths: {}", e.what());
    return out;
  }
  const zdpath::ServicePaths& srv = *s_.deps->service_paths;
  for (const auto& p : paths) {
    try {
      out.push_back(
          model::drivepath::NewPathHelperFromFilePath(srv, model::drivepath::ServiceFullPathToFilePath(srv, p)));
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get path helper from drive file path ({}): {}", p, e.what());
    }
  }
  return out;
}

// A hook that is unset is skipped, as is a drive that is neither personal nor shared. The try sits
// inside the loop, so one failing drive does not keep the others from being switched.
void DriveOps::SwitchSamba(const std::vector<model::drivepath::PathHelper>& phs, bool on) {
  const Deps& d = *s_.deps;
  for (const auto& ph : phs) {
    try {
      if (ph.IsMyDrive()) {
        const auto& fn = on ? d.enable_personal_samba : d.disable_personal_samba;
        if (fn) fn(ph.Username());
      } else if (ph.IsSharedDrive()) {
        const auto& fn = on ? d.enable_shared_samba : d.disable_shared_samba;
        if (fn) fn(ph.SharedDriveName());
      }
    } catch (const std::exception&) {
      // The switch is best effort here: the lock goes on either way.
    }
  }
}

void DriveOps::LockStoragePoolDrives(const std::string& pool_id) {
  BusyGuard guard(*s_.busy);
  try {
    // Only a probe: the revision is dropped, and the error code tells a pool without a password,
    // where there is nothing to lock, from a real failure.
    s_.passwords->GetPasswordRevision(pool_id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, kErrPasswordNotSet)) {
      logger_.Info("password not set, no need to lock drives");
      return;
    }
    logger_.Errorf("failed to get password revision: {}", e.what());
    throw vask::errors::Wrapf(e, "get password revision");
  }
  // Taken once before locking, so that the drives whose shares go off are the ones whose shares
  // come back.
  const auto phs = GetEncryptedPHs({pool_id});
  SwitchSamba(phs, false);
  std::exception_ptr failure;
  try {
    Engine().Lock({system::WithLockStoragePoolDrives(pool_id)});
  } catch (const std::exception& e) {
    // Kept rather than thrown here, since the shares must be switched on again first. The caller
    // still gets it at the end.
    failure = std::current_exception();
    logger_.Errorf("failed to lock encrypted drives of storage pool {}: {}", pool_id, e.what());
  }
  SwitchSamba(phs, true);
  // Reached after a failed lock too, so the pool then no longer counts as unlocked in
  // GetAllLockInfo.
  s_.unlock_set->Remove(pool_id);
  if (failure) std::rethrow_exception(failure);
}

void DriveOps::UnlockStoragePool(const model::NosUser& user, const std::string& pool_id) {
  // Shared because std::function needs a copyable callable and the guard cannot be copied. A throw
  // further down destroys it and frees the manager; otherwise the task holds it after this call
  // has returned.
  auto guard = std::make_shared<BusyGuard>(*s_.busy);
  if (!Provisioned(pool_id)) throw Coded(Kind::kConflict, kErrStoragePoolNotReady);
  auto password = std::make_shared<WipedString>(s_.passwords->GetPassword(pool_id));
  Engine();  // refused before the work starts when there is no engine
  ops_.RunInBackground([this, guard, password, user, pool_id] {
    BackgroundUnlock(user, pool_id, password->Get());
    guard->Release();
  });
}

// An engine failure leaves the pool out of the unlock set and reports false. A partial unlock adds
// the pool but also reports false, without a system event. Only a full unlock reports true and
// sends the event.
void DriveOps::BackgroundUnlock(const model::NosUser& user, const std::string& pool_id, const std::string& password) {
  const Reporter& reports = ops_.Reports();
  // The engine reports from its own thread; the relay sends each value as
  // it comes, so the notices leave in the engine's order and the final
  // notice follows the last of them.
  std::vector<std::string> still_locked;
  try {
    still_locked = Engine().Unlock(
        password, {system::WithUnlockStoragePoolDrives(pool_id),
                   system::WithUnlockProgress([&reports, pool_id](const system::UnlockProgress& p) {
                     reports.UnlockProgress(pool_id, p.total, p.unlocked);
                   })});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to unlock all encrypted drives of storage pool {}: {}", pool_id, e.what());
    reports.UnlockCompleted(pool_id, false);
    return;
  }
  // Comes before the master key and migration steps, so they run with the pool already counted as
  // unlocked.
  s_.unlock_set->Add(pool_id);
  if (still_locked.empty()) {
    logger_.Infof("all encrypted drives of storage pool {} have been unlocked successfully", pool_id);
  } else {
    logger_.Errorf("storage pool {} is unlocked, but these encrypted drives stayed locked: [{}]", pool_id,
                   fmt::join(still_locked, ", "));
  }
  if (ensure_master_key_) ensure_master_key_(pool_id);
  // The copied pointer keeps the handler alive during the call. A failed resume is logged and does
  // not change the reported outcome.
  if (auto handler = *s_.m365) {
    try {
      handler->ResumePendingMigrationsForPool(pool_id);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to resume pending M365 migrations of storage pool {}: {}", pool_id, e.what());
    }
  }
  if (!still_locked.empty()) {
    // The drives that work are usable; the administrator hears that not
    // every drive is.
    reports.UnlockCompleted(pool_id, false);
    return;
  }
  reports.UnlockCompleted(pool_id, true);
  reports.UnlockedEvent(pool_id, user);
}

// Pools that are not provisioned are left out. Any password error other than "not set" ends the
// whole call, so no partial list is returned.
std::vector<model::EncryptionStoragePoolLockInfo> DriveOps::GetAllLockInfo(const vask::ctx::Context&) {
  std::vector<zdpath::ServicePathPtr> paths;
  try {
    paths = s_.deps->service_paths->AllServicePaths();
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get all service paths");
  }
  std::vector<model::EncryptionStoragePoolLockInfo> out;
  for (const auto& sp : paths) {
    const std::string pool_id = sp->StoragePoolID();
    if (!Provisioned(pool_id)) continue;
    bool set = false;
    try {
      s_.passwords->GetPasswordRevision(pool_id);
      set = true;
    } catch (const std::exception& e) {
      if (!vask::errors::HasCode(e, kErrPasswordNotSet)) {
        throw vask::errors::Wrapf(e, "check password set for pool {}", pool_id);
      }
    }
    model::EncryptionStoragePoolLockInfo info;
    // A pool without a password is never locked, whatever the unlock set holds. With a password,
    // it is locked until its id is in the set.
    info.info.locked = set && !s_.unlock_set->Contains(pool_id);
    info.storage_pool_id = pool_id;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace sundrel::encryption::storage
