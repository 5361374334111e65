#pragma once

// Moves of finished uploads into place.
//
// A move renames; across devices it tries the path's unencrypted view
// first; when that is no rename either (another device, or the drive's
// quota) the file is copied to a temporary name beside the target
// ("Unconfirmed <n>.upload"), which is then renamed onto the target, and
// only then is the source removed: no partly written file ever carries the
// target's name, and a refused or failed move loses nothing. For a quota
// error the copy runs with CAP_SYS_RESOURCE, so that bytes already stored
// may pass the drive's quota.
//
// With `replace` false an existing target is never replaced: the move
// fails with an error carrying the code "EEXIST", and the caller picks
// another name. Errors are vask::errors::Error.

#include <functional>
#include <memory>
#include <string>

namespace sundrel::filestore {

void Move(const std::string& src, const std::string& dst, bool replace = true);
// Like Move without the unencrypted view.
void MoveThumbnail(const std::string& src, const std::string& dst, bool replace = true);

// The move of a finished upload: bin file, target, replace.
using UploadMoveFn = std::function<void(const std::string& bin, const std::string& target, bool replace)>;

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
// logged by the maker, not returned) and announces it, then moves. Either
// collaborator may be null: then no folder is made, or none announced.
UploadMoveFn MoveWithCreateResourceDirFn(std::shared_ptr<ResourceDirMaker> dirs, std::shared_ptr<DirNotifier> notifier);
// Creates the target's folder with its parents (mode 0700), then moves the
// thumbnail.
UploadMoveFn MoveThumbnailWithCreateDirFn();

}  // namespace sundrel::filestore
