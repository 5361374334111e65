#pragma once

// The stand-in's encrypted drive folders of a Btrfs console. A drive D
// encrypted in place keeps its ciphertext in "D/.encrypted"; unlocking it
// mounts that folder on "D/.unencrypted" and binds "D/.unencrypted/<sub>"
// onto "D/<sub>" for ".data", ".trashcan" and ".uploads" (a snapshot: its
// ".encrypted" read-only and its ".data" only). Locking removes these mounts
// and leaves the bare folders underneath with the modes the program gave
// them. Every mount is recorded in the daemon's "mounts" section, so that
// unmount requests, the mount listing and a reset treat them as the others.

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/zdcd/daemon.h"
#include "platform/zdcd/tree.h"

namespace sundrel::platform::zdcd {

// Mounts the encrypted folder `lower_rel` on `point_rel` and records it:
// through gocryptfs with Options::gocryptfs, else a bind mount with
// Options::ecryptfs_binds, else only recorded. `type` is the requested mount
// type, kept with the record.
void MountEncryptedFolder(const Tree& tree, const Options& options, nlohmann::json& mounts, const std::string& lower_rel,
                          const std::string& point_rel, const std::string& password, int type, bool read_only);

// Whether `rel` is a drive (or drive snapshot) folder encrypted in place.
bool IsEncryptedDriveFolder(const Tree& tree, const std::string& rel);
// Whether `rel` lies in a pool's snapshot folder.
bool IsSnapshotFolder(const std::string& rel);

// Unlocks an encrypted drive folder; an unlocked one stays as it is. A
// failure leaves no mount of its own behind.
void UnlockDriveFolder(const Tree& tree, const Options& options, nlohmann::json& mounts, const std::string& rel,
                       const std::string& password, int type);
// Locks it; a locked one stays as it is. A mount still in use answers a
// conflict, and what was not unmounted stays mounted.
void LockDriveFolder(const Tree& tree, const Options& options, nlohmann::json& mounts, const std::string& rel);

// Lays out a drive folder encrypted as a console did before it kept mode
// lists: ".encrypted" made with the password (the gocryptfs mode only), the
// three sub-folders in its view holding `files` (path below ".data" ->
// content), and the drive unlocked with the HYBRID mount type. A folder that
// is encrypted already answers a conflict.
void LayOutHybridDrive(const Tree& tree, const Options& options, nlohmann::json& mounts, const std::string& rel,
                       const std::string& password, const std::map<std::string, std::string>& files);

// Damages the ciphertext of one regular, non-empty file seen through a
// recorded gocryptfs mount (or a bind of one), `plain_rel`: the file's
// header no longer matches its blocks, so every read of it through the
// mount fails with EIO while its name still lists.
void DamageEncryptedFile(const Tree& tree, const nlohmann::json& mounts, const std::string& plain_rel);

}  // namespace sundrel::platform::zdcd
