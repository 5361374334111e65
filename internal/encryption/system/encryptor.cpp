#include "internal/encryption/system/encryptor.h"

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/encryption/system/btrfs_crypt.h"
#include "internal/encryption/system/btrfs_lock.h"
#include "internal/encryption/system/drives.h"
#include "internal/encryption/system/layout.h"
#include "internal/encryption/system/zfs_crypt.h"
#include "internal/encryption/system/zfs_layout.h"
#include "internal/snapshot/path/path.h"
#include "internal/thumbnail/path/path.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "internal/storage/model.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::system {

namespace errs = vask::errors;

LockOption WithLockStoragePoolDrives(std::string pool_id) {
  return [id = std::move(pool_id)](LockConfig& c) { c.storage_pool_id = id; };
}
LockOption WithLockDrives(std::vector<std::string> drive_paths) {
  return [p = std::move(drive_paths)](LockConfig& c) { c.drive_paths = p; };
}
LockOption WithLockSnapshots(std::vector<std::string> snapshot_paths) {
  return [p = std::move(snapshot_paths)](LockConfig& c) {
    c.snapshot_paths.insert(c.snapshot_paths.end(), p.begin(), p.end());
  };
}
UnlockOption WithUnlockStoragePoolDrives(std::string pool_id) {
  return [id = std::move(pool_id)](UnlockConfig& c) { c.storage_pool_id = id; };
}
UnlockOption WithUnlockProgress(std::function<void(const UnlockProgress&)> fn) {
  return [fn = std::move(fn)](UnlockConfig& c) { c.progress = fn; };
}
UnlockOption WithUnlockDrives(std::vector<std::string> drive_paths) {
  return [p = std::move(drive_paths)](UnlockConfig& c) { c.drive_paths = p; };
}
UnlockOption WithUnlockSnapshots(std::vector<std::string> snapshot_paths) {
  return [p = std::move(snapshot_paths)](UnlockConfig& c) {
    c.snapshot_paths.insert(c.snapshot_paths.end(), p.begin(), p.end());
  };
}

void CheckAppliedProfile(vask::logger::Logger& logger, const std::string& username,
                         const std::optional<StorageProfile>& applied) {
  if (!applied) {
    logger.Errorf("post user delete: applied storage profile not found for user {}", username);
    throw errs::Invalid("applied storage profile not found");
  }
  if (applied->storage_pool_id.empty()) {
    logger.Errorf("post user delete: storage pool id is empty, user {}", username);
    throw errs::Invalid("storage pool id is empty");
  }
}

void ThrowNotAvailable(std::string_view operation) {
  throw errs::Error(errs::Kind::kUnsupported, fmt::format("{}: not available yet", operation));
}

std::vector<Encryption> BaseEncryptor::GetEncryptions() {
  std::vector<std::string> drives;
  try {
    drives = GetAllStoragePoolDrivePaths(paths_, share_dir_);
  } catch (const std::exception& e) {
    throw errs::Error("get encryptions: get all drive paths", e);
  }
  std::vector<Encryption> out;
  for (auto& d : drives) out.push_back({d, PhaseStatus(GetEncryptionPhase(d))});
  return out;
}

std::vector<Encryption> BaseEncryptor::GetStoragePoolEncryptions(const std::string& pool_id) {
  std::vector<std::string> drives;
  try {
    drives = GetStoragePoolDrivePaths(paths_, pool_id, share_dir_);
  } catch (const std::exception& e) {
    throw errs::Error("get encryptions: get storage pool drive paths", e);
  }
  std::vector<Encryption> out;
  for (auto& d : drives) out.push_back({d, PhaseStatus(GetEncryptionPhase(d))});
  return out;
}

std::vector<std::string> BaseEncryptor::GetStoragePoolEncryptedDrivePaths(const std::vector<std::string>& pool_ids) {
  std::vector<std::string> out;
  for (const auto& id : pool_ids) {
    for (auto& d : GetStoragePoolDrivePaths(paths_, id, share_dir_)) {
      if (PhaseStatus(GetEncryptionPhase(d)) == model::EncryptionStatus::kEncrypted) out.push_back(d);
    }
  }
  return out;
}

std::vector<std::string> BaseEncryptor::GetEncryptedStoragePoolIDs() {
  std::vector<std::string> out;
  for (const auto& id : AllServiceStoragePoolIDs(paths_)) {
    std::vector<std::string> encrypted;
    try {
      encrypted = GetStoragePoolEncryptedDrivePaths({id});
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("get storage pool {} encrypted drive paths", id), e);
    }
    if (!encrypted.empty()) out.push_back(id);
  }
  return out;
}

std::vector<std::string> BaseEncryptor::RecoveryDrivePaths(const std::string& pool_id) {
  return GetStoragePoolDrivePaths(paths_, pool_id, share_dir_);
}

DriveStatuses BaseEncryptor::Recover(const std::string& pool_id) {
  std::vector<std::string> drives;
  try {
    drives = RecoveryDrivePaths(pool_id);
  } catch (const std::exception& e) {
    throw errs::Error("recover: get all drive paths", e);
  }
  DriveStatuses out;
  for (const auto& d : drives) {
    Phase phase = GetEncryptionPhase(d);
    model::EncryptionStatus status = PhaseStatus(phase);
    out[d] = status;
    if (phase == Phase::kUnknown) {
      logger_.Warnf("unknow encryption phase: {}", d);
      continue;
    }
    if (phase == Phase::kEncrypted || phase == Phase::kDecrypted) continue;
    logger_.Infof("drive {} need to be recovered, current status: {}", d, model::EncryptionStatusText(status));
    try {
      RecoverDrive(d, phase);
    } catch (const std::exception& e) {
      logger_.Warnf("recover drive {} from phase {}: {}", d, PhaseText(phase), e.what());
      continue;
    }
    bool was_encrypting = phase == Phase::kPreparing || phase == Phase::kEncrypting;
    out[d] = was_encrypting ? model::EncryptionStatus::kUnencrypted : model::EncryptionStatus::kEncrypted;
    logger_.Infof("drive {} recovered to status {}", d, model::EncryptionStatusText(out[d]));
  }
  return out;
}

namespace {

// Removes the cache folder mirroring the drive and the one mirroring its
// root snapshot folder, never leaving the pool's cache folder.
void ClearCache(const zdpath::ServicePaths& paths, const std::string& drive_path, std::string_view cache_dir) {
  std::string root = zdpath::Join({paths.ParseServicePath(drive_path).service_path->String(), cache_dir});
  snapshot::path::RemoveAllBeneath(root, thumbnail::path::FullPathToCachePath(paths, drive_path, cache_dir));
  std::string snapshot_root = snapshot::path::DrivePathToRootSnapshotDrivePath(paths, drive_path);
  snapshot::path::RemoveAllBeneath(root, thumbnail::path::FullPathToCachePath(paths, snapshot_root, cache_dir));
}

}  // namespace

void BaseEncryptor::ClearThumbnails(const std::string& drive_path) { ClearCache(paths_, drive_path, thumbnail::path::kThumbnailsDir); }
void BaseEncryptor::ClearStreaming(const std::string& drive_path) { ClearCache(paths_, drive_path, thumbnail::path::kStreamingDir); }

void BaseEncryptor::MigrateRecyclePerms(const std::string& drive_path) {
  if (!recycle_) return;
  try {
    recycle_->MigrateByPath(drive_path, "UnlockDrive");
  } catch (const std::exception& e) {
    logger_.Warnf("samba recycle migrate after unlock ({}): {}", drive_path, e.what());
  }
}

namespace {

// The operations both engines leave to the drive work that is not built yet.
class FrameEncryptor : public BaseEncryptor {
 public:
  using BaseEncryptor::BaseEncryptor;

  void AddDecryptionLock(const std::string&) override { ThrowNotAvailable("add decryption lock"); }
  void AddEncryptionLock(const std::string&) override { ThrowNotAvailable("add encryption lock"); }
  void CleanupDeletedResource(const std::string&) override { ThrowNotAvailable("cleanup deleted resource"); }
  ProgressChannelPtr DecryptDrive(const std::string&, const std::string&) override { ThrowNotAvailable("decrypt drive"); }
  ProgressChannelPtr EncryptDrive(const std::string&, const std::string&) override { ThrowNotAvailable("encrypt drive"); }
  void EnsureEncryptedSystemDir(const std::string&, const std::string&, const std::string&) override {
    ThrowNotAvailable("ensure encrypted system dir");
  }
  void Lock(const std::vector<LockOption>&) override { ThrowNotAvailable("lock"); }
  void LockEncryptedSystemDir(const std::string&) override { ThrowNotAvailable("lock encrypted system dir"); }
  void OnSharedDriveChanged(const SharedDriveChangeSubscribe&) override {}
  PoolReadyHook OnStoragePoolReady() override {
    return [](const std::string&, const std::string&) { ThrowNotAvailable("prepare storage pool"); };
  }
  PersonalDriveHook PostPersonalDriveTransferFn() override {
    return [](const std::string&, const std::string&, const StorageProfile&) { ThrowNotAvailable("personal drive transfer"); };
  }
  PersonalDriveHook PostPersonalDriveUpdateFn() override {
    return [](const std::string&, const std::string&, const StorageProfile&) { ThrowNotAvailable("personal drive update"); };
  }
  UserDeleteHook PostUserDeleteFn() override {
    return [](const std::string&, const std::optional<StorageProfile>&) { ThrowNotAvailable("user delete"); };
  }
  SnapshotResourceDeleteHook SnapshotResourceDeleteFn() override {
    return [](const std::string&) { ThrowNotAvailable("snapshot resource delete"); };
  }
  std::vector<std::string> Unlock(const std::string&, const std::vector<UnlockOption>&) override {
    ThrowNotAvailable("unlock");
  }
  void RecoverDrive(const std::string&, Phase) override { ThrowNotAvailable("recover drive"); }
};

class BtrfsEncryptor final : public FrameEncryptor {
 public:
  BtrfsEncryptor(const zdpath::ServicePaths& paths, vask::logger::Logger logger, client::Daemon* zdc,
                 std::shared_ptr<migration::mode::Manager> modes, std::string snapshot_dir, std::shared_ptr<TimeModel> model,
                 std::string share_dir)
      : FrameEncryptor(std::move(logger), paths, std::move(share_dir)),
        zdc_(std::move(zdc)),
        modes_(std::move(modes)),
        snapshot_dir_(std::move(snapshot_dir)),
        model_(std::move(model)),
        checks_(NewBtrfsLockChecks(paths_)),
        locking_(std::make_shared<BtrfsLocking>(
            paths_, logger_, zdc_, modes_, snapshot_dir_,
            [this](const std::string& pool_id) { return GetStoragePoolEncryptedDrivePaths({pool_id}); },
            [this](const std::string& drive_path) { MigrateRecyclePerms(drive_path); }, UnlockRetryPolicy{}, share_dir_)),
        crypt_(BtrfsCryptDeps{logger_, zdc_, &paths_, modes_, snapshot_dir_, model_, locking_,
                              [this](const std::string& d) { ClearThumbnails(d); },
                              [this](const std::string& d) { ClearStreaming(d); },
                              [this](const std::string& d) { MigrateRecyclePerms(d); }}) {}

  void AddDecryptionLock(const std::string& d) override { locking_->AddDecryptionLock(d); }
  void AddEncryptionLock(const std::string& d) override { locking_->AddEncryptionLock(d); }
  void CleanupDeletedResource(const std::string& p) override { locking_->CleanupDeletedResource(p); }
  ProgressChannelPtr DecryptDrive(const std::string& password, const std::string& d) override {
    return crypt_.DecryptDrive(password, d);
  }
  ProgressChannelPtr EncryptDrive(const std::string& password, const std::string& d) override {
    return crypt_.EncryptDrive(password, d);
  }
  void EnsureEncryptedSystemDir(const std::string& password, const std::string& encrypted_dir,
                                const std::string& mount_point) override {
    locking_->EnsureEncryptedSystemDir(password, encrypted_dir, mount_point);
  }
  void Lock(const std::vector<LockOption>& opts) override { locking_->Lock(opts); }
  void LockEncryptedSystemDir(const std::string& mount_point) override { locking_->LockEncryptedSystemDir(mount_point); }
  std::vector<std::string> Unlock(const std::string& password, const std::vector<UnlockOption>& opts) override {
    return locking_->Unlock(password, opts);
  }
  // Recover never touches a drive whose run is still going.
  void RecoverDrive(const std::string& d, Phase phase) override { crypt_.RecoverIdleDrive(d, phase); }
  PoolReadyHook OnStoragePoolReady() override {
    return [l = locking_](const std::string& pool_id, const std::string&) { l->PrepareStoragePool(pool_id); };
  }
  PersonalDriveHook PostPersonalDriveTransferFn() override {
    return [l = locking_](const std::string& username, const std::string&, const StorageProfile&) {
      l->HandlePersonalDriveDelete(username);
    };
  }
  PersonalDriveHook PostPersonalDriveUpdateFn() override {
    return [l = locking_](const std::string& username, const std::string&, const StorageProfile& profile) {
      if (profile.quota == 0) {
        l->HandlePersonalDriveDelete(username);
      } else if (!profile.enable) {
        l->HandlePersonalDriveDeactivated(username);
      }
    };
  }
  UserDeleteHook PostUserDeleteFn() override {
    return [l = locking_, logger = logger_](const std::string& username,
                                            const std::optional<StorageProfile>& applied) mutable {
      CheckAppliedProfile(logger, username, applied);
      l->PostUserDelete(username, applied->storage_pool_id);
    };
  }
  void OnSharedDriveChanged(const SharedDriveChangeSubscribe& subscribe) override {
    if (subscribe) subscribe([l = locking_](const SharedDriveChange& c) { l->OnSharedDriveChanged(c); });
  }
  SnapshotResourceDeleteHook SnapshotResourceDeleteFn() override {
    return [l = locking_](const std::string& snapshot_path) { l->SnapshotResourceDelete(snapshot_path); };
  }

  bool CheckDriveDataFolderLocked(const std::string& p) override { return checks_->CheckDriveDataFolderLocked(p); }
  bool CheckIfResourceDriveLocked(const std::string& r, const std::vector<CheckOption>& opts) override {
    return checks_->CheckIfResourceDriveLocked(r, opts);
  }
  bool CheckIfResourceDriveLockedV2(const zdpath::DrivePath& dp) override { return checks_->CheckIfResourceDriveLockedV2(dp); }

  Phase GetEncryptionPhase(const std::string& drive_path) override {
    return ReadBtrfsPhase(paths_, drive_path, snapshot_dir_);
  }

 private:
  client::Daemon* zdc_;
  std::shared_ptr<migration::mode::Manager> modes_;
  std::string snapshot_dir_;
  std::shared_ptr<TimeModel> model_;
  std::unique_ptr<LockChecks> checks_;
  std::shared_ptr<BtrfsLocking> locking_;
  BtrfsCrypt crypt_;
};

}  // namespace

std::shared_ptr<Encryptor> NewBtrfsEncryptor(const zdpath::ServicePaths& paths, vask::logger::Logger logger,
                                             client::Daemon* zdc, std::shared_ptr<migration::mode::Manager> modes,
                                             std::string snapshot_dir, std::shared_ptr<TimeModel> model,
                                             std::string share_dir) {
  return std::make_shared<BtrfsEncryptor>(paths, std::move(logger), std::move(zdc), std::move(modes), std::move(snapshot_dir),
                                          std::move(model), std::move(share_dir));
}

std::shared_ptr<Encryptor> New(const zdpath::ServicePaths& paths, vask::logger::Logger logger, client::Daemon* zdc,
                               std::shared_ptr<migration::mode::Manager> modes, std::string snapshot_dir,
                               const std::string& file_system_type, std::string share_dir) {
  auto model = std::make_shared<TimeModel>(30.0, 10);
  if (file_system_type == storage::kFileSystemTypeZFS) {
    return NewZFSEncryptor(paths, std::move(logger), std::move(zdc), model, ZFSEncryptorOptions{.share_dir = std::move(share_dir)});
  }
  if (file_system_type == storage::kFileSystemTypeBtrfs) {
    return NewBtrfsEncryptor(paths, std::move(logger), std::move(zdc), std::move(modes), std::move(snapshot_dir), model,
                             std::move(share_dir));
  }
  return nullptr;
}

}  // namespace sundrel::encryption::system
