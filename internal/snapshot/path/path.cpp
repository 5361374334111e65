/*
 * Builds the folder paths that belong to one snapshot, maps OS paths back to drive and snapshot
 * id, and creates or removes such folders. NewSnapshotPath checks the helper once, so the
 * SnapshotPath getters join strings without checking again. The metadata folder name is shared by
 * the whole process: SetMetadataDir stores it, and until a name is accepted the metadata getters
 * return none and the pool-ready hook does nothing.
 */
#include "internal/snapshot/path/path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "internal/model/drivepath/errors.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"

namespace sundrel::snapshot::path {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Guards g_metadata_dir, which pool hooks and path getters may read while SetMetadataDir replaces
// it.
std::mutex g_mu;
std::optional<std::string> g_metadata_dir;

// Parses and prints the id again, so a spelling that parses but differs from String(), such as
// upper-case hex digits, is refused. One snapshot therefore has one folder name.
bool IsCanonicalUuid(std::string_view text) {
  auto id = model::Uuid::Parse(text);
  return id && id->String() == text;
}

}  // namespace

bool SetMetadataDir(std::string_view name, const vask::logger::Logger& logger) {
  // A NUL has to be refused separately because mkdir and lstat receive c_str(): "a\0b" would reach
  // them as "a".
  bool ok = zdpath::IsSingleElement(name) && name.find('\0') == std::string_view::npos;
  std::lock_guard lock(g_mu);
  if (!ok) {
    // A refused name also drops the one stored before, so an old folder does not stay in use after
    // a bad setting.
    g_metadata_dir.reset();
    logger.Errorf("setting {} {:?} is not a plain folder name: snapshot metadata is neither written nor removed",
                  kMetadataDirSetting, name);
    return false;
  }
  g_metadata_dir = std::string(name);
  return true;
}

std::optional<std::string> MetadataDir() {
  std::lock_guard lock(g_mu);
  return g_metadata_dir;
}

const std::string& SnapshotPath::ServicePath() const { return drive_path_->ServicePath()->String(); }

std::string SnapshotPath::BaseDir() const { return zdpath::Dir(ph_.BasePath()); }

std::string SnapshotPath::SnapshotDriveFullPath() const { return drive_path_->SnapshotPath(); }

std::string SnapshotPath::SnapshotThumbnailDirFullPath() const {
  return zdpath::Join({ServicePath(), kThumbnailsDir, BaseDir()});
}

std::string SnapshotPath::SnapshotStreamingDirFullPath() const {
  return zdpath::Join({ServicePath(), kStreamingDir, BaseDir()});
}

std::optional<std::string> SnapshotPath::SnapshotMetadataDirFullPath() const {
  auto dir = MetadataDir();
  if (!dir) return std::nullopt;
  std::string rel;
  // Strips the leading snapshot folder, which the thumbnail and streaming paths keep:
  // "/.snapshot/homes/alice/<id>" becomes "homes/alice/<id>".
  if (!zdpath::Rel("/" + std::string(zdpath::kSnapshotDir), BaseDir(), rel)) return std::nullopt;
  return zdpath::Join({ServicePath(), *dir, rel});
}

std::optional<std::string> SnapshotPath::SnapshotMetadataFileFullPath() const {
  auto dir = SnapshotMetadataDirFullPath();
  if (!dir) return std::nullopt;
  return zdpath::Join({*dir, kMetadataFile});
}
SnapshotPath NewSnapshotPath(const zdpath::ServicePaths& paths, const model::drivepath::PathHelper& ph) {
  auto loc = ph.GetLocation();
  if (loc != model::drivepath::Location::kMyDriveSnapshot && loc != model::drivepath::Location::kSharedDriveSnapshot) {
    throw model::drivepath::ErrInvalidPath();
  }
  // Both checks stand outside the try block, so callers get the plain "invalid path" error without
  // the "to drive file path" prefix.
  if (!IsCanonicalUuid(ph.SnapshotID())) throw model::drivepath::ErrInvalidPath();
  try {
    zdpath::DriveFilePath file = model::drivepath::ToZDDriveFilePath(paths, ph);
    return SnapshotPath(ph, file.GetDrivePath());
  } catch (const std::exception& e) {
    throw Error("to drive file path", e);
  }
}
std::pair<std::string, model::Uuid> SnapshotDrivePathToDrivePathAndID(const zdpath::ServicePaths& paths,
                                                                      std::string_view os_path) {
  try {
    auto parsed = zdpath::ParseDrivePath(paths, os_path);
    const auto& id_text = parsed.drive->SnapshotID();
    if (!parsed.drive->IsUSB() && IsCanonicalUuid(id_text)) {
      // The id is cleared on a copy because id_text is still read on the return line.
      auto live = parsed.drive->Copy();
      live->SetSnapshotID("");
      return {live->String(), model::Uuid::MustParse(id_text)};
    }
  } catch (const std::exception&) {
  }
  throw Error(Kind::kInvalid, "not snapshot drive path");
}
std::string DrivePathToRootSnapshotDrivePath(const zdpath::ServicePaths& paths, std::string_view os_path) {
  try {
    return zdpath::ParseDrivePath(paths, os_path).drive->RootSnapshotPath();
  } catch (const std::exception&) {
    throw Error(Kind::kInvalid, "not drive path");
  }
}

void RemoveAllBeneath(const std::string& root, const std::string& abs) {
  std::string rel;
  // Compares text, not the disk. "." is root itself and a leading "../" lies outside it, while a
  // name such as "..old" is an ordinary child and passes.
  if (!zdpath::Rel(root, abs, rel) || rel == "." || rel.empty() || rel == ".." || rel.starts_with("../")) {
    throw Error(Kind::kInvalid, "folder " + abs + " is not below " + root);
  }
  zdpath::UniqueFd parent;
  try {
    // Opens the parent and deletes by name within that handle: for rel "a/b" it opens "/a" beneath
    // root and removes "b". A link among the parents makes the open fail.
    parent = zdpath::OpenBeneathNoLinks(root, zdpath::Dir("/" + rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } catch (const Error& e) {
    if (e.Has("ENOENT")) return;
    throw;
  }
  zdpath::RemoveTreeAt(parent.Get(), zdpath::Base(rel), abs);
}

PoolReadyFn ConfigManager::OnStoragePoolReady() const {
  // The hook copies the logger and the pointer, so it may outlive the manager. The folder name is
  // read at each call, not when the hook is made.
  return [logger = logger_, paths = paths_](const vask::ctx::Context&, const std::string& pool_id,
                                            const std::string&, const std::string&) {
    auto dir = MetadataDir();
    if (!dir) return;
    try {
      std::string srv = paths->GetServicePathByStoragePoolID(pool_id)->String();
      std::string target = zdpath::Join({srv, *dir});
      std::string at;
      for (const auto& elem : zdpath::Elements(target)) {
        at += "/" + elem;
        // EEXIST is accepted for each prefix, so existing folders keep their mode and contents.
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) throw osext::PathError("mkdir", at, errno);
      }
      struct stat st {};
      // EEXIST also comes back for a file or a link, hence this check on the last element; lstat
      // reports a link as a link, so one pointing to a folder is refused too.
      if (::lstat(target.c_str(), &st) != 0) throw osext::PathError("lstat", target, errno);
      if (!S_ISDIR(st.st_mode)) throw Error(Kind::kConflict, target + " is not a folder");
    } catch (const std::exception& e) {
      logger.Errorf("failed to create snapshot metadata dir for storage pool {}: {}", pool_id, e.what());
    }
  };
}

}  // namespace sundrel::snapshot::path
