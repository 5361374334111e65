#pragma once

// Moves of finished uploads into place.
//
// A move renames; across devices it tries the path's unencrypted view
// first; when that is no rename either (another device, or the drive's
// quota) the file is copied to a temporary name beside the target, which is
// then renamed onto the target, and only then is the source removed: no
// partly written file ever carries the target's name, and a refused or
// failed move loses nothing. For a quota error the copy runs with
// CAP_SYS_RESOURCE, so that bytes already stored may pass the drive's
// quota.
//
// The temporary name of an upload's copy is its own, "Unconfirmed <upload
// id>.upload", so that what a crash left behind is found again: by the
// next finish of the same upload, which replaces it, and by the
// house-keeping (RemoveUnconfirmedCopies). A leftover counts as ours only
// when it is a regular file (no link), not the source itself, no longer
// than the source and holding exactly the source's first bytes; anything
// else under that name is left alone and the copy takes a random
// "Unconfirmed <n>.upload" instead. The copy never writes through a link
// and never replaces an entry that was there before it looked.
//
// With `replace` false an existing target is never replaced: the move
// fails with an error carrying the code "EEXIST", and the caller picks
// another name. Errors are vask::errors::Error.
//
// The unencrypted view of a path is found with the pools' service folders
// handed in (`paths`); they outlive every call and every move function
// made over them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::filestore {

// `upload_id` names the temporary of a copy; empty: a random name. The
// target's folder is taken as it stands.
void Move(const zdpath::ServicePaths& paths, const std::string& src, const std::string& dst, bool replace = true,
          const std::string& upload_id = {});
// Move of a target below the folder `root` (a drive's root folder): the
// target's folder is opened beneath the root, symbolic links inside it
// followed but none out of it, and the rename, and the copy across devices,
// work relative to that handle, so a link swapped in meanwhile redirects
// nothing. A target not below the root, or whose folder leads out of it, is
// refused with kind forbidden and code codes::kPathEscapesRoot. The
// unencrypted view of the target stays below the view of the root.
void MoveBeneath(const zdpath::ServicePaths& paths, const std::string& root, const std::string& src,
                 const std::string& dst, bool replace = true, const std::string& upload_id = {});
// Refuses (kind forbidden, codes::kPathEscapesRoot) a folder `rel` below
// `root` whose deepest existing level resolves outside the root; missing
// levels below it are fine: their names, from the top, are returned.
std::vector<std::string> CheckFolderBeneath(const std::string& root, std::string_view rel);
// What stops an upload into the folder `rel` below `root` before a byte is
// sent: its folder (as far as it exists) leads out of the drive, a link on
// the way loops, or a file stands where a folder of the path should be.
// The levels that do not exist yet are fine: the finish makes them. Other
// failures to look are thrown.
enum class UploadFolderRefusal { kNone, kLeavesDrive, kLinkLoop, kNotAFolder };
UploadFolderRefusal CheckUploadFolder(const std::string& root, std::string_view rel);
// Like Move without the unencrypted view.
void MoveThumbnail(const std::string& src, const std::string& dst, bool replace = true,
                   const std::string& upload_id = {});

// The move of a finished upload: the root folder the target stays beneath
// (empty for a target outside the drives, a thumbnail), bin file, target,
// replace, upload id.
using UploadMoveFn = std::function<void(const std::string& root, const std::string& bin, const std::string& target,
                                        bool replace, const std::string& upload_id)>;

// Where the copy of upload `upload_id` toward `target` is written before it
// takes the target's name. Throws (kind invalid) for an id that is empty or
// holds a "/".
std::string UnconfirmedPath(const std::string& target, const std::string& upload_id);

// Removes `path` when it is what an interrupted copy of `src` left (see the
// top); whether it did. Anything else, a missing path included, stays.
// Throws only when reading the two files fails.
bool RemoveUnconfirmedCopy(const std::string& src, const std::string& path);

// Removes what an interrupted copy of upload `upload_id` from `src` toward
// `target` left, beside the target and beside its unencrypted view; the
// paths it removed.
std::vector<std::string> RemoveUnconfirmedCopies(const zdpath::ServicePaths& paths, const std::string& src,
                                                 const std::string& target, const std::string& upload_id);
// The same for a target below `root`, each folder opened beneath its root.
std::vector<std::string> RemoveUnconfirmedCopies(const zdpath::ServicePaths& paths, const std::string& src,
                                                 const std::string& root, const std::string& target,
                                                 const std::string& upload_id);

// What the resource move needs of the file browser: the folder with every
// missing parent, each created level owned by the user (mode 0770); whether
// it created anything. Throws on failure.
class ResourceDirMaker {
 public:
  virtual ~ResourceDirMaker() = default;
  virtual bool MkdirAll(const std::string& path, const std::string& owner) = 0;
};

// Tells clients of a folder that appeared.
class DirNotifier {
 public:
  virtual ~DirNotifier() = default;
  virtual void NotifyCreated(const std::string& path) = 0;
};

// Creates a missing target folder as the bin file's owner (a failure is
// logged by the maker, not returned) and announces it, then moves beneath
// the root (MoveBeneath). The announcement runs beside the move; the last
// copy of the function to go waits for those still running. Either
// collaborator may be null: then no folder is made, or none announced.
UploadMoveFn MoveWithCreateResourceDirFn(const zdpath::ServicePaths& paths, std::shared_ptr<ResourceDirMaker> dirs,
                                         std::shared_ptr<DirNotifier> notifier);
// Creates the target's folder with its parents (mode 0700), then moves the
// thumbnail.
UploadMoveFn MoveThumbnailWithCreateDirFn();

}  // namespace sundrel::filestore
