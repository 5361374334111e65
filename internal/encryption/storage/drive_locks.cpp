// Locking and unlocking the decrypted view of one drive or drive snapshot,
// and starting the mount-mode migration of encrypted drives.
#include <thread>

#include <fmt/format.h>

#include "internal/encryption/storage/drive_ops.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error Coded(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

bool IsSnapshot(const model::drivepath::PathHelper& ph) { return ph.IsMyDriveSnapshot() || ph.IsSharedDriveSnapshot(); }

// The pool of an OS path beneath a pool's service path.
std::string PoolOfPath(const zdpath::ServicePaths& paths, const std::string& path) {
  zdpath::SplitServicePath split;
  try {
    split = paths.ParseServicePath(path);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "parse service path");
  }
  if (!split.service_path) throw vask::errors::Invalid("parse service path: no service path");
  return split.service_path->StoragePoolID();
}

}  // namespace

void DriveOps::LockDrive(const model::drivepath::PathHelper& ph) {
  const std::string path = ph.DriveFullPath();
  if (IsSnapshot(ph)) {
    Engine().Lock({system::WithLockSnapshots({path})});
  } else {
    Engine().Lock({system::WithLockDrives({path})});
  }
}

void DriveOps::CheckAndUnlockDrive(const model::drivepath::PathHelper& ph) {
  const std::string pool_id = PoolOfPath(*s_.deps->service_paths, ph.DriveFullPath());
  if (!Provisioned(pool_id)) throw Coded(Kind::kConflict, kErrStoragePoolNotReady);
  bool locked = false;
  try {
    locked = Engine().CheckIfResourceDriveLocked(ph.DriveFullPath());
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "check drive locked");
  }
  if (!locked) return;
  if (!ops_.IsStoragePoolUnlocked(pool_id)) throw Coded(Kind::kForbidden, kErrStorageLocked);
  const WipedString password = s_.passwords->GetPassword(pool_id);
  const std::string path = ph.DriveFullPath();
  try {
    if (IsSnapshot(ph)) {
      Engine().Unlock(password.Get(), {system::WithUnlockSnapshots({path})});
    } else {
      Engine().Unlock(password.Get(), {system::WithUnlockDrives({path})});
    }
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "unlock");
  }
}

void DriveOps::CheckAndUnlockDriveV2(zdpath::DrivePath& drive) {
  const std::string pool_id = drive.ServicePath() ? drive.ServicePath()->StoragePoolID() : std::string();
  if (!Provisioned(pool_id)) throw Coded(Kind::kConflict, kErrStoragePoolNotReady);
  bool locked = false;
  try {
    locked = Engine().CheckIfResourceDriveLockedV2(drive);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "check drive locked failed");
  }
  if (!locked) return;
  if (!ops_.IsStoragePoolUnlocked(pool_id)) throw Coded(Kind::kForbidden, kErrStorageLocked);
  WipedString password;
  try {
    password = s_.passwords->GetPassword(pool_id);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get password failed");
  }
  const system::UnlockOption option = drive.IsSnapshot() ? system::WithUnlockSnapshots({drive.SnapshotPath()})
                                                         : system::WithUnlockDrives({drive.String()});
  try {
    Engine().Unlock(password.Get(), {option});
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "unlock failed");
  }
  for (int i = 0; i < 100; ++i) {
    try {
      locked = Engine().CheckIfResourceDriveLockedV2(drive);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "check drive locked after unlock failed");
    }
    if (!locked) return;
    std::this_thread::sleep_for(s_.deps->unlock_check_interval);
  }
  // Serving the request now would read the locked folder as empty.
  throw Coded(Kind::kUnavailable, kErrDriveStillLocked);
}

void DriveOps::StartDriveMigration() {
  std::vector<std::string> pools;
  try {
    pools = Engine().GetEncryptedStoragePoolIDs();
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get encrypted storage pool IDs");
  }
  ops_.RunInBackground([this, pools] { MigratePools(pools); });
}

void DriveOps::MigratePools(const std::vector<std::string>& pool_ids) {
  for (const auto& pool_id : pool_ids) {
    if (!Provisioned(pool_id)) {
      logger_.Warnf("storage pool {} not ready, skip migration", pool_id);
      continue;
    }
    WipedString password;
    bool read = false;
    try {
      BusyGuard guard(*s_.busy);
      try {
        password = s_.passwords->GetPassword(pool_id);
        read = true;
      } catch (const std::exception& e) {
        logger_.Warnf("failed to get password of storage pool {}, err: {}", pool_id, e.what());
      }
    } catch (const std::exception&) {
      logger_.Errorf("failed to set busy while migrating storage pool {}", pool_id);
      continue;
    }
    if (!read) continue;
    if (!ops_.IsStoragePoolUnlocked(pool_id)) {
      logger_.Errorf("unable to migrate drives of locked storage pool {}", pool_id);
      continue;
    }
    if (!s_.deps->migrate_all_drives) {
      logger_.Errorf("failed to migrate all drives of storage pool {}: {}", pool_id, kErrEncryptionNotAvailable);
      continue;
    }
    logger_.Infof("start to migrate drives in storage pool {}", pool_id);
    try {
      s_.deps->migrate_all_drives(vask::ctx::Background(), pool_id, password.Get());
      logger_.Infof("drive migrations of storage pool {} is completed", pool_id);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to migrate all drives of storage pool {}: {}", pool_id, e.what());
    }
  }
}

void DriveOps::StartDriveSnapshotMigration(const model::drivepath::PathHelper& snapshot) {
  std::string pool_id;
  WipedString password;
  {
    BusyGuard guard(*s_.busy);
    pool_id = PoolOfPath(*s_.deps->service_paths, snapshot.DriveFullPath());
    password = s_.passwords->GetPassword(pool_id);
  }
  if (!ops_.IsStoragePoolUnlocked(pool_id)) {
    throw vask::errors::Wrapf(Coded(Kind::kForbidden, kErrStorageLocked), "migration");
  }
  if (!s_.deps->migrate_snapshot) throw Coded(Kind::kUnavailable, kErrEncryptionNotAvailable);
  try {
    s_.deps->migrate_snapshot(password.Get(), snapshot);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to migrate drive snapshot: {}: {}", snapshot.DriveFullPath(), e.what());
    throw;
  }
  logger_.Infof("snapshot {} migration is completed", snapshot.DriveFullPath());
}

}  // namespace sundrel::encryption::storage
