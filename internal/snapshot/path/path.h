#pragma once

// Where one snapshot and its side folders live below its pool's service path:
//
//   <service path>/.snapshot/homes/<user>/<id>          the snapshot itself
//   <service path>/.thumbnails/.snapshot/homes/<user>/<id>
//   <service path>/.streaming/.snapshot/homes/<user>/<id>
//   <service path>/<metadata dir>/homes/<user>/<id>/meta.json
//
// (a shared drive's in place of "homes/<user>" is its name). Snapshot ids
// enter these paths only as canonical lower-case UUIDs; a snapshot's name or
// description never does.
//
//   auto sp = NewSnapshotPath(helper.ToSnapshotPath(id.String()));
//   std::string thumbs = sp.SnapshotThumbnailDirFullPath();

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/model/drivepath/path.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/drive_path.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::snapshot::path {

inline constexpr std::string_view kThumbnailsDir = ".thumbnails";
inline constexpr std::string_view kStreamingDir = ".streaming";
inline constexpr std::string_view kMetadataFile = "meta.json";
// The configuration key that names each pool's metadata folder.
inline constexpr std::string_view kMetadataDirSetting = "snapshot.metadataDir";
// Its value when the configuration leaves it out.
inline constexpr std::string_view kDefaultMetadataDir = ".snapshot_metadata";

// Stores the metadata folder name of every pool (start-up, before any pool
// is handled). Only a plain name is taken (not empty, no "/", not "." or
// ".."): with anything else there are no metadata folders, which is logged
// once at error level naming the setting; false then.
bool SetMetadataDir(std::string_view name, const vask::logger::Logger& logger = {});
// The stored name, or none.
std::optional<std::string> MetadataDir();

class SnapshotPath {
 public:
  SnapshotPath(model::drivepath::PathHelper ph, zdpath::DrivePathPtr drive_path)
      : ph_(std::move(ph)), drive_path_(std::move(drive_path)) {}

  const model::drivepath::PathHelper& Helper() const { return ph_; }
  const zdpath::DrivePathPtr& DrivePath() const { return drive_path_; }
  const std::string& ServicePath() const;

  // The snapshot's own folder (its ".data" lies inside).
  std::string SnapshotDriveFullPath() const;
  std::string SnapshotThumbnailDirFullPath() const;
  std::string SnapshotStreamingDirFullPath() const;
  // None while no metadata folder name is set.
  std::optional<std::string> SnapshotMetadataDirFullPath() const;
  std::optional<std::string> SnapshotMetadataFileFullPath() const;

 private:
  // /.snapshot/homes/<user>/<id> or /.snapshot/<drive>/<id>.
  std::string BaseDir() const;

  model::drivepath::PathHelper ph_;
  zdpath::DrivePathPtr drive_path_;
};

// Takes a helper of a personal-drive or shared-drive snapshot whose id is a
// canonical UUID; anything else fails with drivepath's "invalid path". A
// drive that cannot be resolved: "to drive file path: <cause>".
// The pools' folders are those of `paths`.
SnapshotPath NewSnapshotPath(const zdpath::ServicePaths& paths, const model::drivepath::PathHelper& ph);

// The live drive's folder and the snapshot id of an OS path inside a
// snapshot; "not snapshot drive path" (kind invalid) for any other path,
// also a snapshot folder whose name is not a canonical UUID.
std::pair<std::string, model::Uuid> SnapshotDrivePathToDrivePathAndID(const zdpath::ServicePaths& paths,
                                                                      std::string_view os_path);
// The drive's root snapshot folder (<service path>/.snapshot/homes/<user> or
// <service path>/.snapshot/<drive>); "not drive path" (kind invalid).
std::string DrivePathToRootSnapshotDrivePath(const zdpath::ServicePaths& paths, std::string_view os_path);

// Removes `abs` and everything below it, where `abs` lies below the folder
// `root`: the walk goes through folder handles opened beneath root, never
// follows a symbolic link and never leaves root. Nothing there is no error.
void RemoveAllBeneath(const std::string& root, const std::string& abs);

// The pool-ready hook's arguments: context, pool id, mount point, status.
using PoolReadyFn =
    std::function<void(const vask::ctx::Context&, const std::string&, const std::string&, const std::string&)>;

// Creates each pool's metadata folder when the pool becomes ready.
class ConfigManager {
 public:
  // The service paths outlive every hook the manager gives.
  ConfigManager(vask::logger::Logger logger, const zdpath::ServicePaths& paths)
      : logger_(std::move(logger)), paths_(&paths) {}

  // Creates <service path>/<metadata dir> with the missing parents, mode
  // 0700; a failure is only logged. Does nothing without a metadata name.
  PoolReadyFn OnStoragePoolReady() const;

 private:
  vask::logger::Logger logger_;  // "snapshotConfigManager"
  const zdpath::ServicePaths* paths_;
};

}  // namespace sundrel::snapshot::path
