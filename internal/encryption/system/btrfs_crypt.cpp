/*
 * Turns a plain drive into an encrypted one and back inside its own folder, with a snapshot to
 * fall back on. A request goes through StartRun, which claims the drive, checks its phase and
 * hands the work to a background task that reports over a channel. Encrypt and Decrypt are lists
 * of named steps; a step may return an undo, which RunTask plays back when a later step fails. The
 * phase is derived from folders and snapshot names on disk, so the order of the steps decides what
 * a recovery after a crash finds.
 */
#include "internal/encryption/system/btrfs_crypt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/daemon.h"
#include "internal/encryption/migration/mode/errors.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/drives.h"
#include "internal/encryption/system/layout.h"
#include "pkg/osext/osext.h"
#include "pkg/rollback/rollback.h"
#include "internal/storage/command.h"
#include "vask/errors/error.h"
#include "vask/workers/task_group.h"

namespace sundrel::encryption::system {

namespace errs = vask::errors;
namespace mode = migration::mode;
namespace fs = std::filesystem;

namespace {

std::string Join(const std::string& a, std::string_view b) { return a + "/" + std::string(b); }

errs::Error SysError(std::string_view what, const std::string& path, int err) {
  return errs::Newf(errs::Kind::kInternal, "{} {}: {}", what, path, std::strerror(err));
}

// Sets the mode of a folder opened without following a link.
void ChmodDir(const std::string& path, mode_t m) {
  // Opening for reading a folder whose mode is 0 needs a process that bypasses permission checks,
  // which matters when a locked folder is opened again. O_NOFOLLOW makes a link planted under the
  // folder's name an error instead of changing the mode of its target.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw SysError("open", path, errno);
  int rc = ::fchmod(fd, m);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw SysError("chmod", path, err);
}

// Fails when the path already exists, so an undo that removes the folder removes one that this run
// made.
void MakeDir(const std::string& path, mode_t m) {
  if (::mkdir(path.c_str(), m) != 0) throw SysError("mkdir", path, errno);
  // mkdir applies the umask, so a umask of 022 would turn 0770 into 0750; the second call sets the
  // exact mode.
  ChmodDir(path, m);
}

// Removes a folder tree; links are removed, never followed.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw errs::Newf(errs::Kind::kInternal, "remove {}: {}", path, ec.message());
}

// Reads the mount list anew on each call, so it can confirm what the daemon answered to an
// unmount.
bool IsMountPoint(const std::string& path) { return osext::MountPoints().count(path) > 0; }

}  // namespace

// Snapshots are looked at before the ".encrypted" folder because an interrupted run can leave
// both. With "encrypting-200" in front and ".encrypted" present the answer is kEncrypting, not
// kEncrypted. A drive counts as decrypted when there is no such snapshot, no encrypted folder and
// no early lock.
Phase ReadBtrfsPhase(const zdpath::ServicePaths& paths, const std::string& drive_path, const std::string& snapshot_dir) {
  try {
    EncryptionPath ep(paths, drive_path, snapshot_dir);
    std::vector<SnapshotDir> snapshots = ep.ExistingSnapshots();
    bool encrypted = ep.ExistEncryptedDir();
    if (!snapshots.empty()) {
      std::string name = fs::path(snapshots.front().path).filename().string();
      if (name.starts_with("encrypting")) return Phase::kEncrypting;
      if (name.starts_with("decrypting")) return Phase::kDecrypting;
    }
    if (encrypted) return Phase::kEncrypted;
    if (ep.IsPreLocked()) return Phase::kPreparing;
    return Phase::kDecrypted;
  } catch (const std::exception&) {
    // An unreadable drive is not taken for a plain one: kUnknown matches neither starting phase in
    // CheckPhaseAndRecover, so no run starts on it.
    return Phase::kUnknown;
  }
}

// Holds the dependencies and the background tasks behind the public class. Runs and undo callbacks
// point back to this object without owning it, so they must end before it does.
struct BtrfsCrypt::State {
  explicit State(BtrfsCryptDeps deps) : d(std::move(deps)) {}

  BtrfsCryptDeps d;

  // --- steps

  rollback::Fn RestoreAccessToDrive(const std::string& drive) {
    std::vector<std::string> changed;
    for (const auto& [sub, m] : DriveSubFolders()) {
      std::string dir = Join(drive, sub);
      try {
        ChmodDir(dir, m);
      } catch (const std::exception& e) {
        throw errs::Wrapf(e, "restore access to {}", dir);
      }
      changed.push_back(dir);
    }
    return [changed] {
      for (const auto& dir : changed) ChmodDir(dir, 0);
    };
  }

  // Mode 0 shuts out path access by unprivileged processes; it does not affect files they already
  // have open.
  void ForbidAccess(const std::string& drive) {
    for (const auto& [sub, m] : DriveSubFolders()) {
      std::string dir = Join(drive, sub);
      try {
        ChmodDir(dir, 0);
      } catch (const std::exception& e) {
        throw errs::Wrapf(e, "add lock to {}", dir);
      }
    }
  }

  void RestoreSnapshot(const std::string& snap, const std::string& drive) {
    try {
      d.zdc->DriveSnapshotRestore(snap, drive, {client::WithDeferredDeletion()});
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "restore snapshot {} to {}", snap, drive);
    }
  }

  void DeleteSnapshot(const std::string& snap) {
    try {
      d.zdc->DriveSnapshotDelete(snap, {client::WithDeferredDeletion()});
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "delete encryption snapshot {} err", snap);
    }
  }

  // The undo deletes the snapshot only once it was restored: a failed
  // restore keeps it, so the phase still shows the interrupted run and the
  // next recovery tries again.
  rollback::Fn TakeSnapshot(const EncryptionPath& ep) {
    // Both runs call SetSnapshotName on ep before this step, since the snapshot's name is what
    // later tells an interrupted encryption from a decryption.
    std::string snap = ep.SnapshotPath();
    std::string parent = fs::path(snap).parent_path().string();
    try {
      MakeDirs(parent);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "ensure snapshot dir {}", parent);
    }
    try {
      d.zdc->DriveSnapshotTake(ep.DrivePath(), fs::path(snap).filename().string(),
                               {client::WithCustomDestination(snap)});
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "take snapshot of {} to {}", ep.DrivePath(), snap);
    }
    // The undo runs after the body has unwound and its ep is gone, so the callback keeps copies of
    // the paths.
    return [this, snap, drive = ep.DrivePath()] {
      RestoreSnapshot(snap, drive);
      DeleteSnapshot(snap);
    };
  }

  rollback::Fn CreateEncryptedDir(const EncryptionPath& ep) {
    std::string dir = ep.EncryptedPath();
    try {
      MakeDir(dir, 0770);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "create dir {}", dir);
    }
    return [dir] {
      try {
        RemoveAll(dir);
      } catch (const std::exception& e) {
        throw errs::Wrapf(e, "remove dir {}", dir);
      }
    };
  }

  rollback::Fn CreateUnencryptedDir(const EncryptionPath& ep) {
    std::string dir = ep.UnencryptedPath();
    try {
      MakeDir(dir, 0770);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "create dir {}", dir);
    }
    try {
      // This folder lies under the mount point. The mounted view hides it; when nothing is
      // mounted, an unprivileged process meets a locked ".data" instead of a plain folder it could
      // fill.
      MakeDir(Join(dir, ".data"), 0);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "pre-create locked .data {}", dir);
    }
    return [this, dir] { RemoveUnencryptedDir(dir); };
  }

  // Encryption mounts the drive's own new ".encrypted" folder. Decryption mounts the one inside
  // the snapshot, because by then the drive's own has been removed. In both cases the plain view
  // appears at ".unencrypted".
  rollback::Fn MountToUnencryptedDir(const EncryptionPath& ep, bool from_snapshot, const std::string& password) {
    std::string lower = from_snapshot ? ep.SnapshotEncryptedPath() : ep.EncryptedPath();
    std::string point = ep.UnencryptedPath();
    auto type = from_snapshot ? client::EcryptfsMountType::kHybrid : client::EcryptfsMountType::kPassphrase;
    try {
      d.zdc->DriveEcryptfsMount(password, lower, point, {client::WithMountType(type)});
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "mount {} to {}", lower, point);
    }
    return [this, point] { UnmountUnencryptedDir(point); };
  }

  // A failed unmount fails the step: the folder would still show the
  // decrypted view, and writing or removing below it would reach the data.
  void UnmountUnencryptedDir(const std::string& point) {
    try {
      d.zdc->DriveEcryptfsUnmount(point);
    } catch (const errs::Error& e) {
      // "Not found" counts as success only when the mount list agrees. If the daemon knows no
      // mount but the system still lists the point, the error is passed on.
      if (e.kind() != errs::Kind::kNotFound || IsMountPoint(point)) throw errs::Wrapf(e, "unmount {}", point);
    }
  }

  // A missing folder is fine, so this can serve as a step, as an undo and in recovery, whether or
  // not a mount was made. The unmount has to come first, since a removal through the view would
  // delete the files in the encrypted folder below it.
  void RemoveUnencryptedDir(const std::string& point) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(point, ec))) return;
    UnmountUnencryptedDir(point);
    // Checked again even after a successful unmount, because the next step deletes a whole tree
    // and the point may still be listed.
    if (IsMountPoint(point)) throw errs::Newf(errs::Kind::kConflict, "remove unencrypted dir {}: still mounted", point);
    Step(fmt::format("remove unencrypted dir {}", point), [&] { RemoveAll(point); });
  }

  // Must run after the snapshot is taken, which then holds the only copy of the content. For
  // ".data" it renames to ".data.tmp", creates a new locked ".data" and deletes the renamed tree,
  // so the slow deletion happens away from the real name.
  void EmptyDrive(const std::string& drive) {
    for (const auto& [sub, m] : DriveSubFolders()) {
      std::string dir = Join(drive, sub), tmp = dir + ".tmp";
      if (::rename(dir.c_str(), tmp.c_str()) != 0) {
        throw errs::Newf(errs::Kind::kInternal, "rename {} to {}: {}", dir, tmp, std::strerror(errno));
      }
      Step(fmt::format("create dir {}", dir), [&] { MakeDir(dir, 0); });
      // ForbidAccess left the folder at mode 0; the owner and group bits come back so that the
      // removal can enter it.
      Step(fmt::format("chmod {}", tmp), [&] { ChmodDir(tmp, 0770); });
      Step(fmt::format("remove dir {}", tmp), [&] { RemoveAll(tmp); });
    }
  }

  // Puts the finished copies in place: for ".data" the locked folder is removed and ".data.tmp"
  // takes its name. It relies on CopyDataToDriveDir having made a new folder for each sub folder,
  // including those it leaves empty.
  void RenameDriveTmpDirs(const std::string& drive) {
    for (const auto& [sub, m] : DriveSubFolders()) {
      std::string dir = Join(drive, sub), tmp = dir + ".tmp";
      // Removing a folder that still carries a view would delete through it, so a remaining mount
      // stops the run here.
      if (IsMountPoint(dir)) throw errs::Newf(errs::Kind::kConflict, "remove {}: still mounted", dir);
      Step(fmt::format("remove {}", dir), [&] { RemoveAll(dir); });
      if (::rename(tmp.c_str(), dir.c_str()) != 0) {
        throw errs::Newf(errs::Kind::kInternal, "rename {} to {}: {}", tmp, dir, std::strerror(errno));
      }
    }
  }

  // Takes away the drive's mounts; the undo unlocks it again.
  rollback::Fn UnmountDriveDirs(const std::string& drive, const std::string& password) {
    std::vector<std::string> points;
    for (const auto& [sub, m] : DriveSubFolders()) points.push_back(Join(drive, sub));
    // The ".unencrypted" view is unmounted too, next to the drive's sub folders.
    points.push_back(Join(drive, kUnencryptedDir));
    for (const auto& p : points) {
      try {
        d.zdc->DriveEcryptfsUnmount(p);
      } catch (const errs::Error& e) {
        // A locked drive has nothing mounted there.
        if (e.kind() != errs::Kind::kNotFound || IsMountPoint(p)) throw errs::Wrapf(e, "umount {}", p);
      }
    }
    // The password and the path are held by value because this may run long after the step
    // returned. A main folder that cannot be unlocked ends the undo at once, since the caches
    // belong to an unlocked drive.
    return [this, drive, password] {
      try {
        d.locking->UnlockDriveMainDir(password, drive);
      } catch (const std::exception& e) {
        throw errs::Error("unlock drive main dir", e);
      }
      if (IsRemovedPersonalDrive(*d.service_paths, drive)) return;
      EncryptionPath ep(*d.service_paths, drive, d.snapshot_dir);
      CacheFolders cache(*d.service_paths, d.zdc);
      // Failures are gathered rather than thrown at once, so a thumbnail folder that does not
      // mount stops neither the streaming folder nor the recycle migration. They are thrown at the
      // end as one error, joined by "; ".
      std::vector<std::string> failures;
      try {
        cache.MountDir(CacheKind::kThumbnail, drive, ep);
      } catch (const std::exception& e) {
        failures.push_back(fmt::format("mount thumbnail dir: {}", e.what()));
      }
      try {
        cache.MountDir(CacheKind::kStreaming, drive, ep);
      } catch (const std::exception& e) {
        failures.push_back(fmt::format("mount streaming dir: {}", e.what()));
      }
      if (d.migrate_recycle) d.migrate_recycle(drive);
      if (!failures.empty()) throw errs::Internal(fmt::format("{}", fmt::join(failures, "; ")));
    };
  }

  // Takes a decrypted drive off the hybrid list. Having no mode manager, no list yet or another
  // mode means there is nothing to undo; any other lookup error fails the step.
  void CleanupEncryptMode(const std::string& drive) {
    if (!d.modes) return;
    mode::ModeAnswer a = d.modes->GetDriveEncryptionMode(drive);
    if (a.error) {
      if (a.error->Has(mode::kErrListNotSet)) return;
      throw errs::Error("check mode", *a.error);
    }
    if (a.mode != mode::Mode::kHybrid) return;
    try {
      d.modes->UnsetHybridMode(drive);
    } catch (const std::exception& e) {
      throw errs::Error("unset hybrid mode", e);
    }
  }

  // --- copies

  void CopyEntries(const std::string& src_dir, const std::string& dst_dir, const std::string& sub,
                   const ScanResult& scan, ProgressTracker& tracker) {
    // The namespace is spelled out because the member of the same name hides the free function,
    // and an unqualified call would look up this method again.
    system::CopyEntries(d.copy_command, src_dir, dst_dir, sub, scan, d.model, tracker);
  }

  // The ".data" folder keeps its owner across the copy.
  static void CopyDataOwner(const Dir& src, const std::string& dst) {
    if (src.sub_dir != ".data") return;
    try {
      CopyOwner(src.full_path, dst);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "copy owner of {} to {}", src.full_path, dst);
    }
  }

  // Needs the encrypted view mounted on ".unencrypted", or the copies would land there as plain
  // files. The first pass prepares the folders inside the view, the second fills them from the
  // snapshot.
  void CopyDataToUnencryptedDir(const EncryptionPath& ep, const ScanResult& scan, ProgressTracker& tracker) {
    for (const Dir& dir : ep.UnencryptedDirs()) {
      std::error_code ec;
      // A folder already present gets its mode only, because MakeDir would fail on it. A link is
      // not followed here and so does not count as a folder.
      if (fs::is_directory(fs::symlink_status(dir.full_path, ec))) {
        ChmodDir(dir.full_path, dir.file_mode);
        continue;
      }
      try {
        MakeDir(dir.full_path, dir.file_mode);
      } catch (const std::exception& e) {
        throw errs::Wrapf(e, "create dir {}", dir.full_path);
      }
    }
    for (const Dir& src : ep.EncryptionSnapshotDirs()) {
      std::string dst = ep.CopyToUnencryptedDstFn(src.full_path);
      // The ".uploads" folder was created in the first pass, but its unfinished files are left
      // behind.
      if (src.sub_dir == ".uploads") continue;
      CopyDataOwner(src, dst);
      CopyEntries(src.full_path, dst, src.sub_dir, scan, tracker);
    }
  }

  // Copies from the decrypted view into new folders beside the drive's locked ones, which stay
  // untouched until RenameDriveTmpDirs swaps them. An interrupted copy therefore never shows up
  // under the real names.
  void CopyDataToDriveDir(const EncryptionPath& ep, const ScanResult& scan, ProgressTracker& tracker) {
    for (const Dir& src : ep.UnencryptedDirs()) {
      std::string dst = ep.CopyToDriveDstFn(src.full_path);
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dst, ec))) RemoveAll(dst);  // left by an earlier run
      try {
        MakeDir(dst, src.file_mode);
      } catch (const std::exception& e) {
        throw errs::Wrapf(e, "create dir {}", dst);
      }
      // The destination is made before this skip and the one below, so the later rename finds a
      // folder even where nothing is copied.
      if (src.sub_dir == ".uploads") continue;
      CopyDataOwner(src, dst);
      if (!fs::is_directory(src.full_path, ec)) continue;
      CopyEntries(src.full_path, dst, src.sub_dir, scan, tracker);
    }
  }

  // ScanDir hands back its error inside the result; this turns it into an exception, so a partial
  // scan is never used as the total or as the list to copy.
  ScanResult Scan(const std::string& root) {
    ScanResult r = ScanDir(root, &EncryptionPath::SkipCopyDir, &ParseEntry);
    if (r.error) {
      try {
        std::rethrow_exception(r.error);
      } catch (const std::exception& e) {
        throw errs::Error("scan dir", e);
      }
    }
    return r;
  }

  // --- runs

  template <typename Body>
  void RunTask(const std::string& drive, model::EncryptionStatus status, const std::string& rb_name,
               const ProgressChannelPtr& ch, Body body) {
    // Common frame of both runs. An exception from the body is caught here and reported through
    // the tracker, so callers learn the outcome from the channel and not from a throw.
    ProgressTracker tracker(d.model, Progress{{drive, status}}, ch);
    auto rb = rollback::NewCollection(rollback::WithName(rb_name), rollback::WithLogger(d.logger));
    try {
      body(tracker, rb);
    } catch (const std::exception&) {
      // Reported first; the drive stays claimed until the undo is over.
      tracker.Exit(std::current_exception());
      rb.Rollback();
    }
    // Reached after success and after a completed undo alike. Releasing the drive earlier would
    // let another operation start on folders that the undo is still changing.
    if (d.modes) d.modes->UnregisterOp(drive);
  }

  // Expects a drive in phase kPreparing, with its folders already locked. The phase turns to
  // kEncrypting once the snapshot exists and to kEncrypted once it is deleted. The drive ends with
  // its content in ".encrypted" and its normal folders empty and locked.
  void Encrypt(const std::string& password, const std::string& drive, const ProgressChannelPtr& ch) {
    RunTask(drive, model::EncryptionStatus::kEncrypting, fmt::format("encrypt drive ({})", drive), ch,
            [&](ProgressTracker& tracker, rollback::Collection& rb) {
              EncryptionPath ep(*d.service_paths, drive, d.snapshot_dir);
              // ReadBtrfsPhase looks for exactly this prefix.
              ep.SetSnapshotName(GenSnapshotName("encrypting"));
              // Registered ahead of the step, so the drive is opened again even if that step or
              // the snapshot fails. The undo is the opening itself, not the callback it returns,
              // because a failed encryption has to leave a usable plain drive.
              rb.Append([this, drive] { RestoreAccessToDrive(drive); });
              // The folders must have their normal modes when the snapshot is taken; otherwise
              // restoring it would bring back a locked drive.
              Step("restore access", [&] { RestoreAccessToDrive(drive); });
              Step("take snapshot", [&] { rb.Append(TakeSnapshot(ep)); });
              // Comes after the snapshot, so the lock is not captured, and before the drive is
              // emptied, so new files are kept out of folders about to be deleted.
              Step("forbid access", [&] { ForbidAccess(drive); });
              Step("clear thumbnails", [&] {
                if (d.clear_thumbnails) d.clear_thumbnails(drive);
              });
              Step("clear streaming", [&] {
                if (d.clear_streaming) d.clear_streaming(drive);
              });
              // Scans the snapshot while the drive still has its content, so a scan that fails
              // does so before anything is deleted.
              ScanResult scan = Scan(ep.SnapshotPath());
              tracker.SetTotal(scan.total);
              Step("empty drive", [&] { EmptyDrive(drive); });
              Step("create encrypted dir", [&] { rb.Append(CreateEncryptedDir(ep)); });
              Step("created unencrypted dir", [&] { rb.Append(CreateUnencryptedDir(ep)); });
              Step("mount to unencrypted dir", [&] { rb.Append(MountToUnencryptedDir(ep, false, password)); });
              Step("copy data", [&] { CopyDataToUnencryptedDir(ep, scan, tracker); });
              // Only the view goes; the ".unencrypted" folder stays. Done while the snapshot still
              // exists, so a failed unmount can be answered by a restore.
              Step("unmount unencrypted dir", [&] { UnmountUnencryptedDir(ep.UnencryptedPath()); });
              // The point of no return: as long as the snapshot exists, the phase reads as
              // kEncrypting and a crash is undone by recovery.
              Step("remove snapshot", [&] { DeleteSnapshot(ep.SnapshotPath()); });
              tracker.SetFinish();
            });
  }

  // Expects a drive in phase kEncrypted. Plain files are read out of the snapshot's encrypted
  // folder through a mount, written beside the drive's folders and renamed into place at the end.
  void Decrypt(const std::string& password, const std::string& drive, const ProgressChannelPtr& ch) {
    // RunTask swallows a failure of the body, so this flag is how the code after it knows that the
    // drive really is plain.
    bool done = false;
    RunTask(drive, model::EncryptionStatus::kDecrypting, fmt::format("decrypt drive ({})", drive), ch,
            [&](ProgressTracker& tracker, rollback::Collection& rb) {
              EncryptionPath ep(*d.service_paths, drive, d.snapshot_dir);
              ep.SetSnapshotName(GenSnapshotName("decrypting"));
              Step("unmount drive dir", [&] { rb.Append(UnmountDriveDirs(drive, password)); });
              Step("take snapshot", [&] { rb.Append(TakeSnapshot(ep)); });
              Step("remove encrypted dir", [&] {
                try {
                  RemoveAll(ep.EncryptedPath());
                } catch (const std::exception& e) {
                  throw errs::Wrapf(e, "remove encrypted dir {}", ep.EncryptedPath());
                }
                rb.Append([this, snap = ep.SnapshotPath(), drive] { RestoreSnapshot(snap, drive); });
              });
              // True selects the snapshot as the source, as the previous step removed the drive's
              // own encrypted folder.
              Step("mount to unencrypted dir", [&] { rb.Append(MountToUnencryptedDir(ep, true, password)); });
              // Scanned through the mounted view, so the total is counted on the plain entries
              // that will be copied.
              ScanResult scan = Scan(ep.UnencryptedPath());
              tracker.SetTotal(scan.total);
              Step("copy data", [&] { CopyDataToDriveDir(ep, scan, tracker); });
              Step("remove unencrypted dir", [&] { RemoveUnencryptedDir(ep.UnencryptedPath()); });
              Step("rename drive tmp dir", [&] { RenameDriveTmpDirs(drive); });
              // Follows the rename because the modes are set by final name; before it, those names
              // still belonged to the locked folders.
              Step("restore access", [&] { rb.Append(RestoreAccessToDrive(drive)); });
              Step("remove snapshot", [&] { DeleteSnapshot(ep.SnapshotPath()); });
              Step("cleanup encrypt mode", [&] { CleanupEncryptMode(drive); });
              tracker.SetFinish();
              done = true;
            });
    if (!done || !d.locking) return;
    try {
      // Runs after the drive was released, and a failure is only logged, as the decryption itself
      // is complete.
      d.locking->UnmountThumbnailAndStreamingDir(drive);
    } catch (const std::exception& e) {
      d.logger.Errorf("unmount thumbnail and streaming snapshot dir: {}", e.what());
    }
  }

  // Puts the step's name in front of an error, so a failing copy reads "copy data: " followed by
  // its cause.
  template <typename Fn>
  static void Step(std::string_view name, Fn fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      throw errs::Error(std::string(name), e);
    }
  }

  // The target is the phase a run will enter, and needed is the one it must start from: kPreparing
  // for encryption, kEncrypted for decryption. Any other phase is recovered and then still
  // refused, so the caller has to lock the drive and ask again. The message names the phase found
  // before the recovery, for example "invalid phase: decrypted, expected: preparing".
  void CheckPhaseAndRecover(const std::string& drive, Phase target) {
    Phase current = ReadBtrfsPhase(*d.service_paths, drive, d.snapshot_dir);
    Phase needed = target == Phase::kEncrypting ? Phase::kPreparing : Phase::kEncrypted;
    if (current == needed) return;
    try {
      Recover(drive, current);
    } catch (const std::exception& e) {
      // A failed recovery is only logged; the caller gets the conflict below either way.
      d.logger.Warnf("recover drive {}: {}", drive, e.what());
    }
    throw errs::Newf(errs::Kind::kConflict, "invalid phase: {}, expected: {}", PhaseText(current), PhaseText(needed));
  }

  // Brings a drive back to the state its newest snapshot holds. A drive in preparation is first
  // opened again, and an interrupted encryption first loses its mounted view. Both are tried on a
  // best-effort basis, since the restore matters more than either.
  void Recover(const std::string& drive, Phase phase) {
    EncryptionPath ep(*d.service_paths, drive, d.snapshot_dir);
    if (phase == Phase::kPreparing) {
      try {
        RestoreAccessToDrive(drive);
      } catch (const std::exception& e) {
        d.logger.Warnf("recover: restore access to drive {}: {}", drive, e.what());
      }
    }
    if (phase == Phase::kEncrypting) {
      try {
        RemoveUnencryptedDir(ep.UnencryptedPath());
      } catch (const std::exception& e) {
        d.logger.Warnf("recover: remove unencrypted dir of drive {}: {}", drive, e.what());
      }
    }
    std::vector<SnapshotDir> snaps;
    try {
      snaps = ep.ExistingSnapshots();
    } catch (const std::exception& e) {
      throw errs::Error("get existing snapshots", e);
    }
    // The older ones go in the background, oldest first.
    if (snaps.size() > 1) {
      std::vector<std::string> old;
      // Index 0 is the newest and is left out. With the snapshots 300, 200 and 100 the loop visits
      // index 2 and then 1, giving 100 and 200.
      for (std::size_t i = snaps.size(); i-- > 1;) old.push_back(snaps[i].path);
      // Best-effort clean-up.
      tasks.Start([keep = d.zdc, old, logger = d.logger](std::stop_token) {
        std::vector<std::string> failures;
        for (const auto& s : old) {
          try {
            keep->DriveSnapshotDelete(s, {client::WithDeferredDeletion()});
          } catch (const std::exception& e) {
            failures.push_back(fmt::format("delete encryption snapshot {} err: {}", s, e.what()));
          }
        }
        if (!failures.empty()) logger.Warnf("remove old snapshots err: {}", fmt::join(failures, "; "));
      });
    }
    // Without a snapshot there is nothing to go back to, so a plain or a fully encrypted drive
    // keeps its content.
    if (snaps.empty()) return;
    // If the restore throws, the deletion is skipped and the snapshot remains for another attempt.
    RestoreSnapshot(snaps.front().path, drive);
    DeleteSnapshot(snaps.front().path);
  }

  // Last: the runs and clean-ups end before what they use goes.
  vask::workers::TaskGroup tasks;
};

BtrfsCrypt::BtrfsCrypt(BtrfsCryptDeps deps) : s_(std::make_shared<State>(std::move(deps))) {}

namespace {

// Claims the drive, checks its phase and starts the run in the background.
template <typename Run>
ProgressChannelPtr StartRun(BtrfsCrypt::State& s, const std::string& drive_path, std::string_view op, Phase target,
                            std::string_view what, Run run) {
  // Stays outside the try: when this throws, the drive belongs to another operation, whose claim
  // must not be released here. Claiming before the check also keeps others from changing the phase
  // between the check and the run.
  if (s.d.modes) s.d.modes->RegisterOp(drive_path, op);
  try {
    s.CheckPhaseAndRecover(drive_path, target);
  } catch (const std::exception& e) {
    // No run will start, so the claim is given back here; once a run has started, RunTask does it.
    if (s.d.modes) s.d.modes->UnregisterOp(drive_path);
    throw errs::Error(fmt::format("{} drive: check phase and recover", what), e);
  }
  auto ch = std::make_shared<ProgressChannel>();
  // The run reports through its channel; the engine waits for it when it goes.
  s.tasks.Start([&s, drive_path, ch, run](std::stop_token) { run(s, drive_path, ch); });
  return ch;
}

}  // namespace

// The password is copied into the callback, because the run outlasts this call.
ProgressChannelPtr BtrfsCrypt::EncryptDrive(const std::string& password, const std::string& drive_path) {
  return StartRun(*s_, drive_path, mode::kOpEncryption, Phase::kEncrypting, "encrypt",
                  [password](State& s, const std::string& d, const ProgressChannelPtr& ch) { s.Encrypt(password, d, ch); });
}

ProgressChannelPtr BtrfsCrypt::DecryptDrive(const std::string& password, const std::string& drive_path) {
  return StartRun(*s_, drive_path, mode::kOpDecryption, Phase::kDecrypting, "decrypt",
                  [password](State& s, const std::string& d, const ProgressChannelPtr& ch) { s.Decrypt(password, d, ch); });
}

// Does not ask whether the drive is claimed, so the caller must know that no run is working on it.
void BtrfsCrypt::RecoverDrive(const std::string& drive_path, Phase phase) { s_->Recover(drive_path, phase); }

void BtrfsCrypt::RecoverIdleDrive(const std::string& drive_path, Phase phase) {
  if (s_->d.modes) {
    std::optional<mode::OpDrive> op;
    try {
      op = s_->d.modes->GetOp(drive_path);
    } catch (const errs::Error& e) {
      // Both errors mean that no operation is registered, so the drive is idle. Any other error
      // leaves that open and stops the recovery.
      if (!e.Has(mode::kErrDriveNotFound) && !e.Has(mode::kErrNotStarted)) throw;
    }
    if (op) throw errs::Newf(errs::Kind::kConflict, "drive {} is busy with {}", drive_path, op->op);
  }
  s_->Recover(drive_path, phase);
}

}  // namespace sundrel::encryption::system
