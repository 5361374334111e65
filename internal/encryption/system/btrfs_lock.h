#pragma once

// Locking and unlocking encrypted drives on Btrfs. The configuration daemon
// makes and removes the mounts (DriveEncryptionUnlock, DriveEncryptionLock);
// this side keeps the drive's thumbnail and streaming cache mounts in step,
// claims the drive at the operation center while it works on it, and
// retries a failing unlock for a while.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/encryption/system/cache.h"
#include "internal/encryption/system/encryptor.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace sundrel::encryption::system {

// How long one drive's unlock is retried (vask/retry): the first pause about
// a second, each further one 1.5 times longer with a random spread of half
// either way, no pause longer than a minute, and no new attempt once two
// minutes have passed since the first. `now` and `sleep` are the clock.
struct UnlockRetryPolicy : vask::retry::Policy {
  UnlockRetryPolicy()
      : vask::retry::Policy{.initial = std::chrono::seconds(1),
                            .max_elapsed = std::chrono::minutes(2),
                            .cap_pause = true} {}
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

class BtrfsLocking {
 public:
  // pool_encrypted_drives: the drives of a pool in the phase "encrypted".
  // after_unlock: run for each drive that was unlocked (the recycle-bin
  // migration). share_dir: the drive-config setting "shareDir" (the pool's
  // drive listing). `paths` (outlive this): the pools' service folders.
  BtrfsLocking(const zdpath::ServicePaths& paths, vask::logger::Logger logger, client::Daemon* zdc,
               std::shared_ptr<migration::mode::Manager> modes, std::string snapshot_dir,
               std::function<std::vector<std::string>(const std::string& pool_id)> pool_encrypted_drives,
               std::function<void(const std::string& drive_path)> after_unlock, UnlockRetryPolicy retry = {},
               std::string share_dir = zdchelper::Config{}.share_dir);

  void Lock(const std::vector<LockOption>& opts);
  // Gives the drives that stayed locked; fails only when the drives cannot
  // be listed or every listed drive failed.
  std::vector<std::string> Unlock(const std::string& password, const std::vector<UnlockOption>& opts);
  void AddEncryptionLock(const std::string& drive_path);
  void AddDecryptionLock(const std::string& drive_path);
  void CleanupDeletedResource(const std::string& path);
  void EnsureEncryptedSystemDir(const std::string& password, const std::string& encrypted_dir,
                                const std::string& mount_point);
  void LockEncryptedSystemDir(const std::string& mount_point);

  // One drive or snapshot.
  void LockDrive(const std::string& path);
  // Unlocking an unlocked drive or snapshot changes nothing and succeeds; a
  // failure undoes only what the call did (a drive unlocked before is never
  // locked by it).
  void UnlockDrive(const std::string& password, const std::string& path);
  void UnlockDriveWithRetry(const std::string& password, const std::string& drive_path);
  void UnlockDriveMainDir(const std::string& password, const std::string& path);
  // Unmounts every mount in the drive's thumbnail and streaming cache folders.
  void UnmountThumbnailAndStreamingDir(const std::string& drive_path);
  // Unmounts every mount whose source is the live drive of that name and
  // kind, in every pool.
  void UnmountDriveAndThumbnailAndStreamingDir(const std::string& name, bool personal);

  // Reactions to drive changes. The pool-ready hook makes the pool's folder
  // of encryption snapshots (failures are logged).
  void PrepareStoragePool(const std::string& pool_id);
  // A personal drive that went away (removed or transferred).
  void HandlePersonalDriveDelete(const std::string& username);
  // A deleted user: the cache mounts of its personal drive on that pool.
  void PostUserDelete(const std::string& username, const std::string& pool_id);
  // A personal drive whose profile was disabled: its unlocked snapshots are
  // locked (and their cache folders unmounted).
  void HandlePersonalDriveDeactivated(const std::string& username);
  // A shared drive deleted (its own mounts go, not its snapshots') or
  // deactivated (its snapshots are locked); failures are logged.
  void OnSharedDriveChanged(const SharedDriveChange& change);
  // Locks every unlocked snapshot of the drives of that name and kind, in
  // every pool.
  void UnmountDriveSnapshotDirs(const std::string& name, bool personal);
  // Locks a snapshot before the cleaner deletes its resources.
  void SnapshotResourceDelete(const std::string& snapshot_path);

 private:
  const zdpath::ServicePaths& paths_;
  vask::logger::Logger logger_;
  client::Daemon* zdc_;
  std::shared_ptr<migration::mode::Manager> modes_;
  std::string snapshot_dir_;
  std::function<std::vector<std::string>(const std::string&)> pool_encrypted_drives_;
  std::function<void(const std::string&)> after_unlock_;
  UnlockRetryPolicy retry_;
  const std::string share_dir_;
  CacheFolders cache_;

  // was_unlocked: whether the drive showed its data before the unlock began.
  void UnlockDrive(const std::string& password, const std::string& path, bool was_unlocked);
};

// Takes every permission bit from the drive's sub-folders (".data",
// ".trashcan", ".uploads"), stopping at the first failure; a sub-folder
// that does not exist is left out. Folders are opened without following a
// link.
void ForbidAccessToDrive(const std::string& drive_path);

// Whether the drive lies in a pool's trash folder of removed personal
// drives (it has no cache folders).
bool IsRemovedPersonalDrive(const zdpath::ServicePaths& paths, const std::string& drive_path);

}  // namespace sundrel::encryption::system
