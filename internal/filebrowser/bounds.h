#pragma once

#include <string>
#include <string_view>

#include "vask/files/fd.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::filebrowser {

// An absolute OS path split at the root folder of its drive.
struct Bounded {
  std::string path;  // absolute and cleaned
  std::string root;  // the drive's root folder (.data, .trashcan, snapshot, USB volume)
  std::string rel;   // below root: "" for the root itself, else beginning with "/"
  bool trash = false;  // root is a drive's trash folder
  bool file_root = false;  // root is a held file (a shared file): only "" lies below it
};

// Refuses (kind forbidden, code kPathEscapesRoot) a path that lies in no
// drive root, or whose ".." elements, as written, climb out of the root that
// its cleaned form lies in ("<a>/.data/../../<b>/.data/x" is not b's file).
// The drive roots are those of `paths`.
Bounded Locate(const zdpath::ServicePaths& paths, const std::string& path);

// The item, and the folder holding it, opened beneath its root (O_CLOEXEC
// added). Links inside a data root are followed while they stay in it; in a
// trash folder no link on the way is followed at all (ELOOP), so what lies in
// the trash is only ever reached as the entry it is. The root itself is no
// item's parent (EBUSY): it is never removed, moved or replaced.
vask::files::UniqueFd OpenItem(const Bounded& b, int flags);
vask::files::UniqueFd OpenParent(const Bounded& b, int flags);

// The folder of a personal drive no longer in use, which lies in no drive
// root: a removed drive's folder in its pool's system trash
// (<service path>/.trashcan/homes/<name>) or a deactivated drive's whole
// folder (<service path>/homes/<user>). Any other path, or one not written
// in its cleaned form, is refused (kind forbidden, code kPathEscapesRoot).
// The service paths are those of `paths`.
struct UnusedDriveFolder {
  std::string service;  // the pool's service path
  std::string rel;      // the folder below it
  bool removed = false;  // in the system trash
};
UnusedDriveFolder LocateUnusedDriveFolder(const zdpath::ServicePaths& paths, const std::string& path);

struct WalkRoot;
// The walk root's handle as a folder path ("/proc/self/fd/<n>").
std::string HandlePath(const WalkRoot& root);
// The part of the cleaned path below the walk root: "" for the root itself,
// else from its "/". Refuses (kind forbidden, code kPathEscapesRoot) a path
// that does not lie at or below it.
std::string BelowWalkRoot(const WalkRoot& root, const std::string& path);
// The located path as it lies below the walk root: root becomes the handle's
// folder path, rel the part below it. Refuses a path outside the walk root
// (kPathEscapesRoot) and anything below a shared file (ENOTDIR).
Bounded BelowWalkRoot(const WalkRoot& root, const Bounded& b);

// Opens `rel` (from BelowWalkRoot or Locate) beneath b's root as OpenBeneath
// does; below a held file only the file itself, reopened through its handle.
vask::files::UniqueFd OpenFromRoot(const Bounded& b, std::string_view rel, int flags);

}  // namespace sundrel::filebrowser
