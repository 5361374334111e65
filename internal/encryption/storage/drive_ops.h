#pragma once

// The manager's work on the drives of a pool: encryption and decryption
// batches with the drive hooks that switch sharing, snapshots and media work
// off around each task, the pool-wide lock and unlock, the lock and unlock of
// single drives and snapshots, the start of the mount-mode migration, and the
// read-only encryption overview. Over the manager's state, like PoolOps,
// whose background tasks it shares.
//
//   DriveOps drives(state, ops, ensure_master_key);
//   drives.EncryptDrives(ctx, user, pool, {profile}, {});
//   drives.UnlockStoragePool(user, pool);

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/encryption/storage/pool_ops.h"

namespace sundrel::encryption::storage {

class DriveOps {
 public:
  // `ensure_master_key` makes sure an unlocked pool's master key exists.
  DriveOps(ManagerState state, PoolOps& ops, std::function<void(const std::string& pool_id)> ensure_master_key);
  DriveOps(const DriveOps&) = delete;
  DriveOps& operator=(const DriveOps&) = delete;

  // Batches of a pool under the busy guard while they check and queue.
  void EncryptDrives(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                     const std::vector<model::Uuid>& storage_profile_ids,
                     const std::vector<model::Uuid>& shared_drive_ids);
  void DecryptDrives(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                     const std::vector<model::Uuid>& storage_profile_ids,
                     const std::vector<model::Uuid>& shared_drive_ids);
  void ClearDriveEncryptionErrors(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                                  const std::vector<model::Uuid>& storage_profile_ids,
                                  const std::vector<model::Uuid>& shared_drive_ids);

  // Batches with the drive hooks, without the guard (the caller holds it).
  std::future<DriveBatchResult> QueueEncrypt(const std::string& pool_id, const std::string& password,
                                             const std::vector<model::Uuid>& storage_profile_ids,
                                             const std::vector<model::Uuid>& shared_drive_ids);
  PoolDecryption QueueDecryptAll(const std::string& pool_id, const std::string& password);
  // A fresh hook object for one batch.
  std::shared_ptr<task::Hook> EncryptHook() const;
  std::shared_ptr<task::Hook> DecryptHook() const;

  // Pool lock and unlock.
  void LockStoragePoolDrives(const std::string& pool_id);
  void UnlockStoragePool(const model::NosUser& user, const std::string& pool_id);
  std::vector<model::EncryptionStoragePoolLockInfo> GetAllLockInfo(const vask::ctx::Context& ctx);

  // Single drives and snapshots, the migration start.
  void LockDrive(const model::drivepath::PathHelper& ph);
  void CheckAndUnlockDrive(const model::drivepath::PathHelper& ph);
  void CheckAndUnlockDriveV2(zdpath::DrivePath& drive);
  void StartDriveMigration();
  void StartDriveSnapshotMigration(const model::drivepath::PathHelper& snapshot);
  std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const model::Uuid& drive_id);

  // The overview.
  model::StorageEncryption GetStorageEncryption(const vask::ctx::Context& ctx, bool flush);
  model::StorageEncryptionQueryResult QueryStorageEncryption(
      const vask::ctx::Context& ctx, const std::map<std::string, model::drivepath::PathHelper>& paths);
  std::chrono::seconds GetEstimationTime(const std::vector<model::Uuid>& storage_profile_ids,
                                         const std::vector<model::Uuid>& shared_drive_ids);

 private:
  bool Provisioned(const std::string& pool_id) const;
  system::Encryptor& Engine() const;
  void PostDecrypt(const std::string& pool_id, const DriveBatchResult& result, const model::NosUser& user);
  void PostClearDriveEncryptionErrors(const std::string& pool_id, const model::NosUser& user);
  // After a batch: the pool's password is deleted once no drive needs it.
  // True when a deletion was attempted; its errors are logged.
  bool RemoveUnneededPassword(const std::string& pool_id, const model::NosUser& user);
  std::vector<model::drivepath::PathHelper> GetEncryptedPHs(const std::vector<std::string>& pool_ids);
  void SwitchSamba(const std::vector<model::drivepath::PathHelper>& phs, bool on);
  void BackgroundUnlock(const model::NosUser& user, const std::string& pool_id, const std::string& password);
  void MigratePools(const std::vector<std::string>& pool_ids);

  ManagerState s_;
  PoolOps& ops_;
  std::function<void(const std::string&)> ensure_master_key_;
  const vask::logger::Logger& logger_;
};

// The drive hooks of one batch (exposed for tests): `encrypt` picks the
// encryption steps, else the decryption steps.
std::shared_ptr<task::Hook> NewDriveHook(const Deps& deps, const vask::logger::Logger& logger, bool encrypt);

// 30 seconds per GiB of usage, truncated toward zero.
std::chrono::seconds EstimateEncryptionTime(std::int64_t usage_bytes);

}  // namespace sundrel::encryption::storage
