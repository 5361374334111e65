#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/zdpath/service_path.h"

namespace sundrel::zdpath {

enum class DriveType : int { kShared = 0, kPersonal = 1, kUSB = 2 };
// "shared", "personal", "usb"; any other value its decimal number.
std::string DriveTypeString(DriveType t);

// The root inside a drive: ".data", ".trashcan", or empty (USB drives).
using DriveFileRoot = std::string;
inline constexpr std::string_view kFileDataRoot = ".data";
inline constexpr std::string_view kFileTrashRoot = ".trashcan";

class DriveFilePath;
class DrivePath;
using DrivePathPtr = std::shared_ptr<DrivePath>;

// The location of one drive, optionally inside one of its snapshots. File
// paths made from a DrivePath share it: setting a snapshot id through any of
// them changes all of them.
class DrivePath : public std::enable_shared_from_this<DrivePath> {
 public:
  DrivePath(ServicePathPtr srv_path, DriveType type, std::string name, std::string snapshot_id = {});

  DriveType GetDriveType() const { return drive_type_; }
  const std::string& DriveName() const { return name_; }
  const ServicePathPtr& ServicePath() const { return srv_path_; }
  const std::string& SnapshotID() const { return snapshot_id_; }
  bool IsShared() const { return drive_type_ == DriveType::kShared; }
  bool IsPersonal() const { return drive_type_ == DriveType::kPersonal; }
  bool IsUSB() const { return drive_type_ == DriveType::kUSB; }
  bool IsSnapshot() const { return !snapshot_id_.empty(); }

  // The drive folder.
  std::string String() const;
  std::string RootSnapshotPath() const;
  // Empty without a snapshot id.
  std::string SnapshotPath() const;
  // The snapshot id must be one path element (or empty).
  DrivePath& SetSnapshotID(std::string id);
  DrivePathPtr Copy() const;

  // A file path in the live data (".data") or trash (".trashcan") root; the
  // path is made absolute and cleaned first, so it never climbs out.
  DriveFilePath GetDataPath(std::string_view path);
  DriveFilePath GetTrashPath(std::string_view path);
  // The file path of an OS path inside this drive; a path of another drive,
  // also one of the same name but of another type, is refused.
  DriveFilePath ParseFilePath(std::string_view os_path);

  bool Equals(const DrivePath* other) const;

  std::string ServiceRelPath() const;

  // A USB volume's thumbnails lie in the folder of the pool with the
  // smallest id, which `paths` tells (they must outlive this drive path and
  // its copies); without them a USB file has no thumbnail folder.
  DrivePath& SetThumbnailPaths(const ServicePaths* paths);
  const ServicePaths* ThumbnailPaths() const { return thumbnail_paths_; }

 private:
  ServicePathPtr srv_path_;
  DriveType drive_type_;
  std::string name_;
  std::string snapshot_id_;
  const ServicePaths* thumbnail_paths_ = nullptr;
};

// Constructors on the service paths handed in. Names (drive names, user
// names, volume uuids) must be single path elements: anything else is refused
// with kind invalid, so outside input cannot address another folder.
DrivePathPtr NewSharedDrivePath(const ServicePaths& paths, const std::string& pool_id, const std::string& name);
DrivePathPtr NewSharedDrivePathByName(const ServicePaths& paths, const std::string& name);
DrivePathPtr NewPersonalDrivePath(const ServicePaths& paths, const std::string& pool_id, const std::string& username);
DrivePathPtr NewPersonalDrivePathByName(const ServicePaths& paths, const std::string& username);
DrivePathPtr NewUSBDrivePath(const ServicePaths& paths, const std::string& volume_uuid);

struct ParsedDrivePath {
  DrivePathPtr drive;
  std::string rest;
};
ParsedDrivePath ParseDrivePath(const ServicePaths& paths, std::string_view os_path);

// One file or folder in a drive's live data or trash.
class DriveFilePath {
 public:
  DriveFilePath(DrivePathPtr drive, DriveFileRoot root, std::string file_path)
      : drive_(std::move(drive)), root_(std::move(root)), file_path_(std::move(file_path)) {}

  // The OS path.
  std::string String() const;
  const DrivePathPtr& GetDrivePath() const { return drive_; }
  const std::string& FilePath() const { return file_path_; }
  const DriveFileRoot& Root() const { return root_; }
  const std::string& SnapshotID() const { return drive_->SnapshotID(); }
  bool IsSnapshot() const { return drive_->IsSnapshot(); }
  bool IsTrash() const { return root_ == kFileTrashRoot; }
  bool IsRootDir() const { return file_path_.empty() || file_path_ == "/"; }

  DriveFilePath& SetSnapshotID(std::string id);
  DriveFilePath& SetDataRoot();
  DriveFilePath& SetTrashRoot();
  DriveFilePath Dir() const;
  std::string BaseName() const;
  DriveFilePath& ReplaceFilePath(std::string_view path);
  DriveFilePath& Join(std::string_view path);
  DriveFilePath NewJoinedPath(std::string_view path) const;
  bool SameDrive(const DriveFilePath* other) const;
  bool Equals(const DriveFilePath* other) const;

  // The folder of the root itself (<drive>/.data, a snapshot's .data, or the
  // USB volume folder): the boundary that every file path stays inside.
  std::string RootDir() const;

  std::string ThumbnailNoSuffixPath() const;
  std::string ThumbnailPath() const;

 private:
  DrivePathPtr drive_;
  DriveFileRoot root_;
  std::string file_path_;
};

DriveFilePath ParseDriveFilePath(const ServicePaths& paths, std::string_view os_path);

inline constexpr std::string_view kThumbnailSuffix = ".thumb.jpg";
inline constexpr std::string_view kThumbnailStagingSuffix = ".staging";
DriveFilePath ThumbnailFilePathToDriveFilePath(const ServicePaths& paths, std::string_view thumbnail_path);
bool HasThumbnailSuffix(std::string_view name);
bool HasThumbnailStagingSuffix(std::string_view name);

}  // namespace sundrel::zdpath
