#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/workarounds/errors.h"

namespace sundrel::workarounds {

// Most errors kept in the result of one walk; the rest are only counted.
inline constexpr int kMaxKeptErrors = 100;
// Most directory entries read at a time.
inline constexpr int kReadDirBatch = 4096;
// Changed entries after which the file system is synced.
inline constexpr int kSyncEvery = 10000;

// Walks the tree below the absolute path `root` for at most `timeout` and
// widens the permissions of every entry owned by the NFS user, whose id
// (the drive-config setting nfsUserId) is `nfs_uid` (0770 for
// directories, 0660 for the rest, keeping the other permission bits). The
// walk goes through directory handles and never follows a symbolic link, so
// a link swapped in mid-walk cannot redirect it. It records failures and goes
// on; the kept errors, a count of the omitted ones and a time-out line come
// back joined in one error, one per line. Returns normally when every entry
// was handled in time. No element of `root` may be a symbolic link: the path
// is opened one element at a time from "/" with none followed. A drive's
// folder is walked with CheckNFSPermissionAndChmodAllAt from a handle opened
// beneath the drive root.
void CheckNFSPermissionAndChmodAll(const std::string& root, std::chrono::nanoseconds timeout, std::uint32_t nfs_uid);

// The same walk from `start_fd`, a handle of its start entry (O_PATH is
// enough) that the caller opened, so that the start is found the way the
// caller finds it (for a drive: beneath the drive root) and a link swapped
// in under its name afterwards cannot redirect the walk. `path` names the
// start in messages. A handle of a symbolic link is refused as a root that
// is one; the handle stays the caller's.
void CheckNFSPermissionAndChmodAllAt(int start_fd, const std::string& path, std::chrono::nanoseconds timeout,
                                     std::uint32_t nfs_uid);

// One folder's own permissions: when the NFS user (id `nfs_uid`) owns the
// folder of `dir_fd` (a handle opened for reading) and it lacks any of 0770, those bits
// are added, the others kept. The failed step ("stat" or "chmod") with its
// errno, or none.
struct FolderWidenFailure {
  const char* step;
  int error;
};
std::optional<FolderWidenFailure> WidenNFSUserFolder(int dir_fd, std::uint32_t nfs_uid);

// Commits the whole file system that holds `path` (syncfs on the path opened
// read-only).
void Syncfs(const std::string& path);

// The text form of a duration as the time-out line prints it: "30m0s",
// "1.5s", "250ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

namespace testing {
// Called after each entry was handled and before a directory is opened for
// reading (tests swap entries there). Pass an empty function to remove it.
void SetAfterEntryHook(std::function<void(const std::string& path)> hook);
}  // namespace testing

}  // namespace sundrel::workarounds
