#pragma once

// The file work of the routes on one item of a drive: its status, the names
// and counts of a folder, the look at an upload's target folder, the steps of
// a folder creation (staging folder, its time, the move into place) and the
// NFS repair before a move to the trash. Every path of the drive is resolved
// beneath its root (internal/drives/file_ops.h), so no ".." and no symbolic
// link leads out of it; a link that stays inside is followed.
//
//   filebrowser::DriveItems items(service_paths, nfs_repairer);
//   drives::FileInfo fi = items.Stat(drive, {}, "/photos");
//   filebrowser::FolderCounts n = items.CountFolder(drive, {}, "/photos", false);
//
// Failures are thrown (vask::errors::Error) with the texts and codes of the
// drive file functions; a link out of the drive carries the path-escapes-root
// code. The class keeps no mutable state: every member may run concurrently.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/drives/drive.h"
#include "internal/filestore/filestore.h"
#include "internal/model/drivepath/path.h"
#include "internal/zdpath/drive_path.h"
#include "vask/logger/logger.h"

namespace sundrel::filebrowser {

// The entries of one folder: files (anything but a folder) and folders, and
// per category (ItemCategory) when asked for.
struct FolderCounts {
  std::int64_t files = 0;
  std::int64_t dirs = 0;
  std::map<std::string, std::int64_t> types;
};

class DriveItems {
 public:
  // `paths`: the pools' service folders, which outlive the items; they find
  // the unencrypted view of a new folder's move. A null repairer: the drive
  // record's own while the registry still hands one out with it (none: no
  // repair).
  explicit DriveItems(const zdpath::ServicePaths& paths,
                      std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer = nullptr);

  // The status of the item; a link is described by its target while that
  // lies in the drive. Throws "stat file failed".
  drives::FileInfo Stat(const drives::Drive& drive, const model::drivepath::RootType& root,
                        const std::string& path) const;
  // The entries of the folder in name order. A permission failure on a
  // folder of the NFS user, on a shared drive open to NFS clients, widens the
  // permissions below it and reads once more.
  std::vector<drives::DirEntry> ReadFolder(const drives::Drive& drive, const model::drivepath::RootType& root,
                                           const std::string& path) const;
  // ReadFolder, counted; `types` adds the count per category.
  FolderCounts CountFolder(const drives::Drive& drive, const model::drivepath::RootType& root,
                           const std::string& path, bool types) const;

  // Up to `size` bytes from the start of the file (fewer at its end).
  std::string ReadHead(const zdpath::DriveFilePath& file, std::size_t size) const;
  // Removes the item and everything below it from the live data root; a
  // missing one is no error, the data root itself is refused. Throws
  // "remove file failed".
  void Remove(const drives::Drive& drive, const std::string& path) const;

  // What exists of the item's folder must lie in the drive and lead to a
  // folder; levels that do not exist yet are fine. Failures to look are
  // thrown.
  filestore::UploadFolderRefusal CheckUploadTarget(const zdpath::DriveFilePath& item) const;

  // Makes the staging folder `tmp` of a folder creation and any missing level
  // above it beneath `drive_folder` (mode 0770, each new level owned by the
  // account `owner`; empty: left as made). Only the last level must be new.
  void MakeStagingFolder(const std::string& drive_folder, const std::string& tmp, const std::string& owner) const;
  // Sets the modify time of the staging folder `tmp` (beneath
  // `drive_folder`); its access time becomes now. Throws the "chtimes" path
  // error.
  void SetStagingFolderTime(const std::string& drive_folder, const std::string& tmp,
                            std::chrono::sys_time<std::chrono::nanoseconds> mtime) const;
  // Removes what is left of the staging folder `tmp` (beneath
  // `drive_folder`), through a handle of its parent: a link swapped in above
  // it leads nothing out. Nothing there is fine; failures are dropped.
  void RemoveStagingFolder(const std::string& drive_folder, const std::string& tmp) const noexcept;
  // Moves the staging folder to the item, renamed into the handle of the
  // item's parent opened beneath the drive root; an existing entry is never
  // replaced ("EEXIST"/"ENOTEMPTY"), a parent behind a link out of the drive
  // carries the path-escapes-root code, a missing one "ENOENT"/"ENOTDIR".
  void PlaceNewFolder(const zdpath::DriveFilePath& item, const std::string& tmp) const;

  // On a shared drive open to NFS clients, widens the permissions of the NFS
  // user's entries from the item down (before it is moved to the trash, say);
  // the walk starts from a handle of the item itself, a link not followed.
  // Elsewhere, or without a repairer, nothing is done. Failures are thrown.
  void RepairNFSPermissionBelow(const drives::Drive& drive, const zdpath::DriveFilePath& item) const;

 private:
  const zdpath::ServicePaths& paths_;
  std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer_;
};

}  // namespace sundrel::filebrowser
