#pragma once

// What the encryption routes ask of the storage pool encryption manager, the
// pool manager and the encrypted drive migrator: exactly the calls the
// handlers make, so that the start-up wiring adapts the running managers to
// it and tests can stand in for the parts they do not run. Every call throws
// vask::errors::Error with the managers' own codes.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/model/encryption.h"
#include "internal/model/user.h"
#include "vask/ctx/context.h"

namespace sundrel::api::encryptionapi {

using model::Uuid;

class Port {
 public:
  virtual ~Port() = default;

  // The pool manager: the lowest-numbered provisioned pool ("pool id not
  // found" without one) and a pool's number.
  virtual std::string GetMinPoolID() = 0;
  virtual int GetStoragePoolNumber(const std::string& pool_id) = 0;

  // Passwords and keys.
  virtual void SetupPassword(const vask::ctx::Context& ctx, const std::string& pool_id, std::string_view password) = 0;
  virtual bool IsPasswordSet(const vask::ctx::Context& ctx, const std::string& pool_id) = 0;
  virtual std::vector<model::EncryptionStoragePoolPasswordInfo> GetAllPasswordInfo(const vask::ctx::Context& ctx) = 0;
  virtual void UpdatePassword(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                              std::string_view new_password) = 0;
  virtual void DeletePassword(const vask::ctx::Context& ctx, const model::NosUser& user,
                              const std::string& pool_id) = 0;
  virtual std::string GetEncryptionKey(const std::string& pool_id) = 0;

  // Tokens, lock state and unlocking.
  virtual std::string AuthByPassword(const std::string& pool_id, std::string_view password) = 0;
  virtual std::string AuthByEncryptionKey(const std::string& pool_id, std::string_view key) = 0;
  virtual void VerifyAuth(const std::string& pool_id, std::string_view token) = 0;
  virtual bool IsStoragePoolUnlocked(const std::string& pool_id) = 0;
  virtual std::vector<model::EncryptionStoragePoolLockInfo> GetAllLockInfo(const vask::ctx::Context& ctx) = 0;
  virtual void UnlockStoragePool(const model::NosUser& user, const std::string& pool_id) = 0;

  // Drive encryption and decryption of one pool.
  virtual void EncryptDrives(const vask::ctx::Context& ctx, const std::string& pool_id,
                             const std::vector<Uuid>& storage_profile_ids, const std::vector<Uuid>& shared_drive_ids,
                             const model::NosUser& user) = 0;
  virtual void DecryptDrives(const vask::ctx::Context& ctx, const std::string& pool_id,
                             const std::vector<Uuid>& storage_profile_ids, const std::vector<Uuid>& shared_drive_ids,
                             const model::NosUser& user) = 0;
  virtual void ClearDriveEncryptionErrors(const vask::ctx::Context& ctx, const std::string& pool_id,
                                          const std::vector<Uuid>& storage_profile_ids,
                                          const std::vector<Uuid>& shared_drive_ids, const model::NosUser& user) = 0;
  virtual std::chrono::seconds GetEstimationTime(const std::vector<Uuid>& storage_profile_ids,
                                                 const std::vector<Uuid>& shared_drive_ids) = 0;
  virtual std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const Uuid& drive_id) = 0;

  // The encryption overview.
  virtual model::StorageEncryption GetStorageEncryption(const vask::ctx::Context& ctx, bool flush) = 0;
  virtual model::StorageEncryptionQueryResult QueryStorageEncryption(
      const vask::ctx::Context& ctx, const std::map<std::string, model::drivepath::PathHelper>& helpers) = 0;

  // Migration of hybrid-mode drives and snapshots.
  virtual void StartDriveMigration() = 0;
  virtual void StartDriveSnapshotMigration(const model::drivepath::PathHelper& snapshot) = 0;
  virtual void CheckAndUnlockDrive(const model::drivepath::PathHelper& drive) = 0;
  virtual void ScheduleDriveMigration() = 0;
  virtual model::DriveMigrationSummary GetDriveMigrationSummary() = 0;
  virtual model::SnapshotMigration GetPersonalDriveSnapshotMigration(const Uuid& storage_profile_id,
                                                                     const Uuid& snapshot_id) = 0;
  virtual model::SnapshotMigration GetSharedDriveSnapshotMigration(const Uuid& shared_drive_id,
                                                                   const Uuid& snapshot_id) = 0;
  virtual std::chrono::seconds GetDriveMigrationEstimationTime() = 0;
  virtual std::chrono::seconds GetSnapshotMigrationEstimationTime(const std::string& snapshot_full_path) = 0;
  virtual void UpdateDriveModeAfterMigrationRestoration(const model::drivepath::PathHelper& drive) = 0;
};

}  // namespace sundrel::api::encryptionapi
