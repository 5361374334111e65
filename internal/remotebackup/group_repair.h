#pragma once

// Gives every directory of a destination tree the expected group. Users
// make symbolic links inside drives, so the walk works only through folder
// handles: every directory is opened without following a link (relative to
// its parent's handle) and regrouped through that handle, never by a path;
// a directory swapped for a link mid-walk is then refused, not followed.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "vask/ctx/context.h"

namespace sundrel::remotebackup {

// The directories changed; throws the combined error of every failure
// after the whole walk (files are never changed). A missing root gives 0.
// Stops early only when the context ends.
std::size_t RepairGidOrphanedDirs(const vask::ctx::Context& ctx, const std::string& root, gid_t gid);
// The same for the folder `rel` beneath a drive's root, opened so that no
// link on the way is followed.
std::size_t RepairGidOrphanedDirsBeneath(const vask::ctx::Context& ctx, const std::string& drive_root,
                                         std::string_view rel, gid_t gid);

}  // namespace sundrel::remotebackup
