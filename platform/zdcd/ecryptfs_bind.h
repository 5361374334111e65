#pragma once

// Real mounts for the daemon stand-in's eCryptfs requests. The kernel here
// has no eCryptfs, so the lower (encrypted) folder itself is bind-mounted on
// the mount point: what a program writes through the mount point lands in
// the lower folder, as it would (encrypted) on a console. The calling process
// must own its mount namespace (a sandbox), so that nothing reaches the host.
//
// Both paths are opened beneath the daemon's tree and the mount is made on
// those handles, never on a path text, so a link cannot redirect it.
// Errors are vask::errors::Error of kind internal (the failed system call).

#include <string>

#include "platform/zdcd/tree.h"

namespace sundrel::platform::zdcd {

// Bind-mounts the folder `lower_rel` on the folder `point_rel`.
void BindLowerOnPoint(const Tree& tree, const std::string& lower_rel, const std::string& point_rel);

// The device, inode and birth time of a folder as text: it changes when the
// folder is removed and made anew at the same path.
std::string FolderIdentity(const Tree& tree, const std::string& rel);

// Unmounts what is mounted on `point_rel`. A mount still in use answers a
// conflict and stays, unless `detach_when_busy`, when it is detached and goes
// once its last user lets go.
void UnbindPoint(const Tree& tree, const std::string& point_rel, bool detach_when_busy = false);

}  // namespace sundrel::platform::zdcd
