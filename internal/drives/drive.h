#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/drives/query.h"
#include "internal/model/basic.h"
#include "internal/zdpath/drive_path.h"
#include "vask/database/db.h"
#include "vask/files/fd.h"

namespace sundrel::drives {

// The status of one file of a drive.
struct FileInfo {
  std::string name;
  std::string extension;
  bool is_dir = false;
  bool is_symlink = false;
  bool is_regular = false;
  model::Time b_time{};
  model::Time m_time{};
  model::Time c_time{};
  std::int64_t size = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  std::optional<std::string> attr_delete_by;  // trash root only

  // The system account name of the owner; the lookup's error is thrown.
  std::string GetUsername() const;
};

// The status of one absolute path; a symbolic link is described by its
// target when that can be read (IsSymlink stays true). Throws "statx failed".
FileInfo Stat(const std::string& path);

struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_* of the directory read
};

using FileFilter = std::function<bool(const FileInfo&)>;

struct Drive;
class NFSPermissionRepairer;

// A folder of a drive opened once beneath its root: its entries as read
// (in no order), and the status of each through the folder's handle, so that
// no path is resolved again for them.
class Folder {
 public:
  const std::vector<DirEntry>& Entries() const { return entries_; }
  // The entry's status as ListFiles gives it; none when the entry vanished
  // after the read. Other failures are thrown ("stat file '<path>' failed").
  std::optional<FileInfo> Stat(const std::string& name) const;
  // The trash delete-by attribute of the entry; none on any failure.
  std::optional<std::string> DeleteBy(const std::string& name) const;

 private:
  friend Folder OpenFolder(const zdpath::ServicePaths&, const Drive&, const model::drivepath::RootType&,
                           const std::string&, NFSPermissionRepairer*);
  Folder(zdpath::DriveFilePath dir, vask::files::UniqueFd fd, std::vector<DirEntry> entries);
  zdpath::DriveFilePath dir_;
  vask::files::UniqueFd fd_;
  std::vector<DirEntry> entries_;
};

// Widens the permissions of a folder tree that the NFS user made unreadable.
// The walk starts from `start_fd`, a handle (O_PATH is enough) of the folder
// opened beneath its drive root; `path` names it in messages.
class NFSPermissionRepairer {
 public:
  virtual ~NFSPermissionRepairer() = default;
  // The account NFS clients write as (the drive-config setting nfsUser): an
  // unreadable item of another owner is not repaired.
  virtual const std::string& NFSUser() const = 0;
  virtual void CheckNFSPermissionAndChmodAll(int start_fd, const std::string& path,
                                             std::chrono::nanoseconds time_limit) = 0;
};

// One drive as the registry returns it: a copy of the rows at lookup time.
struct Drive {
  std::string id;
  DriveType type;
  std::string name;
  std::string volume_uuid;  // USB: the volume UUID; others: the storage pool id
  std::string owner_id;
  std::string status;
  bool nfs_isolated = false;
  bool file_owner_not_supported = false;
  std::string encryption_status;  // only with WithEncryptionStatus

  std::string StoragePoolID() const { return type == kDriveTypeUSB ? std::string() : volume_uuid; }
  bool IsSharedDrive() const { return type == kDriveTypeShared; }
  bool IsPersonalDrive() const { return type == kDriveTypePersonal; }
  bool SupportTrash() const { return type != kDriveTypeUSB; }
  zdpath::DrivePathPtr DrivePath(const zdpath::ServicePaths& paths) const;
};

struct Snapshot {
  model::Uuid id;
  model::Time created_at{};
  std::string name;
};

struct DriveQueryOptions {
  bool active_only = false;
  bool encryption_status = false;
};
using DriveQueryOption = std::function<void(DriveQueryOptions&)>;
DriveQueryOption WithActiveOnly();
DriveQueryOption WithEncryptionStatus();

// The group lookups the registry needs (owned by the group component).
class GroupLookup {
 public:
  virtual ~GroupLookup() = default;
  virtual std::vector<std::string> GetGroupIDsByUserID(const std::string& user_id) = 0;
  // The ids with the members of the groups that hold a role on the drive,
  // sorted ascending without duplicates.
  virtual std::vector<std::string> ExpandDriveUserIDsWithGroup(const std::string& drive_id,
                                                               const std::vector<std::string>& user_ids) = 0;
};
// The lookups straight from groups_users and groups_drives_roles.
std::shared_ptr<GroupLookup> NewDBGroupLookup(std::shared_ptr<vask::database::Executor> db);

struct DrivePathInDrive {
  std::string path;     // within the drive
  bool in_data_root = false;
  bool ok = false;
};

// A drive and whether one user holds one permission on it.
struct DriveAccess {
  Drive drive;
  bool allowed = false;
};

// The registry: every read goes to the database; it keeps no state.
class Drives {
 public:
  explicit Drives(std::shared_ptr<vask::database::Executor> db, std::shared_ptr<GroupLookup> groups = nullptr);

  // A missing drive (or an inactive one with WithActiveOnly) is the
  // record-not-found error wrapped by the query.
  Drive GetDrive(const std::string& drive_id, const std::vector<DriveQueryOption>& options = {}) const;
  Drive GetUSBDriveByVolumeUUID(const std::string& volume_uuid) const;
  std::vector<Drive> ListDrives() const;
  std::vector<Drive> ListDrivesByIDs(const std::vector<std::string>& ids) const;
  std::vector<Drive> ListUserDrives(const std::string& user_id) const;
  std::string GetUserDriveID(const std::string& user_id) const;
  std::string GetSharedDriveIDByName(const std::string& name) const;
  bool IsSharedDriveNFSIsolated(const std::string& name) const;
  Snapshot GetSnapshot(const std::string& snapshot_id) const;
  DriveQuery NewDriveQuery() const { return DriveQuery(db_); }
  std::pair<DriveType, std::string> GetDriveIDByFilePath(const zdpath::ServicePaths& paths,
                                                         const std::string& os_path) const;
  // Whether the user holds the permission on the drive: on a personal drive
  // only its own user; on a shared or USB drive the console owner
  // (`is_owner`) through the console-owner role, a manager through the admin
  // role, anyone else through his own role on the drive, otherwise through a
  // role of one of his groups. Never true by default: a failed lookup is
  // thrown ("get drive failed: ..." for the drive's, record-not-found for a
  // missing drive).
  bool CheckUserPermission(const std::string& user_id, const std::string& drive_id, bool is_owner,
                           const model::Permission& permission) const;
  // The drive as GetDrive without options reads it, and CheckUserPermission's
  // answer on it, from one statement (with the group lookups of the
  // database; a GroupLookup of its own is asked after it when the answer
  // needs the user's groups). Throws as CheckUserPermission does.
  DriveAccess GetDriveAccess(const std::string& drive_id, const std::string& user_id, bool is_owner,
                             const model::Permission& permission) const;
  std::vector<std::string> ListDriveUserIDs(const std::string& drive_id) const;
  // The OS path of a file of the drive, below the pools' folders of `paths`.
  std::string GetDriveDataFileFullPath(const zdpath::ServicePaths& paths, const std::string& drive_id,
                                       const std::string& path) const;
  std::string GetDriveTrashFileFullPath(const zdpath::ServicePaths& paths, const std::string& drive_id,
                                        const std::string& path) const;

 private:
  Drive ToDrive(const DriveQueryResult& row) const;
  Drive GetDriveRow(const std::string& drive_id) const;
  bool GroupsHoldPermission(const std::string& user_id, const Drive& drive, const model::Permission& p) const;
  std::string DriveFileFullPath(const zdpath::ServicePaths& paths, const std::string& drive_id, std::string_view root,
                                const std::string& path) const;

  std::shared_ptr<vask::database::Executor> db_;
  std::shared_ptr<GroupLookup> groups_;
  bool groups_in_db_;  // groups_ reads groups_users, which a statement can join
};

DrivePathInDrive FullPathToDrivePath(const zdpath::ServicePaths& paths, const std::string& os_path);
// The name-based (version 5) id of a USB volume.
model::Uuid USBVolumeUUIDToDriveID(const std::string& volume_uuid);
model::Uuid GetUSBDriveIDFromDrivePath(const zdpath::DrivePath& path);

}  // namespace sundrel::drives
