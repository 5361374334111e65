#pragma once

// The file browser client: the one component through which handlers and
// managers read, create, copy, move, delete, trash, download and search items
// of drives. It works on absolute OS paths; every path must lie inside a
// drive's root folder (.data, .trashcan, a snapshot's, or a USB volume), and
// every stat, read, listing and create is resolved beneath that root, so no
// ".." and no symbolic link leads out of it. A link whose target lies outside
// is shown as a link and never followed.
//
//   filebrowser::Client fb(logger, lock_checker);
//   model::Resource r = fb.GetResource(drive_file.String());
//   ...
//   catch (const std::exception& e) { status = fb.ErrToStatusCode(&e); }
//
// Failures are thrown (vask::errors::Error); the status a handler answers
// with comes from ErrToStatusCode. The client keeps no mutable state: every
// operation may run concurrently.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/filebrowser/checker/checker.h"
#include "internal/model/file_resource.h"
#include "vask/logger/logger.h"

namespace sundrel::filebrowser {

// Listing options.
struct Opt {
  bool hide_dot_files = false;  // leave out entries whose name begins with "."
  bool no_expand = false;       // read the entry alone, without its listing
};

// The checker of the listing operations for the options.
checker::Checker GetChecker(const Opt& opt);

// Whether the drive holding a path is encrypted and locked. Failures are
// thrown; ErrToStatusCode treats them as "not locked".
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

class ContentSniffer;

class Client {
 public:
  // Without a lock checker no drive is ever taken for locked.
  explicit Client(vask::logger::Logger logger, std::shared_ptr<DriveLockChecker> locks = nullptr);
  ~Client();

  // The item with its sorted listing (a folder) or its detected type (a
  // file). Reading a small file whose type comes out as "text" reads it
  // whole, so an unreadable one fails with its permission error.
  model::Resource GetResource(const std::string& path) const;
  // The item alone; its type detected from extension and first bytes (an
  // unreadable file is "blob").
  model::Resource GetResourceNoExpand(const std::string& path) const;
  // GetResource; on a drive shared with NFS clients (not isolated), a
  // permission failure on an item of the NFS user repairs the permissions
  // below it and reads once more.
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

 private:
  model::Resource GetResourceWithError(const std::string& path, const Opt& opt) const;
  bool MkdirAllWithOwner(const std::string& path, unsigned mode, const std::string& owner) const;

  vask::logger::Logger logger_;
  std::shared_ptr<DriveLockChecker> locks_;
  std::unique_ptr<ContentSniffer> sniffer_;
};

}  // namespace sundrel::filebrowser
