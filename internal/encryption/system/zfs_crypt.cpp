/*
 * Encrypts and decrypts drives that are ZFS datasets by copying each into a new dataset and
 * swapping the two by renames, and locks and unlocks encrypted ones through the daemon. A drive is
 * first made read-only by a lock call; Start then checks the phase and hands the work to a
 * background Run, which reports through a channel. Run collects undo steps as it goes and plays
 * them back on failure. The state of a run is readable from dataset names and properties, so
 * GetEncryptionPhase and RecoverDrive can pick up a drive whose run was cut off.
 */
#include "internal/encryption/system/zfs_crypt.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/daemon.h"
#include "internal/encryption/system/cache.h"
#include "internal/encryption/system/drives.h"
#include "internal/encryption/system/zfs_layout.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/rollback/rollback.h"
#include "vask/errors/error.h"
#include "vask/retry/retry.h"
#include "vask/workers/task_group.h"

namespace sundrel::encryption::system {

namespace errs = vask::errors;

namespace {

constexpr const char* kOwner = "sundrel";
// Sub-folders of a drive that CopyData walks through; it passes over .uploads.
const std::vector<std::string> kCopyDirs = {".data", ".trashcan", ".uploads"};

// Errors from outside the errors library, such as filesystem exceptions, count as internal.
// Wrapping code calls this so that a conflict or not-found from the daemon keeps its kind on the
// way up.
errs::Kind KindOf(const std::exception& e) {
  if (auto* x = dynamic_cast<const errs::Error*>(&e)) return x->kind();
  return errs::Kind::kInternal;
}

// Runs one named step and puts the name in front of its failure while keeping the kind. Exceptions
// not derived from std::exception pass through unwrapped.
template <typename Fn>
void Step(std::string_view name, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    throw errs::Error(KindOf(e), std::string(name), e);
  }
}

// Several independent failures as one error naming each.
std::optional<errs::Error> Join(const std::vector<std::string>& failures, errs::Kind kind = errs::Kind::kInternal) {
  // No failures gives no error, so callers can test the result directly. Two failures "a" and "b"
  // become one error with the text "a; b", whose kind is the one passed in and not that of either
  // failure.
  if (failures.empty()) return std::nullopt;
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += "; ";
    text += f;
  }
  return errs::Error(kind, text);
}

// Has to be owned by a shared_ptr, since the hooks call shared_from_this. It keeps no table of
// drives in progress: what it knows about a drive is read afresh from the datasets and the daemon
// at each call.
class ZFSEncryptor final : public BaseEncryptor, public std::enable_shared_from_this<ZFSEncryptor> {
 public:
  // The base class is initialised first, so share_dir is read from options before options is moved
  // into its member. zdc_ is declared ahead of cache_, which is built from it.
  ZFSEncryptor(const zdpath::ServicePaths& paths, vask::logger::Logger logger, client::Daemon* zdc,
               std::shared_ptr<TimeModel> model, ZFSEncryptorOptions options)
      : BaseEncryptor(std::move(logger), paths, options.share_dir),
        zdc_(std::move(zdc)),
        model_(std::move(model)),
        options_(std::move(options)),
        checks_(NewZFSLockChecks(paths)),
        cache_(paths, zdc_) {
    // The pause between looks at a snapshot can be replaced through the options, for instance by
    // one that returns at once; without one the thread really sleeps.
    if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }

  // --- pre-lock

  rollback::Fn SetReadonly(const std::string& dataset, bool on) {
    // Only readonly is filled in by this code; the other properties of the struct stay as they
    // were default-built.
    client::Prop p;
    p.readonly = on;
    try {
      zdc_->DrivePropSet(dataset, p);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "set readonly {}, path: {}", on ? "on" : "off", dataset);
    }
    // The returned undo sets the opposite value, not the value found before the call. For a
    // dataset that was already read-only, undoing "on" would therefore make it writable.
    return [this, dataset, on] { SetReadonly(dataset, !on); };
  }
  rollback::Fn ForbidAccessToDrive(const ZFSEncryptionPath& ep) { return SetReadonly(ep.DrivePath(), true); }
  rollback::Fn RestoreAccessToDrive(const ZFSEncryptionPath& ep) { return SetReadonly(ep.DrivePath(), false); }

  // The undo that SetReadonly returns is dropped on purpose of the protocol: the drive stays
  // read-only after this call until a run or RecoverDrive restores access. Start expects to find
  // the drive in the preparing phase that follows from it.
  void AddEncryptionLock(const std::string& drive_path) override {
    try {
      ForbidAccessToDrive(ZFSEncryptionPath(paths_, drive_path));
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "add encryption lock to {}", drive_path);
    }
  }
  void AddDecryptionLock(const std::string& drive_path) override {
    try {
      ForbidAccessToDrive(ZFSEncryptionPath(paths_, drive_path));
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "forbid access of {}", drive_path);
    }
  }

  // --- phases

  void IsDataset(const std::string& path) { zdc_->DrivePropGet(path, {client::WithFieldMask({"readonly"})}); }

  // Works out the phase from what exists, in order: datasets of a run, then the temp drive, then
  // the drive's own properties. A question that can't be answered gives kUnknown, not a guess, and
  // nothing is thrown for a failed look-up.
  Phase GetEncryptionPhase(const std::string& drive_path) override {
    std::optional<ZFSEncryptionPath> ep;
    try {
      ep.emplace(paths_, drive_path);
    } catch (const std::exception&) {
      return Phase::kUnknown;
    }
    bool e = false, d = false;
    // The phase is the prefix of the dataset's name. Names with neither prefix leave both flags
    // alone.
    auto mark = [&](const std::string& path) {
      std::string name = zdpath::Base(path);
      if (name.starts_with("encrypting")) e = true;
      else if (name.starts_with("decrypting")) d = true;
    };
    try {
      std::vector<EncryptionDriveDir> drives = ep->ExistingEncryptionDrives();
      // The first dataset found stands for the rest. If the temp drive's name then points the
      // other way, both flags are set and encrypting wins below.
      if (!drives.empty()) mark(drives.front().path);
    } catch (const std::exception& ex) {
      logger_.Errorf("failed to get existing encryption drives for {}: {}", drive_path, ex.what());
      return Phase::kUnknown;
    }
    TempDrive temp;
    try {
      temp = ep->ExistingTempDrive();
    } catch (const std::exception& ex) {
      logger_.Errorf("failed to get existing temp drive: {}", ex.what());
      return Phase::kUnknown;
    }
    if (temp.unmounted) {
      try {
        // A temp drive that isn't mounted can't be judged from its folder, so the daemon has to
        // confirm that it is a dataset.
        IsDataset(temp.path);
      } catch (const std::exception& ex) {
        logger_.Errorf("failed to check temp dataset {}: {}", temp.path, ex.what());
        return Phase::kUnknown;
      }
    }
    if (!temp.path.empty()) mark(temp.path);
    // A run's datasets decide first: between its two renames the drive's
    // own dataset is missing and has no properties to ask for.
    if (e) return Phase::kEncrypting;
    if (d) return Phase::kDecrypting;
    bool encrypted = false, pre_locked = false;
    try {
      encrypted = ep->IsDriveEncrypted(*zdc_);
    } catch (const std::exception& ex) {
      logger_.Errorf("failed to get encryption property for drive {}: {}", drive_path, ex.what());
      return Phase::kUnknown;
    }
    try {
      pre_locked = ep->IsPreLocked(*zdc_);
    } catch (const std::exception& ex) {
      logger_.Errorf("failed to get pre locked property for drive {}: {}", drive_path, ex.what());
      return Phase::kUnknown;
    }
    // Past this point no run has left datasets behind, and two flags give four phases. Encrypted
    // and pre-locked is kDecryptPreparing, encrypted alone kEncrypted, pre-locked alone
    // kPreparing, and neither is kDecrypted.
    if (encrypted && pre_locked) return Phase::kDecryptPreparing;
    if (encrypted) return Phase::kEncrypted;
    if (pre_locked) return Phase::kPreparing;
    return Phase::kDecrypted;
  }

  // Returns only if the drive has been prepared for the wanted direction: kPreparing before
  // encrypting, kDecryptPreparing before decrypting. In any other phase it tries to recover the
  // drive and then throws a conflict even if the recovery worked, so the caller has to take the
  // lock again before the next attempt.
  void CheckPhaseAndRecover(const std::string& drive_path, Phase target) {
    Phase current = GetEncryptionPhase(drive_path);
    Phase needed = target == Phase::kEncrypting ? Phase::kPreparing : Phase::kDecryptPreparing;
    if (current == needed) return;
    try {
      RecoverDrive(drive_path, current);
    } catch (const std::exception& e) {
      // A failed recovery is logged, so that the caller gets the phase conflict as the reason and
      // not the recovery's own error.
      logger_.Errorf("recover drive {}: {}", drive_path, e.what());
    }
    throw errs::Newf(errs::Kind::kConflict, "invalid phase: {}, expected: {}", PhaseText(current), PhaseText(needed));
  }

  // --- runs

  ProgressChannelPtr EncryptDrive(const std::string& password, const std::string& drive_path) override {
    return Start(Phase::kEncrypting, password, drive_path, "encrypt");
  }
  ProgressChannelPtr DecryptDrive(const std::string& password, const std::string& drive_path) override {
    return Start(Phase::kDecrypting, password, drive_path, "decrypt");
  }

  // Phase errors are thrown here, on the caller's thread, before a channel exists. Later failures
  // arrive as the final report in the channel. The caller has to read until the channel closes,
  // since the run waits for each report to be taken.
  ProgressChannelPtr Start(Phase phase, const std::string& password, const std::string& drive_path,
                           std::string_view what) {
    try {
      CheckPhaseAndRecover(drive_path, phase);
    } catch (const std::exception& e) {
      throw errs::Error(KindOf(e), fmt::format("{} drive: check phase and recover", what), e);
    }
    auto ch = std::make_shared<ProgressChannel>();
    // The run reports through its channel, whoever still listens; the engine
    // waits for it when it goes.
    runs_.Start([this, phase, password, drive_path, ch](std::stop_token) { Run(phase, password, drive_path, ch); });
    return ch;
  }

  // Stops at the first link that fails, unlike SymlinkAllLogged, because Run must roll back when
  // the new drive lacks a link. Undo steps for the links already made are in rb by then.
  void SymlinkAll(const ZFSEncryptionPath& ep, rollback::Collection* rb) {
    struct Link {
      const char* what;
      CacheKind kind;
      bool snapshot_root;
    };
    for (const Link& l : {Link{"symlink thumbnail main dir", CacheKind::kThumbnail, false},
                          Link{"symlink streaming main dir", CacheKind::kStreaming, false},
                          Link{"symlink thumbnail snapshot dir", CacheKind::kThumbnail, true},
                          Link{"symlink streaming snapshot dir", CacheKind::kStreaming, true}}) {
      Undo undo;
      Step(l.what, [&] {
        undo = l.snapshot_root ? cache_.SymlinkSnapshotRootDir(l.kind, ep) : cache_.SymlinkMainDir(l.kind, ep);
      });
      // An empty undo means there is nothing to reverse, and appending it would put an uncallable
      // function among the steps.
      if (rb && undo) rb->Append(undo);
    }
  }

  // Each link attempted; the failures logged.
  void SymlinkAllLogged(const ZFSEncryptionPath& ep) {
    // Counts through the four pairs: even numbers are thumbnails and odd ones streaming, and from
    // 2 on it is the snapshot root. So i = 2 links the thumbnail snapshot root.
    for (int i = 0; i < 4; ++i) {
      CacheKind kind = i % 2 == 0 ? CacheKind::kThumbnail : CacheKind::kStreaming;
      bool snapshot_root = i >= 2;
      try {
        if (snapshot_root) cache_.SymlinkSnapshotRootDir(kind, ep);
        else cache_.SymlinkMainDir(kind, ep);
      } catch (const std::exception& e) {
        logger_.Errorf("symlink {} {} dir: {}", kind == CacheKind::kThumbnail ? "thumbnail" : "streaming",
                       snapshot_root ? "snapshot" : "main", e.what());
      }
    }
  }

  // Both cache links again (main and snapshot root), failures joined.
  void RelinkCache(const ZFSEncryptionPath& ep, CacheKind kind, std::string_view what) {
    std::vector<std::string> failures;
    try {
      cache_.SymlinkMainDir(kind, ep);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
    try {
      cache_.SymlinkSnapshotRootDir(kind, ep);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
    if (auto e = Join(failures)) throw errs::Error(std::string(what), *e);
  }

  // The thumbnail and streaming folders inside the new dataset, at the
  // places they will have once it is the drive.
  void MakeCacheDirs(const ZFSEncryptionPath& ep) {
    const std::string live = ep.Drive()->String();
    const std::string target = ep.EncryptionDrivePath();
    for (const std::string& dir : {ep.UnencryptedThumbnailDir(), ep.UnencryptedThumbnailSnapshotRootDir(),
                                   ep.UnencryptedStreamingDir(), ep.UnencryptedStreamingSnapshotRootDir()}) {
      // The slash at the end of the prefix matters: with live "/a/d", the folder "/a/d2/x" must
      // not pass as lying inside. The check also makes the cut in the next step valid.
      if (!dir.starts_with(live + "/")) throw errs::Internal(fmt::format("{} lies outside {}", dir, live));
      // Swaps the leading part of the path: with live "/a/d" and target "/a/e/n", "/a/d/x/y"
      // becomes "/a/e/n/x/y". After the rename of target to live the folder is at "/a/d/x/y",
      // where it is looked for.
      MakeDirs(target + dir.substr(live.size()));
    }
  }

  void CopyData(const ZFSEncryptionPath& ep, const ScanResult& scan, ProgressTracker& tracker) {
    for (const std::string& sub : kCopyDirs) {
      // Nothing below .uploads is carried over to the new dataset.
      if (sub == ".uploads") continue;
      std::string src_dir = zdpath::Join({ep.DrivePath(), sub});
      std::string dst_dir = zdpath::Join({ep.EncryptionDrivePath(), sub});
      if (sub == ".data") {
        try {
          // The .data folder itself takes the owner of its source before its entries are copied.
          CopyOwner(src_dir, dst_dir);
        } catch (const std::exception& e) {
          throw errs::Wrapf(e, "copy owner of {} to {}", src_dir, dst_dir);
        }
      }
      CopyEntries(options_.copy_command, src_dir, dst_dir, sub, scan, model_, tracker);
    }
  }

  void DeleteDataset(const std::string& path) {
    try {
      zdc_->DriveDelete(path, {client::WithDeferredDeletion()});
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "delete dataset, path: {}", path);
    }
  }

  void Rename(const std::string& from, const std::string& to) {
    try {
      zdc_->DriveRename(from, to);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "rename dataset {} to {}", from, to);
    }
  }

  // Body of a background run. The order is: create the new dataset, clear the caches, scan and
  // copy, make the copy read-only, rename the old dataset away, rename the new one into place,
  // delete the old one, restore access. Each change that has to be reversed adds its undo after it
  // succeeds. The undo steps have to run last first, because the new dataset must leave the
  // drive's place before the old one can return to it.
  void Run(Phase phase, const std::string& password, const std::string& drive_path, const ProgressChannelPtr& ch) {
    bool encrypting = phase == Phase::kEncrypting;
    std::optional<ZFSEncryptionPath> parsed;
    try {
      parsed.emplace(paths_, drive_path);
    } catch (const std::exception&) {
      // Without a parsed path the regular tracker can't be built, yet the reader is already
      // waiting on the channel. A tracker on the path as given delivers the error and ends the
      // reading.
      ProgressTracker t(model_, Progress{{drive_path, PhaseStatus(phase)}}, ch);
      t.Exit(std::current_exception());
      return;
    }
    ZFSEncryptionPath& ep = *parsed;
    // The name is built from the phase text, and GetEncryptionPhase later reads the direction back
    // from the name's prefix. It has to be set before the target path is asked for and before ep
    // is copied into the undo steps.
    ep.SetEncryptionDriveName(GenEncryptionDriveName(PhaseText(phase)));
    ProgressTracker tracker(model_, Progress{{ep.DrivePath(), PhaseStatus(phase)}}, ch);
    auto rb = rollback::NewCollection(
        rollback::WithName(fmt::format("{} drive ({})", encrypting ? "encrypt" : "decrypt", drive_path)),
        rollback::WithLogger(logger_));
    try {
      // Added first, before anything is created, because the drive came in read-only from the lock
      // call. It has to be the last undo to run: by then the path leads to the old dataset again.
      rb.Append([this, ep] { RestoreAccessToDrive(ep); });
      std::string root = ep.EncryptionDriveRootDir();
      try {
        zdc_->DriveCreate(root, kOwner, kOwner);
      } catch (const errs::Error& e) {
        // The root stays after every run; a later run finds it there.
        if (!(e.kind() == errs::Kind::kConflict && IsDatasetQuiet(root))) {
          throw errs::Error(e.kind(), "create encryption drive root dataset", e);
        }
      }
      std::optional<client::Prop> orig;
      Step("get original dataset properties", [&] {
        // The new dataset inherits nothing from the old one by itself, so the settings to be kept
        // are asked for by name and copied over one by one.
        orig = zdc_->DrivePropGet(ep.DrivePath(), {client::WithFieldMask({"sync", "recordsize", "compression", "dedup"})});
      });
      client::Prop prop;
      if (orig) {
        prop.sync = orig->sync;
        prop.recordsize = orig->recordsize;
        prop.compression = orig->compression;
        prop.dedup = orig->dedup;
      }
      // The old drive is read-only at this moment, but the new dataset has to accept the copy.
      prop.readonly = false;
      // The two directions differ here only in the encryption property and, for encrypting, in the
      // password handed over with it. Decrypting writes the copy into a dataset with encryption
      // switched off.
      prop.encryption = encrypting ? client::PropEncryption::kAes128Ccm : client::PropEncryption::kOff;
      client::OptionList opts;
      if (encrypting) opts.push_back(client::WithEncryptionPassword(password));
      opts.push_back(client::WithProperties(prop));
      // A personal drive is named after its user, so the drive name serves as the owner's name;
      // other drives belong to the service account.
      std::string owner = ep.IsPersonal() ? ep.Drive()->DriveName() : kOwner;
      std::string target = ep.EncryptionDrivePath();
      Step("create encryption drive", [&] { zdc_->DriveCreate(target, owner, kOwner, opts); });
      // Added after the creation, so a creation that failed, perhaps because the name was taken,
      // doesn't delete a dataset that this run didn't make.
      rb.Append([this, target] { DeleteDataset(target); });
      logger_.Infof("create encryption dataset: {}", target);

      // An encrypted drive has cache links that the clearing takes away, so a failed decryption
      // has to put them back. A failed encryption returns to an unencrypted drive and needs none,
      // and the system trash is left out as it is in UnlockDrive.
      bool relink = !encrypting && !ep.IsSystemTrash();
      Step("clear thumbnails", [&] { ClearThumbnails(ep.DrivePath()); });
      if (relink) rb.Append([this, ep] { RelinkCache(ep, CacheKind::kThumbnail, "remove thumbnail symlink"); });
      Step("clear streaming", [&] { ClearStreaming(ep.DrivePath()); });
      if (relink) rb.Append([this, ep] { RelinkCache(ep, CacheKind::kStreaming, "remove streaming symlink"); });

      ScanResult scan = ScanDir(ep.DrivePath(), &ZFSEncryptionPath::SkipCopyDir, &ParseEntry);
      if (scan.error) {
        try {
          // The scan hands its failure back as a stored exception instead of throwing. Rethrowing
          // it here gives it the step's name and sends it to the common failure path.
          std::rethrow_exception(scan.error);
        } catch (const std::exception& e) {
          throw errs::Error("scan dir", e);
        }
      }
      // Has to come before the copy: with a total of 0 the tracker reports 0 percent whatever is
      // added.
      tracker.SetTotal(scan.total);
      Step("copy data", [&] { CopyData(ep, scan, tracker); });

      // The new dataset takes the drive's place read-only: writes into it
      // before the old dataset is gone would be lost to a rollback. The
      // folders its cache links will point to are made before.
      if (encrypting) Step("create unencrypted cache dirs", [&] { MakeCacheDirs(ep); });
      Step("forbid access to encryption drive", [&] { SetReadonly(target, true); });

      std::string temp = ep.DriveTempPath();
      try {
        // From here until the second rename no dataset stands at the drive's path. If the process
        // ends in between, the temp drive is what RecoveryDrivePaths finds the drive by.
        zdc_->DriveRename(ep.DrivePath(), temp);
      } catch (const std::exception& e) {
        throw errs::Wrapf(e, "move original drive {} to temp", ep.DrivePath());
      }
      rb.Append([this, temp, live = ep.DrivePath()] {
        try {
          zdc_->DriveRename(temp, live);
        } catch (const std::exception& e) {
          throw errs::Wrapf(e, "move dataset {} to {}", temp, live);
        }
      });
      Rename(target, ep.DrivePath());
      rb.Append([this, target, live = ep.DrivePath()] {
        // Giving the drive's place back also means that its mount folder must be gone. The next
        // undo renames the old dataset to this path, so anything but "no such file" from lstat is
        // reported as a failure.
        Rename(live, target);
        struct stat st {};
        if (::lstat(live.c_str(), &st) == 0 || errno != ENOENT) {
          throw errs::Newf(errs::Kind::kInternal, "original drive path {} still exists after rollback", live);
        }
      });
      if (encrypting) SymlinkAll(ep, &rb);
      try {
        // Point of no return. If this deletion fails, the undo steps still find the old dataset
        // under its temp name and can swap the two back; once it has succeeded there is nothing
        // left to go back to.
        zdc_->DriveDelete(temp, {client::WithDeferredDeletion()});
      } catch (const std::exception& e) {
        throw errs::Wrapf(e, "delete temp drive {}", temp);
      }
      // The old dataset is gone; a failure from here on keeps the new one.
      try {
        // The path now leads to the new dataset, which was made read-only under its earlier name
        // and kept that property through the rename. Throwing here would start a rollback that
        // needs the deleted dataset, so a failure is logged and the run still finishes.
        RestoreAccessToDrive(ep);
      } catch (const std::exception& e) {
        logger_.Errorf("restore access {}: {}", ep.DrivePath(), e.what());
      }
      tracker.SetFinish();
    } catch (const std::exception&) {
      // The error report goes out first and the undo steps follow. A reader that sees the channel
      // end with an error therefore can't yet take the drive as restored.
      tracker.Exit(std::current_exception());
      rb.Rollback();
    }
  }

  // A run interrupted between its two renames leaves no dataset at the
  // drive's place; its temp drive names the drive.
  std::vector<std::string> RecoveryDrivePaths(const std::string& pool_id) override {
    // Starts from the drives that can be listed and adds those known by their temp drive alone.
    // The run root repeats the layout of the service folder, so an entry "homes/u1" below it
    // points to the drive "homes/u1" below the service folder.
    std::vector<std::string> drives = GetStoragePoolDrivePaths(paths_, pool_id, share_dir_);
    std::string srv = paths_.GetServicePathByStoragePoolID(pool_id)->String();
    std::string e = zdpath::Join({srv, kEncryptionDriveDir});
    std::vector<std::string> candidates;
    auto add_from = [&](const std::string& rel_dir, bool skip_parents) {
      std::vector<std::string> names;
      try {
        names = ReadDirNames(zdpath::Join({e, rel_dir}));
      } catch (const std::exception&) {
        return;  // nothing there
      }
      for (const auto& n : names) {
        // Names with a leading dot are not drives, which covers .snapshot and .trashcan. At the
        // top level homes is skipped as well, since it is a parent folder whose entries are read
        // by a call of their own.
        if (n.starts_with('.') || (skip_parents && n == "homes")) continue;
        candidates.push_back(zdpath::Join({srv, rel_dir, n}));
      }
    };
    add_from("", true);
    add_from("homes", false);
    add_from(".trashcan/homes", false);
    for (const auto& c : candidates) {
      // A drive already in the list must not be added twice, or recovery would be run on it twice.
      if (std::find(drives.begin(), drives.end(), c) != drives.end()) continue;
      try {
        // A name below the root is no proof of a drive, so it is added only if a temp drive
        // belongs to it. One that can't be examined is logged and skipped, and the rest are still
        // looked at.
        if (!ZFSEncryptionPath(paths_, c).ExistingTempDrive().path.empty()) drives.push_back(c);
      } catch (const std::exception& ex) {
        logger_.Warnf("recover: look for the temp drive of {}: {}", c, ex.what());
      }
    }
    return drives;
  }

  // Takes a failed query of whatever cause as "not a dataset", so callers that met a conflict keep
  // treating it as an error.
  bool IsDatasetQuiet(const std::string& path) {
    try {
      IsDataset(path);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Undoes an interrupted run: the cache is brought back in line, the temp drive returns to its
  // place, leftover copies are deleted and the drive becomes writable. For phases other than
  // encrypting and decrypting just the last step applies, which releases a drive that was locked
  // but never processed.
  void RecoverDrive(const std::string& drive_path, Phase phase) override {
    ZFSEncryptionPath ep(paths_, drive_path);
    if (phase == Phase::kEncrypting || phase == Phase::kDecrypting) {
      // The drive goes back to its state before the run. That is unencrypted for an interrupted
      // encryption, so the caches are cleared, and encrypted for a decryption, so the cache links
      // are made again.
      if (phase == Phase::kEncrypting) {
        Step("clear thumbnails", [&] { ClearThumbnails(ep.DrivePath()); });
        Step("clear streaming", [&] { ClearStreaming(ep.DrivePath()); });
      } else if (!ep.IsSystemTrash()) {
        SymlinkAllLogged(ep);
      }
      TempDrive temp;
      try {
        temp = ep.ExistingTempDrive();
      } catch (const std::exception& e) {
        throw errs::Newf(errs::Kind::kInternal, "get existing temp drive for {}: {}", drive_path, e.what());
      }
      if (temp.unmounted) {
        try {
          IsDataset(temp.path);
        } catch (const std::exception& e) {
          throw errs::Newf(KindOf(e), "check temp dataset {}: {}", temp.path, e.what());
        }
      }
      // A temp drive holds the old data in full, so whatever stands at the drive's path is deleted
      // in its favour. Without a temp drive the dataset at that path may be the sole copy and is
      // left alone.
      if (!temp.path.empty()) {
        std::string live = ep.DrivePath();
        struct stat st {};
        // Between the two renames nothing exists at the path, and there is nothing to delete.
        if (::lstat(live.c_str(), &st) == 0) {
          try {
            zdc_->DriveDelete(live, {client::WithDeferredDeletion()});
          } catch (const std::exception& e) {
            throw errs::Wrapf(e, "delete existing {}", live);
          }
        }
        try {
          zdc_->DriveRename(temp.path, live);
        } catch (const std::exception& e) {
          throw errs::Wrapf(e, "move temp drive {} to {}", temp.path, live);
        }
        logger_.Infof("recovered temp drive {} to {}", temp.path, live);
      }
      std::vector<EncryptionDriveDir> leftovers;
      try {
        leftovers = ep.ExistingEncryptionDrives();
      } catch (const std::exception& e) {
        logger_.Warnf("recover: failed to get existing encryption drives for {}: {}", drive_path, e.what());
      }
      // Runs after the temp drive is back in place. A copy that can't be deleted is logged and
      // doesn't keep the drive from becoming writable again.
      for (const auto& l : leftovers) {
        try {
          zdc_->DriveDelete(l.path, {client::WithDeferredDeletion()});
        } catch (const std::exception& e) {
          logger_.Warnf("recover: delete encryption drive {}: {}", l.path, e.what());
        }
      }
    }
    try {
      RestoreAccessToDrive(ep);
    } catch (const std::exception& e) {
      throw errs::Newf(KindOf(e), "restore access {}: {}", drive_path, e.what());
    }
  }

  PoolReadyHook OnStoragePoolReady() override {
    // The hook holds a strong reference, so the engine lives at least as long as whoever keeps the
    // hook.
    return [self = shared_from_this()](const std::string& pool_id, const std::string&) { self->PreparePool(pool_id); };
  }

  // Builds the tree that runs put their datasets in. Parents come before children, and the first
  // failure ends the preparation, since what follows lies below it. Failures are logged and not
  // thrown. Calling it again on a prepared pool is fine: existing datasets and folders count as
  // done.
  void PreparePool(const std::string& pool_id) {
    std::string srv;
    try {
      srv = paths_.GetServicePathByStoragePoolID(pool_id)->String();
    } catch (const std::exception& e) {
      logger_.Errorf("create .encryption_drive dataset {}: {}", pool_id, e.what());
      return;
    }
    std::string e = zdpath::Join({srv, kEncryptionDriveDir});
    auto create = [&](const std::string& path, std::string_view msg) {
      try {
        zdc_->DriveCreate(path, kOwner, kOwner);
      } catch (const errs::Error& ex) {
        if (ex.kind() == errs::Kind::kConflict && IsDatasetQuiet(path)) return true;  // ready before
        logger_.Errorf("{} {}: {}", msg, path, ex.what());
        return false;
      } catch (const std::exception& ex) {
        logger_.Errorf("{} {}: {}", msg, path, ex.what());
        return false;
      }
      return true;
    };
    auto mkdir = [&](const std::string& path, std::string_view msg) {
      std::error_code ec;
      std::filesystem::create_directories(path, ec);
      // create_directories applies the process umask, so the mode is set explicitly, also on a
      // folder that already existed.
      if (!ec && ::chmod(path.c_str(), 0770) != 0) ec = std::error_code(errno, std::generic_category());
      if (ec) logger_.Errorf("{} {}: {}", msg, path, ec.message());
      return !ec;
    };
    if (!create(e, "create .encryption_drive dataset")) return;
    // The snapshot folders are plain directories, while homes and .trashcan are datasets of their
    // own.
    if (!mkdir(zdpath::Join({e, ".snapshot"}), "create .encryption_drive snapshot directory")) return;
    if (!mkdir(zdpath::Join({e, ".snapshot", "homes"}), "create .encryption_drive snapshot home directory")) return;
    if (!create(zdpath::Join({e, "homes"}), "create .encryption_drive homes dataset")) return;
    if (!create(zdpath::Join({e, ".trashcan"}), "create .encryption_drive .trashcan dataset")) return;
    if (!create(zdpath::Join({e, ".trashcan", "homes"}), "create .encryption_drive .trashcan homes dataset, path:")) {
      return;
    }
    logger_.Infof("create encryption related datasets and directory successfully: {}", pool_id);
  }

  // --- lock and unlock

  bool IsSnapshotPath(const std::string& path) const {
    try {
      auto parsed = zdpath::ParseDrivePath(paths_, path);
      return parsed.drive && parsed.drive->IsSnapshot();
    } catch (const std::exception&) {
      return false;
    }
  }

  // Tries each path even after failures. A pool id takes precedence, and explicitly given paths
  // are then not looked at. One failed drive is enough to throw, with snapshot failures added to
  // the text; if nothing but snapshots failed, a warning is logged and the call succeeds.
  void Lock(const std::vector<LockOption>& opts) override {
    LockConfig c;
    for (const auto& o : opts) o(c);
    std::vector<std::string> paths;
    if (c.storage_pool_id) {
      try {
        paths = GetStoragePoolEncryptedDrivePaths({*c.storage_pool_id});
      } catch (const std::exception& e) {
        throw errs::Error("get storage pool drive paths", e);
      }
    } else {
      paths = c.drive_paths;
      paths.insert(paths.end(), c.snapshot_paths.begin(), c.snapshot_paths.end());
    }
    std::sort(paths.begin(), paths.end());
    // unique drops neighbours only, hence the sort before it. A path given both as a drive and as
    // a snapshot is locked once.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::vector<std::string> drive_errs, snap_errs;
    for (const auto& p : paths) {
      try {
        zdc_->DriveEncryptionLock(p);
      } catch (const std::exception& e) {
        if (IsSnapshotPath(p)) snap_errs.push_back(fmt::format("lock snapshot {}: lock drive: {}", p, e.what()));
        else drive_errs.push_back(fmt::format("lock drive {}: lock drive: {}", p, e.what()));
      }
    }
    if (!drive_errs.empty()) {
      drive_errs.insert(drive_errs.end(), snap_errs.begin(), snap_errs.end());
      throw *Join(drive_errs);
    }
    if (!snap_errs.empty()) logger_.Warnf("lock snapshot err: {}", Join(snap_errs)->what());
  }

  bool IsSnapshotReady(const std::string& path) {
    // Three looks, about 500 ms apart and then 750 ms, each pause varied by
    // half either way.
    constexpr vask::retry::Policy kLooks{.max_retries = 2};
    return vask::retry::Run(kLooks, [&] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0;
    }, options_.sleep);
  }

  void UnlockDriveMainDir(const std::string& password, const std::string& path) {
    zdpath::DrivePathPtr drive = zdpath::ParseDrivePath(paths_, path).drive;
    if (!drive) throw errs::Invalid("not a drive path: " + path);
    // A snapshot is unlocked through the drive it was taken of: the path is rebuilt from the
    // service path, type and name without the snapshot part. For a drive the path is used as it
    // was given.
    std::string target = drive->IsSnapshot() ? zdpath::DrivePath(drive->ServicePath(), drive->GetDriveType(),
                                                                 drive->DriveName()).String()
                                             : path;
    try {
      zdc_->DriveEncryptionUnlock(password, target);
    } catch (const std::exception& e) {
      throw errs::Error(KindOf(e), fmt::format("unlock drive {}", target), e);
    }
    if (drive->IsSnapshot()) {
      std::string data = drive->GetDataPath("").String();
      // The daemon's success covers the drive, while the snapshot's data folder may take a moment
      // longer to appear. Unlocking a snapshot fails if the folder can't be reached after the
      // repeated looks.
      if (!IsSnapshotReady(data)) throw errs::Newf(errs::Kind::kInternal, "unlock drive snapshot: {}: not ready", path);
    }
  }

  void UnlockDrive(const std::string& password, const std::string& path) {
    try {
      UnlockDriveMainDir(password, path);
    } catch (const std::exception& e) {
      throw errs::Error(KindOf(e), "unlock drive main dir", e);
    }
    ZFSEncryptionPath ep(paths_, path);
    // The system trash gets neither cache links nor the recycle permission step. For other drives
    // both come after the unlock, and a link that can't be made is logged without failing the
    // unlock.
    if (ep.IsSystemTrash()) return;
    SymlinkAllLogged(ep);
    MigrateRecyclePerms(path);
  }

  // Returns the paths that stayed locked and throws only if there were drives and not one could be
  // unlocked. With three drives of which one fails, the call returns that one and the progress
  // goes 0, 1, 2 of 3. Snapshots are tried after the drives and are not counted in the progress.
  std::vector<std::string> Unlock(const std::string& password, const std::vector<UnlockOption>& opts) override {
    UnlockConfig c;
    for (const auto& o : opts) o(c);
    std::vector<std::string> drives;
    if (c.storage_pool_id) {
      try {
        for (const auto& e : GetStoragePoolEncryptions(*c.storage_pool_id)) {
          // Drives in any other state, such as in the middle of a run, are passed over.
          if (e.status == model::EncryptionStatus::kEncrypted) drives.push_back(e.drive_path);
        }
      } catch (const std::exception& e) {
        throw errs::Error("get storage pool encrypted drive paths", e);
      }
    } else {
      drives = c.drive_paths;
    }
    UnlockProgress progress{static_cast<std::int64_t>(drives.size()), 0};
    // Reported once before the first drive, so the listener learns the total even if nothing can
    // be unlocked.
    if (c.progress) c.progress(progress);
    logger_.Debugf("drives to be unlocked: {}", fmt::join(drives, ", "));
    std::vector<std::string> drive_errs, snap_errs, still_locked;
    errs::Kind kind = errs::Kind::kInternal;
    for (const auto& d : drives) {
      try {
        UnlockDrive(password, d);
      } catch (const std::exception& e) {
        drive_errs.push_back(fmt::format("unlock drive: {}: {}", d, e.what()));
        still_locked.push_back(d);
        // The last failing drive decides the kind of the error thrown when none could be unlocked.
        kind = KindOf(e);
        continue;
      }
      ++progress.unlocked;
      if (c.progress) c.progress(progress);
    }
    for (const auto& s : c.snapshot_paths) {
      try {
        UnlockDrive(password, s);
      } catch (const std::exception& e) {
        snap_errs.push_back(fmt::format("unlock snapshot {}: {}", s, e.what()));
        still_locked.push_back(s);
      }
    }
    // The check for an empty list keeps 0 failures of 0 drives from counting as a total failure,
    // so a call with snapshots alone doesn't throw for them but returns those still locked.
    if (!drives.empty() && drive_errs.size() == drives.size()) {
      throw errs::Newf(kind, "unlock drives err: {}", Join(drive_errs)->what());
    }
    std::vector<std::string> all = drive_errs;
    all.insert(all.end(), snap_errs.begin(), snap_errs.end());
    if (!all.empty()) logger_.Warnf("unlock drives and snapshots err: {}", Join(all)->what());
    return still_locked;
  }

  // --- checks

  bool CheckDriveDataFolderLocked(const std::string& p) override { return checks_->CheckDriveDataFolderLocked(p); }
  bool CheckIfResourceDriveLocked(const std::string& r, const std::vector<CheckOption>& opts) override {
    return checks_->CheckIfResourceDriveLocked(r, opts);
  }
  bool CheckIfResourceDriveLockedV2(const zdpath::DrivePath& dp) override {
    return checks_->CheckIfResourceDriveLockedV2(dp);
  }

  // --- reactions

  void ClearThumbnailAndStreaming(const std::string& drive) {
    std::vector<std::string> failures;
    try {
      ClearThumbnails(drive);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("clear thumbnail: {}", e.what()));
    }
    try {
      ClearStreaming(drive);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("clear streaming: {}", e.what()));
    }
    if (auto e = Join(failures)) throw *e;
  }

  // Logs with the reason for the clearing and rethrows, so the caller of the hook hears of the
  // failure too.
  void ClearLogged(const std::string& drive, std::string_view what) {
    try {
      ClearThumbnailAndStreaming(drive);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to clear on {}, drive: {}, err: {}", what, drive, e.what());
      throw;
    }
  }

  std::string PersonalDrive(const std::string& pool_id, const std::string& username) const {
    return zdpath::DrivePath(paths_.GetServicePathByStoragePoolID(pool_id), zdpath::DriveType::kPersonal, username)
        .String();
  }

  UserDeleteHook PostUserDeleteFn() override {
    return [self = shared_from_this()](const std::string& username, const std::optional<StorageProfile>& applied) {
      CheckAppliedProfile(self->logger_, username, applied);
      self->ClearLogged(self->PersonalDrive(applied->storage_pool_id, username), "user delete");
    };
  }
  PersonalDriveHook PostPersonalDriveTransferFn() override {
    return [self = shared_from_this()](const std::string& username, const std::string& pool_id,
                                       const StorageProfile& profile) {
      // An empty pool id means the pool of the storage profile.
      self->ClearLogged(self->PersonalDrive(pool_id.empty() ? profile.storage_pool_id : pool_id, username),
                        "personal drive transfer");
    };
  }
  PersonalDriveHook PostPersonalDriveUpdateFn() override {
    return [self = shared_from_this()](const std::string& username, const std::string& pool_id,
                                       const StorageProfile& profile) {
      // A quota of 0 is handled as the removal of the personal drive; an update to another quota
      // leaves the caches as they are.
      if (profile.quota != 0) return;
      self->ClearLogged(self->PersonalDrive(pool_id.empty() ? profile.storage_pool_id : pool_id, username),
                        "personal drive delete");
    };
  }
  void OnSharedDriveChanged(const SharedDriveChangeSubscribe& subscribe) override {
    if (!subscribe) return;
    // The subscriber keeps a weak reference, so the subscription doesn't prolong the engine's life
    // and events that arrive after its end do nothing.
    std::weak_ptr<ZFSEncryptor> weak = shared_from_this();
    subscribe([weak](const SharedDriveChange& c) {
      auto self = weak.lock();
      if (!self || c.action != "delete") return;
      std::string drive;
      try {
        drive = zdpath::NewSharedDrivePath(self->paths_, c.storage_pool_id, c.name)->String();
        self->ClearThumbnailAndStreaming(drive);
      } catch (const std::exception& e) {
        // Logged and not passed on to the sender of the event. If the path couldn't even be built,
        // drive is still empty and the shared drive's name is shown instead.
        self->logger_.Errorf("failed to clear on shared drive delete, drive: {}, err: {}", drive.empty() ? c.name : drive,
                             e.what());
      }
    });
  }
  SnapshotResourceDeleteHook SnapshotResourceDeleteFn() override {
    // Deleting a snapshot resource needs no work by this engine, but the caller still gets a
    // function it can call.
    return [](const std::string&) {};
  }
  void CleanupDeletedResource(const std::string&) override {}
  void EnsureEncryptedSystemDir(const std::string&, const std::string&, const std::string&) override {
    // Encrypted system folders don't exist with this engine, so asking for one is an error and not
    // silently ignored.
    throw errs::Error(errs::Kind::kUnsupported, "not supported");
  }
  void LockEncryptedSystemDir(const std::string&) override {
    throw errs::Error(errs::Kind::kUnsupported, "not supported");
  }

 private:
  // Not owned. The daemon client has to outlive the engine, and that includes the runs the engine
  // waits for while it is destroyed.
  client::Daemon* zdc_;
  std::shared_ptr<TimeModel> model_;
  ZFSEncryptorOptions options_;
  std::unique_ptr<LockChecks> checks_;
  CacheFolders cache_;
  // Last: the runs end before what they use goes.
  vask::workers::TaskGroup runs_;
};

}  // namespace

// make_shared is required here, not just convenient: OnStoragePoolReady and the other hooks call
// shared_from_this, which throws for an object that no shared_ptr owns.
std::shared_ptr<Encryptor> NewZFSEncryptor(const zdpath::ServicePaths& paths, vask::logger::Logger logger,
                                           client::Daemon* zdc, std::shared_ptr<TimeModel> model,
                                           ZFSEncryptorOptions options) {
  return std::make_shared<ZFSEncryptor>(paths, std::move(logger), std::move(zdc), std::move(model), std::move(options));
}

std::shared_ptr<Encryptor> NewZFSEncryptor(const zdpath::ServicePaths& paths, vask::logger::Logger logger,
                                           client::Daemon* zdc, std::shared_ptr<TimeModel> model) {
  return NewZFSEncryptor(paths, std::move(logger), std::move(zdc), std::move(model), ZFSEncryptorOptions{});
}

}  // namespace sundrel::encryption::system
