#pragma once

// The file browser client: the one component through which handlers and
// managers read, create, copy, move, delete, trash, download and search items
// of drives. It works on absolute OS paths; every path must lie inside a
// drive's root folder (.data, .trashcan, a snapshot's, or a USB volume), but
// for the one download of an unused personal drive's folder, and
// every stat, read, listing and create is resolved beneath that root, so no
// ".." and no symbolic link leads out of it. A link whose target lies outside
// is shown as a link and never followed.
//
//   filebrowser::Client fb(service_paths, logger, lock_checker);
//   model::Resource r = fb.GetResource(drive_file.String());
//   ...
//   catch (const std::exception& e) { status = fb.ErrToStatusCode(&e); }
//
// Failures are thrown (vask::errors::Error); the status a handler answers
// with comes from ErrToStatusCode. The client keeps no mutable state: every
// operation may run concurrently.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <map>
#include <optional>
#include <vector>

#include "internal/archive/task.h"
#include "internal/filebrowser/checker/checker.h"
#include "internal/model/file_resource.h"
#include "vask/ctx/context.h"
#include "vask/files/fd.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::drives {
class NFSPermissionRepairer;
}  // namespace sundrel::drives
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::filebrowser {

// The shared item a read is walked from instead of its drive's root, as the
// shared item of a link is: the requested path must lie at or below it (else
// 403), and every read, a listing's, a search's, a file's or an archive's,
// resolves beneath the handle, never through the item's path again. A link
// whose target leaves the item is refused (a file), shown as the link it is
// (a listing) or left out (an archive, a search); one that stays inside is
// followed as in any read. A shared file holds only itself.
struct WalkRoot {
  std::shared_ptr<const vask::files::UniqueFd> fd;  // the item, opened with O_PATH beneath its drive's root
  std::string path;                                 // the OS path it was opened at
  bool is_dir = true;                               // false: a file, nothing lies below it
};

// Listing options.
struct Opt {
  bool hide_dot_files = false;  // leave out entries whose name begins with "."
  bool no_expand = false;       // read the entry alone, without its listing
  std::optional<WalkRoot> walk_root;  // none: the read starts at the drive's root
};

// The checker of the listing operations for the options.
checker::Checker GetChecker(const Opt& opt);

// Whether the drive holding a path is encrypted and locked. Failures are
// thrown; every caller treats them as "not usable", never as "unlocked"
// (ErrToStatusCode answers 423).
class DriveLockChecker {
 public:
  virtual ~DriveLockChecker() = default;
  virtual bool CheckIfResourceDriveLocked(const std::string& path) = 0;
};

// The HTTP status of an operation's failure (null: 200). Only a present
// checker can make it 423 (locked drive).
int ErrToStatusCode(const std::exception* err, DriveLockChecker* locks = nullptr);

// The text cut to at most max_bytes by removing whole UTF-8 characters from
// its end (an invalid byte counts as one character).
std::string TruncateUTF8String(std::size_t max_bytes, std::string_view text);

// Whether an element of the path is longer than any file system here holds
// a name (NAME_MAX bytes): such a path names nothing that can exist.
bool HasNameTooLong(std::string_view path);

class ContentSniffer;

// Options of a copy or move.
struct UpdateOpt {
  std::string action;     // "copy", or "rename" for a move
  bool override = false;  // the destination may exist
  bool rename = false;    // take the first free versioned destination name
  bool cow = false;       // a copy tries a copy-on-write clone first
};

// The result of a copy or move: the destination tried (also on failure),
// the HTTP status, and the failure (null on success).
struct UpdateResult {
  std::string destination;
  int status = 200;
  std::exception_ptr error;
};

// Options of a folder download (an archive).
struct ArchiveOpt {
  model::Uuid id;      // stored archives; nil lets the store pick one
  std::string name;    // base name; empty: from the selection
  std::string algo;    // see NewArchiver
  bool streaming = false;
  archive::OnProgressCallback on_progress;
  archive::OnCompleteCallback on_complete;
  std::vector<std::string> files;                        // relative to the folder; empty: all of it
  std::map<std::string, std::string> custom_file_paths;  // entry in files -> entry name
  bool flatten = false;
  std::string creator;  // who a stored archive belongs to
  std::optional<WalkRoot> walk_root;  // none: the walk starts at the drive's root
};

// The stored archives, written in the background (the download-archive
// manager). Errors carry the codes of internal/archive/errors.h.
class ArchiveStore {
 public:
  virtual ~ArchiveStore() = default;
  virtual archive::ArchivePath CreateArchive(archive::CreateArchiveParam param) = 0;
};

// The selection of a folder download: the common folder, the selected
// paths, and the entry names keyed by the path relative to the common folder.
struct ArchiveSelection {
  std::string common_dir;
  std::vector<std::string> paths;
  std::map<std::string, std::string> names;
};
// Throws (kind forbidden, code kInvalidPathInput "invalid path") when an
// entry leaves the folder.
ArchiveSelection ParseFiles(const std::string& dir, const ArchiveOpt& opt);
// Keeps the entry names of one archive unique without regard to case; `seen`
// holds the lower-cased names given so far.
std::string FixDuplicatedNames(std::map<std::string, bool>& seen, const std::string& name);

class Client {
 public:
  // `paths` (the pools' service folders) outlive the client. Without a lock
  // checker no drive is ever taken for locked.
  explicit Client(const zdpath::ServicePaths& paths, vask::logger::Logger logger,
                  std::shared_ptr<DriveLockChecker> locks = nullptr);
  // With the store of folder downloads that are not streamed (absent: 500),
  // and the repair of items NFS clients made unreadable (absent: none).
  Client(const zdpath::ServicePaths& paths, vask::logger::Logger logger, std::shared_ptr<DriveLockChecker> locks,
         std::shared_ptr<ArchiveStore> archives, std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer = nullptr);
  ~Client();

  // The item with its sorted listing (a folder) or its detected type (a
  // file). Reading a small file whose type comes out as "text" reads it
  // whole, so an unreadable one fails with its permission error.
  model::Resource GetResource(const std::string& path) const;
  // The item alone; its type detected from extension and first bytes (an
  // unreadable file is "blob").
  model::Resource GetResourceNoExpand(const std::string& path) const;
  // The same, read from the walk root (which the path must lie at or below).
  model::Resource GetResource(const std::string& path, const WalkRoot& root) const;
  model::Resource GetResourceNoExpand(const std::string& path, const WalkRoot& root) const;

  // Opens the item at the path (inside a drive) as a walk root: beneath its
  // drive's root, no link followed on the way or at its end (ELOOP), so an
  // item that is or became a link, or lies below one, is never read.
  WalkRoot OpenWalkRoot(const std::string& path) const;
  // Whether the item at the path, as its drive reaches it (links inside the
  // drive followed), is the item reached beneath the walk root; a path
  // outside the walk root, or one that cannot be reached there, is thrown.
  bool SameItemBelow(const WalkRoot& root, const std::string& path) const;
  // GetResource; on a drive shared with NFS clients (not isolated), a
  // permission failure on an item of the NFS user (the repairer's) repairs
  // the permissions below it and reads once more. Without a repairer the
  // read's failure comes back.
  model::Resource GetResourceAndHandleNFSPermissionError(const std::string& path, bool nfs_isolated) const;

  // Creates the folder and every missing parent (mode 0770, umask applied),
  // each created level owned by the user (no owner: left as created).
  // Existing folders are left alone. True when a level was created.
  bool MkdirAll(const std::string& owner, const std::string& path) const;
  // The same at the first free versioned name of the path; gives the path
  // created.
  std::string MkdirAllWithRename(const std::string& owner, const std::string& path) const;

  // The first name of "<stem> (<n>)<ext>" (n = 1, 2, ...) that names nothing,
  // not even a dangling link; the path itself when it is free. The folder
  // must lie inside a drive.
  std::string AddVersionSuffix(const std::string& path, bool is_dir) const;

  int ErrToStatusCode(const std::exception* err) const;

  // Copies (owned by `owner`) or moves the item. A source whose link leaves
  // its drive is refused (403); a destination link is replaced, never
  // written through; a copy onto the item itself never touches it.
  UpdateResult CopyOrMoveResource(const vask::ctx::Context& ctx, const std::string& owner, const std::string& src,
                                  const std::string& dst, const UpdateOpt& opt) const;
  // Removes the item and everything below it; a drive root is refused (403).
  int DeleteResource(const std::string& path) const;
  // Moves the item into or out of a trash folder; without `override` to the
  // first free versioned name. Gives the final path ("" on failure) and status.
  std::pair<std::string, int> MoveResourceToOrFromTrashcan(const std::string& src, const std::string& dst,
                                                           bool override) const;

  // Answers the download of a file (ranges, date preconditions), or of a
  // folder as a streamed or stored archive, read from the drive's root or
  // from the option's walk root. 200/202 when it answered; otherwise the
  // status for the caller to answer with.
  int DownloadResource(vask::http::server::Request& req, vask::http::server::ResponseWriter& w,
                       const std::string& path, const ArchiveOpt& opt) const;
  // The same for the folder of a personal drive no longer in use, which lies
  // in no drive root (see LocateUnusedDriveFolder; any other path answers
  // 403), always as an archive. A removed drive's folder lies in the system
  // trash: no link in it is followed at all. A deactivated drive's folder
  // holds its data root, read as every data root is, and its trash, read as
  // every trash is. Every read works from a handle on the folder, opened
  // beneath the service path without following links.
  int DownloadUnusedDriveFolder(vask::http::server::Request& req, vask::http::server::ResponseWriter& w,
                                const std::string& path, const ArchiveOpt& opt) const;

  // The rename a move tries first (renameat(2) on the handles of both
  // folders). Tests put in one that fails as a full quota or another device
  // does, so that the fallbacks run for real; set before any use.
  using RenameStep = std::function<int(int from_dir, const char* from, int to_dir, const char* to)>;
  void SetFirstRenameForTesting(RenameStep step) { first_rename_ = std::move(step); }

 private:
  model::Resource GetResourceWithError(const std::string& path, const Opt& opt) const;
  bool MkdirAllWithOwner(const std::string& path, unsigned mode, const std::string& owner) const;
  void MoveWithFallback(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst) const;
  int DownloadDir(vask::http::server::Request& req, vask::http::server::ResponseWriter& w, const std::string& path,
                  const ArchiveOpt& opt) const;
  // Opens the file system a folder archive reads from, and names the OS
  // folder its "/" stands for.
  using ArchiveRootFn = std::function<std::shared_ptr<archive::FileSystem>(std::string& root)>;
  int ArchiveDir(vask::http::server::Request& req, vask::http::server::ResponseWriter& w, const std::string& path,
                 const ArchiveOpt& opt, const ArchiveRootFn& open_root) const;

  const zdpath::ServicePaths& paths_;
  vask::logger::Logger logger_;
  std::shared_ptr<DriveLockChecker> locks_;
  std::unique_ptr<ContentSniffer> sniffer_;
  std::shared_ptr<ArchiveStore> archives_;
  std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer_;
  RenameStep first_rename_;
};

}  // namespace sundrel::filebrowser
