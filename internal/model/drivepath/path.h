#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "internal/model/drivepath/errors.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/drive_path.h"
#include "vask/errors/error.h"

namespace sundrel::model::drivepath {

enum class Location : int {
  kRoot = 0,
  kMyDrive = 1,
  kSharedDrives = 2,
  kUSB = 3,
  kSharedDrive = 4,
  kTrash = 5,
  kMyDriveTrash = 6,
  kSharedDrivesTrash = 7,
  kSharedDriveTrash = 8,
  kSystemTrash = 9,
  kSharedDriveSnapshots = 10,
  kSharedDriveSnapshot = 11,
  kMyDriveSnapshots = 12,
  kMyDriveSnapshot = 13,
};

// Text results that cannot be mapped are this text itself.
inline constexpr std::string_view kInvalidPath = "invalid path";

// The root a drive-registry file operation addresses.
struct RootType {
  bool is_trash = false;
  std::optional<std::string> snapshot_id;
};

// An API URL path of the file API with its service path and file path.
// Immutable: ReplacePath, JoinPath and ToSnapshotPath give copies.
class PathHelper {
 public:
  std::string BaseFullPath() const;
  std::string BasePath() const;
  std::string DriveFullPath() const;
  std::string DrivePath() const;
  const std::string& Endpoint() const { return endpoint_; }
  std::string FileFullPath() const;
  std::string FilePath() const;
  bool IsMyDrive() const { return location_ == Location::kMyDrive; }
  bool IsMyDriveSnapshot() const {
    return location_ == Location::kMyDriveSnapshots || location_ == Location::kMyDriveSnapshot;
  }
  bool IsMyDriveTrash() const { return location_ == Location::kMyDriveTrash; }
  bool IsSharedDrive() const { return location_ == Location::kSharedDrive; }
  bool IsSharedDriveSnapshot() const {
    return location_ == Location::kSharedDriveSnapshots || location_ == Location::kSharedDriveSnapshot;
  }
  bool IsSharedDriveTrash() const { return location_ == Location::kSharedDriveTrash; }
  bool IsSystemTrash() const { return location_ == Location::kSystemTrash; }
  bool IsTrash() const { return endpoint_.starts_with("trash"); }
  PathHelper JoinPath(const std::vector<std::string>& elems) const;
  Location GetLocation() const { return location_; }
  PathHelper ReplacePath(std::string_view path) const;
  const std::string& ResourcePath() const { return resource_path_; }
  // The service path of the drive addressed; the configured drive root where
  // the URL path names no drive (/, /shared, /usb, /trash/shared); empty for
  // /trash alone.
  const std::string& ServicePath() const { return srv_path_; }
  const std::string& SharedDriveName() const { return shared_drive_name_; }
  const std::string& SnapshotID() const { return snapshot_id_; }
  std::string SystemTrashName() const;
  PathHelper ToSnapshotPath(const std::string& snapshot_id) const;
  const std::string& Username() const { return username_; }

 private:
  friend PathHelper NewPathHelper(const zdpath::ServicePaths& paths, std::string_view root_dir,
                                  const std::string& username, std::string_view url_path);
  friend PathHelper NewPathHelperFromRootSnapshotPath(const zdpath::ServicePaths& paths, std::string_view os_path);
  std::string srv_path_;
  std::string username_;
  Location location_ = Location::kRoot;
  std::string endpoint_;
  std::string shared_drive_name_;
  std::string resource_path_;
  std::string snapshot_id_;
};

// The parser of URL paths, on the service paths handed in. URL paths holding
// a NUL byte are refused with ErrInvalidPath; drive names and snapshot ids
// are single path elements (".." and "." are removed by cleaning before they
// are read). root_dir, the configured drive root, is the service path of the
// locations that name no drive (/, /shared, /usb, /trash/shared).
PathHelper NewPathHelper(const zdpath::ServicePaths& paths, std::string_view root_dir, const std::string& username,
                         std::string_view url_path);
// The constructors below always name a drive, so they need no drive root.
PathHelper NewPathHelperFromMyDrive(const zdpath::ServicePaths& paths, const std::string& username,
                                    std::string_view path);
PathHelper NewPathHelperFromSharedDrive(const zdpath::ServicePaths& paths, const std::string& drive_name,
                                        std::string_view path);
PathHelper NewPathHelperFromMyDriveTrash(const zdpath::ServicePaths& paths, const std::string& username,
                                         std::string_view path);
PathHelper NewPathHelperFromRemovedPersonalDrive(const zdpath::ServicePaths& paths,
                                                 const std::string& removed_drive_name, std::string_view path);
PathHelper NewPathHelperFromMyDriveSnapshot(const zdpath::ServicePaths& paths, const std::string& username,
                                            const std::string& snapshot_id, std::string_view path);
PathHelper NewPathHelperFromSharedDriveSnapshot(const zdpath::ServicePaths& paths, const std::string& drive_name,
                                                const std::string& snapshot_id, std::string_view path);
PathHelper NewPathHelperFromFilePath(const zdpath::ServicePaths& paths, std::string_view file_path);
PathHelper NewPathHelperFromRootSnapshotPath(const zdpath::ServicePaths& paths, std::string_view os_path);

zdpath::DriveFilePath ToZDDriveFilePath(const zdpath::ServicePaths& paths, const PathHelper& helper);

std::string ToAbsolutePath(std::string_view path);
// The file path (below its service path) of an OS path. A path beneath
// root_dir, the configured drive root (may be empty: none), is taken
// relative to it; any other one relative to the service path it lies in.
// kInvalidPath when it lies in neither.
std::string FullPathToFilePath(const zdpath::ServicePaths& paths, std::string_view root_dir,
                               std::string_view full_path);
// The file path of an OS path known to lie below a service path (built from
// or parsed through the service path helper: a drive, a file of one): the
// part below that service path; kInvalidPath otherwise.
std::string ServiceFullPathToFilePath(const zdpath::ServicePaths& paths, std::string_view full_path);
std::string FilePathToURLPath(std::string_view file_path);
std::string FullPathToURLPath(const zdpath::ServicePaths& paths, std::string_view root_dir,
                              std::string_view full_path);
std::string GetMyDriveDir(const zdpath::ServicePaths& paths, const std::string& username);
std::string GetSharedDriveDir(const zdpath::ServicePaths& paths, const std::string& drive_name);
std::string GetMyDriveTrashcanDir(const zdpath::ServicePaths& paths, const std::string& username);
std::string GetSharedDriveTrashcanDir(const zdpath::ServicePaths& paths, const std::string& drive_name);
bool IsUsersTrashcanDrive(std::string_view file_path);
bool IsSnapshot(std::string_view file_path);
// Whether two OS paths below service paths lie in one drive (a drive and
// its own trash count as one; a snapshot is no live drive).
bool IsInSameDrive(const zdpath::ServicePaths& paths, std::string_view a, std::string_view b);

// /personal/<id in its canonical 36-character lower-case text>.
std::string PersonalDriveIDToURLPath(const model::Uuid& id);
// The id of /personal/<uuid>/...; ErrInvalidPath otherwise.
model::Uuid ParsePersonalDriveID(std::string_view url_path);
bool IsPersonalDriveURLPath(std::string_view url_path);

}  // namespace sundrel::model::drivepath
