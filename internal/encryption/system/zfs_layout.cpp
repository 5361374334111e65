/*
 * Works out where a drive and the datasets of its runs live, and reads back which of them exist.
 * The constructor splits a drive path into the pool's service path and the path inside it, and the
 * dataset paths are joined from those parts; the ones for a run also need its name set first. That
 * name holds the state that outlives a crash: a number after the dash gives the creation time, and
 * a "_temp" ending marks the drive that was moved aside. Leftovers are found by listing the
 * folder, while encryption and pre-lock are asked of the daemon.
 */
#include "internal/encryption/system/zfs_layout.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/model/drivepath/path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::system {

namespace errs = vask::errors;

ZFSEncryptionPath::ZFSEncryptionPath(const zdpath::ServicePaths& paths, const std::string& drive_path) {
  zdpath::ParsedDrivePath parsed = zdpath::ParseDrivePath(paths, drive_path);
  // Refusing here guarantees that drive_ is set, which the other methods rely on when they use it
  // unchecked.
  if (!parsed.drive) throw errs::Invalid("not a drive path: " + drive_path);
  drive_ = parsed.drive;
  srv_path_ = drive_->ServicePath()->String();
  file_path_ = model::drivepath::ServiceFullPathToFilePath(paths, drive_->String());
  pool_id_ = drive_->ServicePath()->StoragePoolID();
}

std::string ZFSEncryptionPath::DrivePath() const { return zdpath::Join({srv_path_, file_path_}); }
std::string ZFSEncryptionPath::EncryptionDriveRootDir() const {
  return zdpath::Join({srv_path_, kEncryptionDriveDir, file_path_});
}
std::string ZFSEncryptionPath::EncryptionDrivePath() const { return zdpath::Join({EncryptionDriveRootDir(), name_}); }
// The suffix pairs the temp drive with the new dataset of the same run. ExistingTempDrive and
// GetEncryptionDriveTime recognise it by this ending, so the three must change together.
std::string ZFSEncryptionPath::DriveTempPath() const { return EncryptionDrivePath() + "_temp"; }

bool ZFSEncryptionPath::IsSystemTrash() const {
  std::string_view r = file_path_;
  while (r.starts_with('/')) r.remove_prefix(1);
  return r.starts_with(zdpath::kTrashcanDir);
}

// Compares the whole relative path, so only entries at the top level are skipped; "Photos/.zfs"
// does not match. ".zfs" is where ZFS exposes its snapshots, and copying it would pull those in as
// ordinary data.
bool ZFSEncryptionPath::SkipCopyDir(std::string_view rel) {
  return rel == ".uploads" || rel == ".zfs" || rel == kUnencryptedDir;
}

std::string ZFSEncryptionPath::UnencryptedPath() const { return zdpath::Join({drive_->String(), kUnencryptedDir}); }

std::string ZFSEncryptionPath::CacheDir(std::string_view kind, bool snapshot_root) const {
  // Tested first, so it wins even if the drive is itself a snapshot. It names the parent of the
  // per-snapshot folders: for ".thumbnails" the path ends in ".thumbnails/.snapshot", for one
  // snapshot its ID follows, and for a plain drive it ends in ".thumbnails/.main".
  if (snapshot_root) return zdpath::Join({UnencryptedPath(), kind, ".snapshot"});
  if (drive_->IsSnapshot()) return zdpath::Join({UnencryptedPath(), kind, ".snapshot", drive_->SnapshotID()});
  return zdpath::Join({UnencryptedPath(), kind, ".main"});
}

std::string ZFSEncryptionPath::UnencryptedThumbnailDir() const { return CacheDir(".thumbnails", false); }
std::string ZFSEncryptionPath::UnencryptedThumbnailSnapshotRootDir() const { return CacheDir(".thumbnails", true); }
std::string ZFSEncryptionPath::UnencryptedStreamingDir() const { return CacheDir(".streaming", false); }
std::string ZFSEncryptionPath::UnencryptedStreamingSnapshotRootDir() const { return CacheDir(".streaming", true); }

namespace {

// Names in the folder, sorted; none when the folder does not exist.
std::vector<std::string> RootEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder simply means there are no entries. Other errors are thrown, because an
    // empty list would read as "nothing left behind".
    if (errno == ENOENT) return {};
    throw errs::Error(fmt::format("read encryption drive dir {}", dir), osext::PathError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the first temp drive found the same on each call.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<EncryptionDriveDir> ZFSEncryptionPath::ExistingEncryptionDrives() const {
  std::string root = EncryptionDriveRootDir();
  std::vector<EncryptionDriveDir> out;
  for (const std::string& name : RootEntries(root)) {
    try {
      // GetEncryptionDriveTime doubles as the filter: it throws for names that do not belong to a
      // run's new dataset, and those are dropped.
      out.push_back({zdpath::Join({root, name}), GetEncryptionDriveTime(name)});
    } catch (const errs::Error&) {
      // temp drives and other names
    }
  }
  // Newest first, so 1700000005 comes before 1700000000 and callers can take the front entry as
  // the latest.
  std::sort(out.begin(), out.end(),
            [](const EncryptionDriveDir& a, const EncryptionDriveDir& b) { return a.create_time > b.create_time; });
  return out;
}

TempDrive ZFSEncryptionPath::ExistingTempDrive() const {
  std::string root = EncryptionDriveRootDir();
  for (const std::string& name : RootEntries(root)) {
    if (!name.ends_with("_temp")) continue;
    std::string p = zdpath::Join({root, name});
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw errs::Error("stat temp drive", osext::PathError("stat", p, errno));
    // Returns the first match by name. The flag is true when the folder belongs to 0:0, the mark
    // of a locked drive.
    return {p, st.st_uid == 0 && st.st_gid == 0};
  }
  return {};
}

bool ZFSEncryptionPath::IsDriveEncrypted(client::Daemon& zdc) const {
  std::optional<client::Prop> prop = zdc.DrivePropGet(DrivePath(), {client::WithFieldMask({"encryption"})});
  // A drive without properties counts as plain. The comparison relies on kOff ranking below the
  // ciphers in the enum, so a new cipher needs a higher value.
  return prop && static_cast<int>(prop->encryption) > static_cast<int>(client::PropEncryption::kOff);
}

bool ZFSEncryptionPath::IsPreLocked(client::Daemon& zdc) const {
  std::optional<client::Prop> prop = zdc.DrivePropGet(DrivePath(), {client::WithFieldMask({"readonly"})});
  // An unset property counts as not pre-locked.
  return prop && prop->readonly.value_or(false);
}

std::string GenEncryptionDriveName(std::string_view status) { return GenSnapshotName(status); }

std::int64_t GetEncryptionDriveTime(std::string_view name) {
  // Has to come first: "encrypting-1700000000_temp" also has exactly one dash and would otherwise
  // reach the number parser.
  if (name.ends_with("_temp")) throw errs::Invalid("it's a temp drive");
  std::size_t dash = name.find('-');
  // Exactly one dash is allowed. In "encrypting-1700000000" it is at index 10, and the rest,
  // "1700000000", is the time; a second dash would make the split ambiguous.
  if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) {
    throw errs::Invalid(fmt::format("invalid encryption drive name: {}", name));
  }
  std::int64_t t = 0;
  std::string_view num = name.substr(dash + 1);
  if (!ParsePrefixedInt(num, t)) {
    throw errs::Error(errs::Kind::kInvalid, "failed to parse encryption drive time",
                      errs::Invalid(fmt::format("parsing \"{}\": invalid syntax", num)));
  }
  return t;
}

}  // namespace sundrel::encryption::system
