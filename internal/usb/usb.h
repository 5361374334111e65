#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::usb {

// The firmware's external storage tool, found on PATH and run directly.
inline constexpr std::string_view kExtStorageTool = "zextstorage";
// The most output of the tool that is read; more is an error.
inline constexpr std::size_t kMaxToolOutput = 16u << 20;
// How long a run of the tool may take when no other time is configured.
inline constexpr std::chrono::milliseconds kDefaultToolTimeout = std::chrono::minutes(1);

struct ExtStorageDiskInfo {
  std::string path;    // "path"
  std::string model;   // "model"
  std::string vendor;  // "vendor"
  std::int64_t size = 0;  // "size", bytes
  std::string serial;  // "serial"
};

// One partition or file system of an attached disk.
struct ExtStorageChild {
  std::string path;           // "path"
  std::uint64_t size = 0;     // "size", bytes
  std::string part_uuid;      // "partuuid"
  std::string uuid;           // "uuid", the file system's volume UUID
  std::string fs_type;        // "fstype"
  std::string mount_point;    // "mountpoint"
  std::string fs_size;        // "fssize", the number as printed
  std::string fs_used;        // "fsused", likewise
  std::string label;          // "label"
  std::string rw_status;      // "rw_status"

  // An EFI system partition ("vfat" labelled exactly "EFI"), which is not
  // offered as a USB drive.
  bool IsEFI() const { return fs_type == "vfat" && label == "EFI"; }
};

struct ExtStorage {
  ExtStorageDiskInfo disk_info;           // "disk_info"
  std::vector<ExtStorageChild> children;  // "children"
};

// Runs "zextstorage list" and decodes its standard output. Failures:
// "list usb failed: <run error>: <output>" (kind timeout when the tool did
// not end within the timeout, otherwise unavailable) and
// "unmarshal usb list result failed: <error>".
std::vector<ExtStorage> ListExtStorage(std::chrono::milliseconds timeout = kDefaultToolTimeout);

// Decodes the tool's JSON list (kind invalid on malformed input).
std::vector<ExtStorage> ParseExtStorageList(std::string_view text);

}  // namespace sundrel::usb
