#pragma once

// The stand-in's datasets of a ZFS console (Options::zfs_datasets). A plain
// dataset is a folder (a subvolume in btrfs mode) with stored properties;
// an encrypted one keeps its content in a gocryptfs folder in the pool's
// ".zdcd_datasets" area, mounted at the dataset's path while it is unlocked.
// Locking unmounts it and leaves the mount point empty and owned by 0:0.
// "readonly" is a read-only flag on the dataset's mount (for a plain
// dataset a bind mount of the folder on itself), so writes fail with EROFS.
//
// Every mount change works on handles opened beneath the daemon's tree,
// never on a path text. Errors are vask::errors::Error (kConflict for a
// mount in use, kForbidden for a wrong password, kInternal for the rest).

#include <string>

#include "platform/zdcd/tree.h"

namespace sundrel::platform::zdcd {

// The folder, in a pool's service folder, that holds the encrypted
// datasets' lower folders.
inline constexpr const char* kDatasetAreaDir = ".zdcd_datasets";
// The owner of a dataset's root when its named owner is unknown here.
inline constexpr unsigned kUnknownDatasetOwner = 65534;

// Mounts the encrypted folder `lower_rel` on the dataset folder
// `point_rel`, writable, initialising an empty lower folder with the
// password (SetDatasetReadOnly makes it read-only).
void MountDataset(const Tree& tree, const std::string& lower_rel, const std::string& point_rel,
                  const std::string& password);
// Unmounts the dataset and gives the bare mount point to 0:0.
void UnmountDataset(const Tree& tree, const std::string& point_rel);
// Whether something is mounted on the folder.
bool IsMountPoint(const Tree& tree, const std::string& rel);
// Sets the read-only flag of the mount on `rel`. Without a mount there, on
// makes a bind mount of the folder on itself and off removes it again.
void SetDatasetReadOnly(const Tree& tree, const std::string& rel, bool read_only);
// Moves the mount on `from_rel` (with those below it) to `to_rel`, which
// is made; the emptied folder `from_rel` is removed.
void MoveDatasetMount(const Tree& tree, const std::string& from_rel, const std::string& to_rel);
// Detaches every mount on or below `rel`, innermost first; the tree's
// root itself stays.
void DetachMountsBelow(const Tree& tree, const std::string& rel);

}  // namespace sundrel::platform::zdcd
