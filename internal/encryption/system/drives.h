#pragma once

// Small helpers both engines share: sizing a copy, copying a folder's owner,
// and listing every drive folder of a pool.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::encryption::system {

class TimeModel;
class ProgressTracker;

struct ScanResult {
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> sizes;
  std::exception_ptr error;  // the walk stopped here; the totals are what it had gathered
};

// Walks root depth first in name order through folder handles, never
// following a symbolic link: folders whose relative path `skip` accepts are
// not entered; every other entry adds its size to the total and to
// sizes[key(relative path)].
ScanResult ScanDir(const std::string& root, const std::function<bool(std::string_view)>& skip,
                   const std::function<std::string(std::string_view)>& key);

// The first two elements of a relative path (".data/Photos" of
// ".data/Photos/2024/a.jpg"); empty for fewer than two.
std::string ParseEntry(std::string_view rel);

// Entry names of a folder, sorted ("opendir <dir>: <reason>", kind internal).
std::vector<std::string> ReadDirNames(const std::string& dir);

// Copies each first-level entry of src_dir into dst_dir with its own run of
// `copy_command` (an argument vector, then source and destination), feeding
// each entry's scanned size (key "<sub>/<name>") and time to the speed
// model and the tracker. A failing copy throws its CopyError; a folder that
// cannot be listed "read dir <src_dir>: ...".
void CopyEntries(const std::vector<std::string>& copy_command, const std::string& src_dir, const std::string& dst_dir,
                 const std::string& sub, const ScanResult& scan, const std::shared_ptr<TimeModel>& model,
                 ProgressTracker& tracker);

// Gives dst the owner user of src (links followed, group unchanged).
void CopyOwner(const std::string& src, const std::string& dst);

// The names in the folder `path` opened beneath `dir_fd`, sorted.
std::vector<std::string> SortedNames(int dir_fd, const std::string& path);

// The entries of a folder inside a service folder of `paths`, sorted by
// name; in the share folder (the drive-config setting "shareDir"; empty:
// none) and in a service folder itself "homes" and dot entries are left out.
// The functions below take the same service paths and share folder.
std::vector<std::string> GetDrivePaths(const zdpath::ServicePaths& paths, const std::string& dir,
                                       const std::string& share_dir);
// The removed personal drives kept in the pool's user trash folder.
std::vector<std::string> GetRemovedPersonalDrives(const zdpath::ServicePaths& paths, const std::string& pool_id,
                                                  const std::string& share_dir);
// Personal drives, shared drives, removed personal drives of one pool.
std::vector<std::string> GetStoragePoolDrivePaths(const zdpath::ServicePaths& paths, const std::string& pool_id,
                                                  const std::string& share_dir);
// The same for every pool, pool after pool.
std::vector<std::string> GetAllStoragePoolDrivePaths(const zdpath::ServicePaths& paths, const std::string& share_dir);
// The storage pool id of every service path.
std::vector<std::string> AllServiceStoragePoolIDs(const zdpath::ServicePaths& paths);

}  // namespace sundrel::encryption::system
