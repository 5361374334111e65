#pragma once

// The encryption engine: encrypts and decrypts drive folders in place, locks
// and unlocks encrypted drives and snapshots, and answers which drives and
// pools are encrypted. One engine per process, chosen by the storage type;
// a drive's phase is never stored, it is read from the disk each time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/encryption/system/checks.h"
#include "internal/encryption/system/phase.h"
#include "internal/encryption/system/progress.h"
#include "internal/zdchelper/config.h"
#include "vask/logger/logger.h"

namespace sundrel::client {
class Daemon;
}
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::encryption::migration::mode {
class Manager;
}

namespace sundrel::encryption::system {

struct LockConfig {
  std::optional<std::string> storage_pool_id;
  std::vector<std::string> drive_paths;
  std::vector<std::string> snapshot_paths;
};
using LockOption = std::function<void(LockConfig&)>;
LockOption WithLockStoragePoolDrives(std::string pool_id);
LockOption WithLockDrives(std::vector<std::string> drive_paths);
LockOption WithLockSnapshots(std::vector<std::string> snapshot_paths);

struct UnlockProgress {
  std::int64_t total = 0;
  std::int64_t unlocked = 0;
};
struct UnlockConfig {
  std::optional<std::string> storage_pool_id;
  std::function<void(const UnlockProgress&)> progress;  // called after each drive
  std::vector<std::string> drive_paths;
  std::vector<std::string> snapshot_paths;
};
using UnlockOption = std::function<void(UnlockConfig&)>;
UnlockOption WithUnlockStoragePoolDrives(std::string pool_id);
UnlockOption WithUnlockProgress(std::function<void(const UnlockProgress&)> fn);
UnlockOption WithUnlockDrives(std::vector<std::string> drive_paths);
UnlockOption WithUnlockSnapshots(std::vector<std::string> snapshot_paths);

// What the engine asks of the recycle-bin manager after unlocking a drive.
class RecycleMigrator {
 public:
  virtual ~RecycleMigrator() = default;
  virtual void MigrateByPath(const std::string& drive_path, const std::string& trigger) = 0;
};

// What the reactions read of a storage profile.
struct StorageProfile {
  std::string id;
  std::string storage_pool_id;
  std::int64_t quota = 0;  // 0: no personal drive
  bool enable = false;
};
// After a transfer or a profile change of a personal drive: the user name,
// the second name the user service passes (on ZFS a pool id; may be empty),
// and the (new) profile.
using PersonalDriveHook = std::function<void(const std::string& username, const std::string& other_name,
                                             const StorageProfile& profile)>;
// After a user was deleted: the name and the applied profile, if any.
using UserDeleteHook = std::function<void(const std::string& username, const std::optional<StorageProfile>& applied)>;
using SnapshotResourceDeleteHook = std::function<void(const std::string& snapshot_path)>;
using PoolReadyHook = std::function<void(const std::string& pool_id, const std::string& mount_point)>;
// One change of a shared drive: "delete", "update" or another action.
struct SharedDriveChange {
  std::string action;
  std::string name;
  std::string storage_pool_id;
  std::string status;  // "deactivated" among others
};
// Registers a callback for each change of a shared drive.
using SharedDriveChangeSubscribe = std::function<void(std::function<void(const SharedDriveChange&)>)>;

// Throws (and logs) when a deleted user has no applied profile ("applied
// storage profile not found") or that profile no pool ("storage pool id is
// empty"); both kind invalid.
void CheckAppliedProfile(vask::logger::Logger& logger, const std::string& username,
                         const std::optional<StorageProfile>& applied);

using DriveStatuses = std::map<std::string, model::EncryptionStatus>;

class Encryptor : public LockChecks {
 public:
  virtual void AddDecryptionLock(const std::string& drive_path) = 0;
  virtual void AddEncryptionLock(const std::string& drive_path) = 0;
  virtual void CleanupDeletedResource(const std::string& path) = 0;
  virtual ProgressChannelPtr DecryptDrive(const std::string& password, const std::string& drive_path) = 0;
  virtual ProgressChannelPtr EncryptDrive(const std::string& password, const std::string& drive_path) = 0;
  virtual void EnsureEncryptedSystemDir(const std::string& password, const std::string& encrypted_dir,
                                        const std::string& mount_point) = 0;
  virtual std::vector<std::string> GetEncryptedStoragePoolIDs() = 0;
  virtual std::vector<Encryption> GetEncryptions() = 0;
  virtual std::vector<std::string> GetStoragePoolEncryptedDrivePaths(const std::vector<std::string>& pool_ids) = 0;
  virtual std::vector<Encryption> GetStoragePoolEncryptions(const std::string& pool_id) = 0;
  virtual void Lock(const std::vector<LockOption>& opts) = 0;
  virtual void LockEncryptedSystemDir(const std::string& mount_point) = 0;
  virtual void OnSharedDriveChanged(const SharedDriveChangeSubscribe& subscribe) = 0;
  virtual PoolReadyHook OnStoragePoolReady() = 0;
  virtual PersonalDriveHook PostPersonalDriveTransferFn() = 0;
  virtual PersonalDriveHook PostPersonalDriveUpdateFn() = 0;
  virtual UserDeleteHook PostUserDeleteFn() = 0;
  // Finishes or undoes interrupted runs after a restart; fails only when
  // the pool's drives cannot be listed.
  virtual DriveStatuses Recover(const std::string& pool_id) = 0;
  virtual void SetRecycleMgr(std::shared_ptr<RecycleMigrator> mgr) = 0;
  virtual SnapshotResourceDeleteHook SnapshotResourceDeleteFn() = 0;
  // Gives, with its success, the drives that stayed locked.
  virtual std::vector<std::string> Unlock(const std::string& password, const std::vector<UnlockOption>& opts) = 0;
  // Never fails: an unreadable drive is in phase unknown.
  virtual Phase GetEncryptionPhase(const std::string& drive_path) = 0;
  virtual void RecoverDrive(const std::string& drive_path, Phase phase) = 0;
};

// The queries and the recovery both engines share; each engine supplies its
// own phase reading and drive recovery.
class BaseEncryptor : public Encryptor {
 public:
  // `paths` (outlive the engine): the pools' service folders. `share_dir`:
  // the drive-config setting "shareDir", which the drive listings treat
  // like a service folder.
  BaseEncryptor(vask::logger::Logger logger, const zdpath::ServicePaths& paths, std::string share_dir)
      : logger_(std::move(logger)), paths_(paths), share_dir_(std::move(share_dir)) {}

  std::vector<std::string> GetEncryptedStoragePoolIDs() override;
  std::vector<Encryption> GetEncryptions() override;
  std::vector<std::string> GetStoragePoolEncryptedDrivePaths(const std::vector<std::string>& pool_ids) override;
  std::vector<Encryption> GetStoragePoolEncryptions(const std::string& pool_id) override;
  DriveStatuses Recover(const std::string& pool_id) override;
  void SetRecycleMgr(std::shared_ptr<RecycleMigrator> mgr) override { recycle_ = std::move(mgr); }

  // Remove the drive's folder in the pool's thumbnail (streaming) cache and
  // that of its root snapshot folder; nothing there is no error.
  void ClearThumbnails(const std::string& drive_path);
  void ClearStreaming(const std::string& drive_path);
  // The recycle-bin migration after an unlock; failures are warnings.
  void MigrateRecyclePerms(const std::string& drive_path);
  // The drives Recover looks at: the pool's drive folders, and those of an
  // engine's interrupted runs that are missing from them.
  virtual std::vector<std::string> RecoveryDrivePaths(const std::string& pool_id);

 protected:
  vask::logger::Logger logger_;
  const zdpath::ServicePaths& paths_;
  const std::string share_dir_;
  std::shared_ptr<RecycleMigrator> recycle_;
};

// The error of the operations whose engine work is not built yet.
[[noreturn]] void ThrowNotAvailable(std::string_view operation);

// The engine for the storage type: "Btrfs" (eCryptfs folders, with the mode
// list whose operation center keeps one job per drive) or "ZFS" (encrypted
// datasets); null for any other type. The daemon client and the service
// paths outlive the engine. `share_dir`: the drive-config setting "shareDir".
std::shared_ptr<Encryptor> New(const zdpath::ServicePaths& paths, vask::logger::Logger logger, client::Daemon* zdc,
                               std::shared_ptr<migration::mode::Manager> modes, std::string snapshot_dir,
                               const std::string& file_system_type,
                               std::string share_dir = zdchelper::Config{}.share_dir);

// The engines themselves (New picks one).
std::shared_ptr<Encryptor> NewBtrfsEncryptor(const zdpath::ServicePaths& paths, vask::logger::Logger logger,
                                             client::Daemon* zdc, std::shared_ptr<migration::mode::Manager> modes,
                                             std::string snapshot_dir,
                                             std::shared_ptr<TimeModel> model,
                                             std::string share_dir = zdchelper::Config{}.share_dir);
std::shared_ptr<Encryptor> NewZFSEncryptor(const zdpath::ServicePaths& paths, vask::logger::Logger logger,
                                           client::Daemon* zdc, std::shared_ptr<TimeModel> model);

}  // namespace sundrel::encryption::system
