#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The USB disks attached to the stand-in console: the state folder's
// extstorage.json, a JSON array of {"disk_info": {...}, "children": [...]},
// the very document the external storage tool's "list" prints. Whoever
// changes it holds ExtStorageLock (one eject unmounts in parallel).
namespace sundrel::platform::control {

inline constexpr const char* kExtStorageLock = "extstorage.lock";

// The document (an empty array when the file is missing or empty).
nlohmann::json ReadExtStorage(const std::string& state_dir);
// Writes the document under a temporary name, then renames it.
void WriteExtStorage(const std::string& state_dir, const nlohmann::json& doc);
// Mounts a partition in the model: its mount point becomes
// "/usbvolume/<uuid>" ("" without a uuid); the mount point, or "".
std::string MountExtPartition(nlohmann::json& child);

}  // namespace sundrel::platform::control
