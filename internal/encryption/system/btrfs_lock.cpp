#include "internal/encryption/system/btrfs_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/daemon.h"
#include "internal/encryption/migration/mode/errors.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/drives.h"
#include "internal/encryption/system/layout.h"
#include "internal/thumbnail/path/path.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "pkg/rollback/rollback.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::system {

namespace errs = vask::errors;
namespace mode = migration::mode;

namespace {

constexpr std::string_view kOpLock = "lock";

// One error of several failures: their texts joined with "; ", the kind of
// the first.
std::optional<errs::Error> Combine(const std::vector<errs::Error>& errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.what();
  }
  return errs::Error(errors.front().kind(), text);
}

errs::Error AsError(const std::exception& e) {
  if (const auto* err = dynamic_cast<const errs::Error*>(&e)) return *err;
  return errs::Internal(e.what());
}

// Whether the drive (or snapshot) shows its decrypted data: a locked one's
// ".data" is the bare folder underneath, without permission bits. A folder
// that cannot be read counts as locked.
bool DataFolderUnlocked(const std::string& path) {
  struct stat st {};
  if (::stat((path + "/.data").c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0;
}

bool StartsWith(const std::string& path, const std::string& prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

}  // namespace

bool IsRemovedPersonalDrive(const zdpath::ServicePaths& paths, const std::string& drive_path) {
  try {
    EncryptionPath ep(paths, drive_path);
    std::string rel = ep.FilePath();
    while (rel.starts_with('/')) rel.erase(0, 1);
    return rel.starts_with(".trashcan/homes/");
  } catch (const std::exception&) {
    return false;
  }
}

void ForbidAccessToDrive(const std::string& drive_path) {
  for (const auto& [sub, mode] : DriveSubFolders()) {
    std::string path = drive_path + "/" + sub;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      throw errs::Newf(errs::Kind::kInternal, "chmod {}: {}", path, std::strerror(errno));
    }
    int rc = ::fchmod(fd, 0);
    int err = errno;
    ::close(fd);
    if (rc != 0) throw errs::Newf(errs::Kind::kInternal, "chmod {}: {}", path, std::strerror(err));
  }
}

BtrfsLocking::BtrfsLocking(const zdpath::ServicePaths& paths, vask::logger::Logger logger, client::Daemon* zdc,
                           std::shared_ptr<mode::Manager> modes, std::string snapshot_dir,
                           std::function<std::vector<std::string>(const std::string&)> pool_encrypted_drives,
                           std::function<void(const std::string&)> after_unlock, UnlockRetryPolicy retry,
                           std::string share_dir)
    : paths_(paths),
      logger_(std::move(logger)),
      zdc_(zdc),
      modes_(std::move(modes)),
      snapshot_dir_(std::move(snapshot_dir)),
      pool_encrypted_drives_(std::move(pool_encrypted_drives)),
      after_unlock_(std::move(after_unlock)),
      retry_(std::move(retry)),
      share_dir_(std::move(share_dir)),
      cache_(paths, zdc) {
  if (!retry_.now) retry_.now = [] { return std::chrono::steady_clock::now(); };
  if (!retry_.sleep) retry_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void BtrfsLocking::Lock(const std::vector<LockOption>& opts) {
  LockConfig cfg;
  for (const auto& o : opts) o(cfg);
  std::vector<std::string> paths;
  if (cfg.storage_pool_id) {
    try {
      paths = GetStoragePoolDrivePaths(paths_, *cfg.storage_pool_id, share_dir_);
    } catch (const std::exception& e) {
      throw errs::Error("get storage pool drive paths", e);
    }
  } else {
    paths = cfg.drive_paths;
    paths.insert(paths.end(), cfg.snapshot_paths.begin(), cfg.snapshot_paths.end());
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  std::vector<errs::Error> drive_errs, snapshot_errs;
  for (const auto& p : paths) {
    bool snapshot = false;
    try {
      snapshot = EncryptionPath(paths_, p, snapshot_dir_).IsSnapshot();
    } catch (const std::exception&) {
      // not a drive path: reported as a drive by the lock itself
    }
    try {
      LockDrive(p);
    } catch (const std::exception& e) {
      if (snapshot) {
        snapshot_errs.push_back(errs::Wrapf(e, "lock snapshot {}", p));
      } else {
        drive_errs.push_back(errs::Wrapf(e, "lock drive {}", p));
      }
    }
  }
  if (!drive_errs.empty()) {
    drive_errs.insert(drive_errs.end(), snapshot_errs.begin(), snapshot_errs.end());
    throw *Combine(drive_errs);
  }
  if (!snapshot_errs.empty()) logger_.Warnf("lock snapshot err: {}", Combine(snapshot_errs)->what());
}

void BtrfsLocking::LockDrive(const std::string& path) {
  // A drive another operation is working on is not locked under it: an
  // encryption's copy would go on into the bare folder.
  bool registered = false;
  if (modes_) {
    try {
      modes_->RegisterOp(path, kOpLock);
      registered = true;
    } catch (const errs::Error& e) {
      // Before the pool's operation center starts nothing can hold a drive.
      if (!e.Has(mode::kErrNotStarted)) throw;
    }
  }
  auto unregister = [&] {
    if (registered) modes_->UnregisterOp(path);
    registered = false;
  };
  auto rb = rollback::NewCollection(rollback::WithName(fmt::format("lock drive ({})", path)),
                                    rollback::WithLogger(logger_));
  try {
    if (!IsRemovedPersonalDrive(paths_, path)) {
      EncryptionPath ep(paths_, path, snapshot_dir_);
      for (CacheKind kind : {CacheKind::kThumbnail, CacheKind::kStreaming}) {
        try {
          rb.Append(cache_.UnmountDir(kind, path, ep));
        } catch (const errs::Error& e) {
          // Not mounted (a locked or plain drive): nothing to take away.
          if (e.kind() != errs::Kind::kNotFound) throw;
        }
      }
    }
    try {
      zdc_->DriveEncryptionLock(path);
    } catch (const std::exception& e) {
      throw errs::Error("lock drive", e);
    }
  } catch (const std::exception& e) {
    logger_.Errorf("lock drive ({}): {}", path, e.what());
    rb.Rollback();
    unregister();
    throw;
  }
  unregister();
}

void BtrfsLocking::AddEncryptionLock(const std::string& drive_path) {
  try {
    ForbidAccessToDrive(drive_path);
  } catch (const std::exception& e) {
    throw errs::Wrapf(e, "add encryption lock to {}", drive_path);
  }
}

void BtrfsLocking::AddDecryptionLock(const std::string& drive_path) { Lock({WithLockDrives({drive_path})}); }

std::vector<std::string> BtrfsLocking::Unlock(const std::string& password, const std::vector<UnlockOption>& opts) {
  UnlockConfig cfg;
  for (const auto& o : opts) o(cfg);
  std::vector<std::string> drives;
  if (cfg.storage_pool_id) {
    try {
      drives = pool_encrypted_drives_(*cfg.storage_pool_id);
    } catch (const std::exception& e) {
      throw errs::Error("get storage pool encrypted drive paths", e);
    }
  } else {
    drives = cfg.drive_paths;
  }
  UnlockProgress progress{static_cast<std::int64_t>(drives.size()), 0};
  if (cfg.progress) cfg.progress(progress);
  logger_.Debugf("drives to be unlocked: [{}]", fmt::join(drives, " "));

  std::vector<errs::Error> drive_errs, snapshot_errs;
  std::vector<std::string> still_locked;
  for (const auto& d : drives) {
    try {
      UnlockDriveWithRetry(password, d);
      ++progress.unlocked;
      if (cfg.progress) cfg.progress(progress);
    } catch (const std::exception& e) {
      drive_errs.push_back(errs::Wrapf(e, "unlock drive: {}", d));
      still_locked.push_back(d);
    }
  }
  for (const auto& s : cfg.snapshot_paths) {
    try {
      UnlockDrive(password, s);
    } catch (const std::exception& e) {
      snapshot_errs.push_back(errs::Wrapf(e, "unlock snapshot {}", s));
    }
  }
  if (!drives.empty() && drive_errs.size() == drives.size()) {
    throw errs::Newf(Combine(drive_errs)->kind(), "unlock drives err: {}", Combine(drive_errs)->what());
  }
  std::vector<errs::Error> all = drive_errs;
  all.insert(all.end(), snapshot_errs.begin(), snapshot_errs.end());
  if (!all.empty()) logger_.Warnf("unlock drives and snapshots err: {}", Combine(all)->what());
  return still_locked;
}

void BtrfsLocking::UnlockDriveWithRetry(const std::string& password, const std::string& drive_path) {
  vask::retry::Backoff backoff(retry_, {}, retry_.now);
  // Every attempt rolls back to the state the drive had before the first
  // one, even when an earlier attempt's rollback could not finish.
  const bool was_unlocked = DataFolderUnlocked(drive_path);
  while (true) {
    try {
      UnlockDrive(password, drive_path, was_unlocked);
      return;
    } catch (const std::exception& e) {
      logger_.Warnf("unlock drive {}: {}", drive_path, e.what());
      auto pause = backoff.Next();
      if (!pause) throw;
      retry_.sleep(*pause);
    }
  }
}

void BtrfsLocking::UnlockDrive(const std::string& password, const std::string& path) {
  UnlockDrive(password, path, DataFolderUnlocked(path));
}

void BtrfsLocking::UnlockDrive(const std::string& password, const std::string& path, bool was_unlocked) {
  if (modes_) modes_->RegisterOp(path, mode::kOpUnlock);
  auto rb = rollback::NewCollection(rollback::WithName(fmt::format("unlock drive ({})", path)),
                                    rollback::WithLogger(logger_));
  // The rollback undoes only what this call did: a drive that was already
  // unlocked is never locked by a failure here, and its cache folders, bound
  // by the unlock before, are left as they are.
  auto mount_cache = [&](CacheKind kind, const EncryptionPath& ep) {
    try {
      rb.Append(cache_.MountDir(kind, path, ep));
    } catch (const errs::Error& e) {
      if (was_unlocked && e.Has(kErrCacheMountedAlready)) return;
      throw;
    }
  };
  try {
    try {
      UnlockDriveMainDir(password, path);
    } catch (const std::exception& e) {
      throw errs::Error("unlock drive main dir", e);
    }
    if (!was_unlocked) {
      rb.Append([this, path] {
        try {
          zdc_->DriveEncryptionLock(path);
        } catch (const std::exception& e) {
          throw errs::Error("lock drive", e);
        }
      });
    }
    if (!IsRemovedPersonalDrive(paths_, path)) {
      EncryptionPath ep(paths_, path, snapshot_dir_);
      try {
        mount_cache(CacheKind::kThumbnail, ep);
      } catch (const std::exception& e) {
        logger_.Errorf("mount tb dir: {}", e.what());
        throw;
      }
      try {
        mount_cache(CacheKind::kStreaming, ep);
      } catch (const std::exception& e) {
        logger_.Errorf("mount str dir: {}", e.what());
        throw;
      }
      if (after_unlock_) after_unlock_(path);
    }
  } catch (const std::exception& e) {
    logger_.Errorf("unlock drive ({}): {}", path, e.what());
    rb.Rollback();
    if (modes_) modes_->UnregisterOp(path);
    throw;
  }
  if (modes_) modes_->UnregisterOp(path);
}

void BtrfsLocking::UnlockDriveMainDir(const std::string& password, const std::string& path) {
  client::OptionList opts;
  if (modes_) {
    mode::ModeAnswer answer = modes_->GetDriveEncryptionMode(path);
    if (answer.error) {
      if (!answer.error->Has(mode::kErrListNotSet)) throw errs::Error("get mount mode", *answer.error);
      logger_.Warnf("Migration service is not ready. Proceeding to unlock the drive with mode: {}",
                    mode::ModeText(answer.mode));
    }
    opts.push_back(client::WithMountType(answer.mode == mode::Mode::kPassphrase ? client::EcryptfsMountType::kPassphrase
                                                                                : client::EcryptfsMountType::kHybrid));
  }
  try {
    zdc_->DriveEncryptionUnlock(password, path, opts);
  } catch (const std::exception& e) {
    throw errs::Error(AsError(e).kind(), "unlock drive", e);
  }
}

namespace {

std::vector<client::EcryptfsMountEntry> FindMounts(client::Daemon& zdc) {
  try {
    return zdc.DriveEcryptfsMountFind();
  } catch (const std::exception& e) {
    throw errs::Error("find mount", e);
  }
}

// Unmounts the mounts `pick` chooses, inner ones first so that an outer one
// is not busy with them; throws the failures together.
void UnmountInnerFirst(client::Daemon& zdc, std::vector<client::EcryptfsMountEntry> mounts,
                       const std::function<bool(const client::EcryptfsMountEntry&)>& pick) {
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.target > b.target; });
  std::vector<errs::Error> failures;
  for (const auto& m : mounts) {
    if (!pick(m)) continue;
    try {
      zdc.DriveEcryptfsUnmount(m.target);
    } catch (const std::exception& e) {
      failures.push_back(errs::Newf(AsError(e).kind(), "unmount {}: {}", m.target, e.what()));
    }
  }
  if (auto e = Combine(failures)) throw *e;
}

}  // namespace

void BtrfsLocking::CleanupDeletedResource(const std::string& path) {
  UnmountInnerFirst(*zdc_, FindMounts(*zdc_),
                    [&](const client::EcryptfsMountEntry& m) { return StartsWith(m.target, path); });
}

void BtrfsLocking::UnmountThumbnailAndStreamingDir(const std::string& drive_path) {
  const std::vector<client::EcryptfsMountEntry> mounts = FindMounts(*zdc_);
  std::string thumb, streaming;
  try {
    thumb = thumbnail::path::FullPathToCachePath(paths_, drive_path, thumbnail::path::kThumbnailsDir);
  } catch (const std::exception& e) {
    throw errs::Error("to thumb drive path", e);
  }
  try {
    streaming = thumbnail::path::FullPathToCachePath(paths_, drive_path, thumbnail::path::kStreamingDir);
  } catch (const std::exception& e) {
    throw errs::Error("to streaming drive path", e);
  }
  std::vector<errs::Error> failures;
  for (const auto& m : mounts) {
    if (!StartsWith(m.target, thumb) && !StartsWith(m.target, streaming)) continue;
    try {
      zdc_->DriveEcryptfsUnmount(m.target);
    } catch (const std::exception& e) {
      failures.push_back(errs::Wrapf(e, "umount {}", m.target));
    }
  }
  if (auto e = Combine(failures)) throw *e;
}

namespace {

// The drive (or snapshot) a mount's source lies in, when it is one of the
// named drive of that kind; null otherwise.
zdpath::DrivePathPtr MountOfDrive(const zdpath::ServicePaths& paths, const std::string& source, const std::string& name,
                                  bool personal, bool snapshot) {
  zdpath::DrivePathPtr drive;
  try {
    drive = zdpath::ParseDrivePath(paths, source).drive;
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!drive || drive->IsSnapshot() != snapshot || drive->DriveName() != name || drive->IsPersonal() != personal ||
      drive->IsUSB()) {
    return nullptr;
  }
  return drive;
}

}  // namespace

void BtrfsLocking::UnmountDriveAndThumbnailAndStreamingDir(const std::string& name, bool personal) {
  UnmountInnerFirst(*zdc_, FindMounts(*zdc_), [&](const client::EcryptfsMountEntry& m) {
    return MountOfDrive(paths_, m.source, name, personal, false) != nullptr;
  });
}

void BtrfsLocking::PrepareStoragePool(const std::string& pool_id) {
  try {
    std::string dir = paths_.GetServicePathByStoragePoolID(pool_id)->String() + "/" + snapshot_dir_;
    MakeDirs(dir);
  } catch (const std::exception& e) {
    logger_.Errorf("create encryption snapshot dir of storage pool {} err: {}", pool_id, e.what());
  }
}

void BtrfsLocking::HandlePersonalDriveDelete(const std::string& username) {
  if (username.empty()) throw errs::Invalid("can't do post personal drive delete with empty username");
  try {
    UnmountDriveAndThumbnailAndStreamingDir(username, true);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to umount personal drive, thumbnails and streaming dir, drive: {}, err: {}", username,
                   e.what());
    throw errs::Error("umount personal drive, thumbnail and streaming dir", e);
  }
}

void BtrfsLocking::PostUserDelete(const std::string& username, const std::string& pool_id) {
  std::string drive;
  try {
    drive = zdpath::DrivePath(paths_.GetServicePathByStoragePoolID(pool_id), zdpath::DriveType::kPersonal, username)
                .String();
    UnmountThumbnailAndStreamingDir(drive);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to umount thumbnails and streaming dir, drive: {}, err: {}", drive, e.what());
    throw errs::Error(AsError(e).kind(), "umount thumbnail and streaming dir", e);
  }
}

void BtrfsLocking::UnmountDriveSnapshotDirs(const std::string& name, bool personal) {
  const std::vector<client::EcryptfsMountEntry> mounts = FindMounts(*zdc_);
  std::vector<std::string> snapshots;
  for (const auto& m : mounts) {
    if (auto drive = MountOfDrive(paths_, m.source, name, personal, true)) snapshots.push_back(drive->SnapshotPath());
  }
  std::sort(snapshots.begin(), snapshots.end());
  snapshots.erase(std::unique(snapshots.begin(), snapshots.end()), snapshots.end());
  if (snapshots.empty()) return;
  // Lock's snapshot failures are warnings; the remaining mounts are the error.
  Lock({WithLockSnapshots(snapshots)});
  std::vector<errs::Error> failures;
  const std::vector<client::EcryptfsMountEntry> after = FindMounts(*zdc_);
  for (const auto& m : after) {
    for (const auto& s : snapshots) {
      if (m.source == s || StartsWith(m.source, s + "/")) {
        failures.push_back(errs::Newf(errs::Kind::kConflict, "snapshot {} still mounted on {}", s, m.target));
      }
    }
  }
  if (auto e = Combine(failures)) throw *e;
}

void BtrfsLocking::HandlePersonalDriveDeactivated(const std::string& username) {
  if (username.empty()) throw errs::Invalid("new path helper: empty username");
  try {
    UnmountDriveSnapshotDirs(username, true);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to umount drive snapshots: {}", e.what());
    throw errs::Error(AsError(e).kind(), "umount drive snapshot", e);
  }
}

void BtrfsLocking::OnSharedDriveChanged(const SharedDriveChange& change) {
  if (change.action == "delete") {
    try {
      UnmountDriveAndThumbnailAndStreamingDir(change.name, false);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to umount shared drive, thumbnails and streaming dir, drive: {}, err: {}", change.name,
                     e.what());
      logger_.Errorf("on shared drive deleted event: {}", e.what());
    }
  } else if (change.action == "update" && change.status == "deactivated") {
    try {
      UnmountDriveSnapshotDirs(change.name, false);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to umount drive snapshots: {}", e.what());
      logger_.Errorf("on shared drive updated event: umount drive snapshot: {}", e.what());
    }
  }
}

void BtrfsLocking::SnapshotResourceDelete(const std::string& snapshot_path) {
  Lock({WithLockSnapshots({snapshot_path})});
}

void BtrfsLocking::EnsureEncryptedSystemDir(const std::string& password, const std::string& encrypted_dir,
                                            const std::string& mount_point) {
  zdc_->DriveEcryptfsMount(password, encrypted_dir, mount_point,
                           {client::WithMountType(client::EcryptfsMountType::kPassphrase)});
}

void BtrfsLocking::LockEncryptedSystemDir(const std::string& mount_point) {
  try {
    zdc_->DriveEcryptfsUnmount(mount_point);
  } catch (const std::exception& e) {
    throw errs::Error(AsError(e).kind(), "ecryptfs umount", e);
  }
}

}  // namespace sundrel::encryption::system
