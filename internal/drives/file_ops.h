#pragma once

// The file operations on one drive, given its record. Every path is resolved
// beneath the drive's root (".data", ".trashcan", a snapshot's, or the USB
// volume), so no ".." and no symbolic link leads out of it. The repair of
// NFS permissions is handed in by the caller: the record carries none. The
// drive's folder is found in the pools' service paths handed in.
//
//   drives::FileInfo fi = drives::StatFile(service_paths, drive, {}, "/photos");
//   drives::Folder folder = drives::OpenFolder(service_paths, drive, {}, "/photos", repairer);
//
// Failures are thrown (vask::errors::Error).

#include <exception>
#include <string>
#include <vector>

#include "internal/drives/drive.h"
#include "internal/model/drivepath/path.h"
#include "internal/zdpath/drive_path.h"

namespace sundrel::drives {

// The OS path of a path of the drive in the root (the trash, a snapshot).
zdpath::DriveFilePath FilePath(const zdpath::ServicePaths& paths, const Drive& drive,
                               const model::drivepath::RootType& root, const std::string& path);

// The status of the item; "/" has an empty name. Throws "stat file failed".
FileInfo StatFile(const zdpath::ServicePaths& paths, const Drive& drive, const model::drivepath::RootType& root,
                  const std::string& path);

// The delete-by attribute of the entry `name` of the folder `dir` (opened
// beneath the drive root), the OS path `file`, read through a handle of the
// entry itself; a link carries none. Absent on any failure.
std::optional<std::string> DeleteByAttr(int dir, const std::string& name, const zdpath::DriveFilePath& file);

// The entries of the folder in name order. A null `repairer` repairs nothing.
std::vector<DirEntry> ReadDir(const zdpath::ServicePaths& paths, const Drive& drive,
                              const model::drivepath::RootType& root, const std::string& path,
                              NFSPermissionRepairer* repairer);
// The status of each entry that the filter keeps, in no order.
std::vector<FileInfo> ListFiles(const zdpath::ServicePaths& paths, const Drive& drive,
                                const model::drivepath::RootType& root, const std::string& path,
                                NFSPermissionRepairer* repairer, const FileFilter& filter = nullptr);
// The folder ListFiles reads, opened and read once; the same failures.
Folder OpenFolder(const zdpath::ServicePaths& paths, const Drive& drive, const model::drivepath::RootType& root,
                  const std::string& path, NFSPermissionRepairer* repairer);

// Removes the path and everything below it in the live data root; a missing
// path is no error; the data root itself is refused.
void RemoveFile(const zdpath::ServicePaths& paths, const Drive& drive, const std::string& path);

// After `cause` failed on `file`: when it is a permission failure on a shared
// drive open to NFS clients (not isolated) and the item belongs to the NFS
// user (the repairer's NFSUser), widens the permissions below it. True when
// a repair was made and the operation should be tried again; false without
// a repairer.
bool RepairNFSPermission(const Drive& drive, NFSPermissionRepairer* repairer, const std::exception& cause,
                         const zdpath::DriveFilePath& file);

}  // namespace sundrel::drives
