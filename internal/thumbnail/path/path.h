#pragma once

// The per-pool caches of derived media: thumbnails in
// <service folder>/.thumbnails and streams in <service folder>/.streaming,
// each holding the path of its source below the service folder. Cache paths
// come only from these functions, and the house keeping of both caches
// works through the helpers below, which never follow a symbolic link and
// never leave the cache folder.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::thumbnail::path {

inline constexpr std::string_view kThumbnailsDir = ".thumbnails";
inline constexpr std::string_view kStreamingDir = ".streaming";

// The service folders are those of `paths`.

// The folder (or file) in the pool's thumbnail cache that mirrors `full`;
// "invalid path" for a relative path, one with ".." or one in no service
// folder.
std::string FullPathToThumbDrivePath(const zdpath::ServicePaths& paths, const std::string& full);

// The same below `cache` (a cache folder name of the service folder);
// throws the service path's parse error.
std::string FullPathToCachePath(const zdpath::ServicePaths& paths, const std::string& full, std::string_view cache);

// True when `path` lies strictly inside the `cache` folder of a service
// folder (cleaned, no ".." left).
bool InCache(const zdpath::ServicePaths& paths, const std::string& path, std::string_view cache);

// House keeping: the items a keeper finds on each pool, by state (0 kept,
// 1 to be removed, 2 removable when space is short, oldest first).
struct Item {
  std::string name;  // the cache entry's path
  std::int64_t size = 0;
};
using ItemMap = std::map<int, std::vector<Item>>;
inline constexpr int kKept = 0;
inline constexpr int kRemove = 1;
inline constexpr int kOptional = 2;

// Walks the cache folder `root` without following links and calls `visit`
// for each entry `depth` folders below it (0: the entries of root itself;
// -1: every regular file at any depth), with its path and status.
void WalkCache(const std::string& root, int depth,
               const std::function<void(const std::string& path, const struct stat& st)>& visit);

// The size of everything below a folder (links not followed), 0 when missing.
std::int64_t TreeSize(const std::string& dir);

// Removes the item (a file, or a folder with what it holds) when it lies
// inside a `cache` folder; a missing item is no failure.
void RemoveCacheItem(const zdpath::ServicePaths& paths, const Item& item, std::string_view cache);

// After a drive's deletion: removes the drive's folder of the `cache` when
// the drive folder is gone (a deletion that failed keeps both). True when
// something was removed.
bool RemoveDriveCache(const zdpath::ServicePaths& paths, const std::string& drive_folder, std::string_view cache);

// Sorts a list oldest first by the modification times given.
void SortOldestFirst(std::vector<Item>& items, const std::map<std::string, std::int64_t>& mtimes);

}  // namespace sundrel::thumbnail::path

#include "internal/zdpath/drive_path.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::thumbnail::path {

// A drive file opened for the media tools: beneath its root, with no
// symbolic link on the way or at its end.
struct Source {
  vask::files::UniqueFd fd;
  struct stat st {};
  // The path through which a child process opens this very file (the
  // service's descriptor of it), whatever happens to its name meanwhile.
  std::string ToolPath() const;
};
// Throws the open error: ELOOP for a link, ENOENT for a missing file.
Source OpenSource(const zdpath::DriveFilePath& file);

// "blocked by system operation: <the lock's reason>", for work of a drive
// whose group context ended.
vask::errors::Error Blocked(const vask::ctx::Context& ctx);

// True when both times are equal to the nanosecond.
bool SameTime(const struct timespec& a, const struct timespec& b);
// Sets the modification time of `path` (links not followed).
void SetModifyTime(const std::string& path, const struct timespec& mtime);

}  // namespace sundrel::thumbnail::path
