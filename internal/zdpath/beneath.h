#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/zdpath/drive_path.h"
#include "vask/files/fd.h"

namespace sundrel::zdpath {

// A path that leaves its root (a ".." above the root, an absolute symbolic
// link, or a link whose target climbs out) is an error of kind forbidden with
// code codes::kPathEscapesRoot; a malformed path or name (NUL bytes, "/" or
// ".." in a single name) one of kind invalid with codes::kInvalidPathInput.

// A file descriptor owned by its holder.
using UniqueFd = vask::files::UniqueFd;

// Refuses a name from outside input that is not one path element (empty,
// ".", "..", containing "/" or NUL).
void ValidateFileName(std::string_view name);

// Refuses a path below a root that holds a NUL byte or whose ".." elements
// climb above the root. A leading "/" means the root itself.
void ValidateRelPath(std::string_view rel);

// Opens `rel` below the folder `root` so that nothing of it, symbolic links
// included, resolves outside `root`. Links inside the root are followed
// (unless flags hold O_NOFOLLOW for the last element). Failures of the
// system call are thrown as path errors; escapes with codes::kPathEscapesRoot.
UniqueFd OpenBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode = 0);

// Opens `rel` below `root` when no element of it is a symbolic link: a link
// on the way fails with ELOOP and is never followed, not even to a place
// inside `root`. A last element that is a link fails too, unless flags hold
// O_PATH | O_NOFOLLOW, which open the link itself.
UniqueFd OpenBeneathNoLinks(const std::string& root, std::string_view rel, int flags, mode_t mode = 0);

// Removes the entry `name` of the open folder `parent` and, when it is a
// folder, everything below it, walking through folder handles: a link is
// removed itself and never followed. False when there was nothing to
// remove; `os_path` names the entry in errors.
bool RemoveTreeAt(int parent, const std::string& name, const std::string& os_path);

// root joined with the cleaned rel, after proving that its existing part
// resolves inside root (the last element may not exist yet).
std::string ResolveBeneath(const std::string& root, std::string_view rel);

// The same for a file of a drive, bounded by its root folder (.data,
// .trashcan, or the USB volume).
UniqueFd OpenInDrive(const DriveFilePath& file, int flags, mode_t mode = 0);
std::string ResolveInDrive(const DriveFilePath& file);

namespace testing {
// Forces the per-element walk instead of openat2 (for tests of both paths).
void ForceWalkFallback(bool on);
}  // namespace testing

}  // namespace sundrel::zdpath
