#pragma once

// Whether this console runs ZFS, and how full a pool's deduplication table
// is. The detector asks the OpenZFS tools (`which`, `zfs`, `zpool`, `lsmod`)
// directly, each run with a 30-s deadline (a time-out counts as a failure),
// and never fails outright: a missing tool, a failing command or output that
// does not parse gives false, an empty list or zero numbers, with a log line.
//
//   ZfsDetector detector(logger);
//   if (detector.IsZFSAvailable()) info = detector.GetSystemInfo();
//
// Backend selection at start-up (IsSupportZFS) reads "forceZFS" and the
// console's system information, and stops a console meant for ZFS without a
// usable ZFS with "validate ZFS requirements failed: ...".

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/storage/model.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

class ZfsService;

struct ZFSVersionInfo {
  std::string raw;  // the version command's whole output, trimmed
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string full_version;  // "major.minor.patch", or the first "zfs-" line
  bool compatible = false;

  bool operator==(const ZFSVersionInfo&) const = default;
};

struct ZFSSystemInfo {
  bool zfs_available = false;
  bool zpool_available = false;
  std::optional<ZFSVersionInfo> version;  // none when it could not be read
  std::vector<std::string> kernel_modules;
  std::vector<std::string> supported_features;
};

inline constexpr std::chrono::milliseconds kZfsDetectTimeout = std::chrono::seconds(30);

class ZfsDetector {
 public:
  explicit ZfsDetector(vask::logger::Logger logger, std::chrono::milliseconds timeout = kZfsDetectTimeout);

  // "which zpool", "which zfs", "zfs version", "zpool version" all succeed,
  // run in this order up to the first failure.
  bool IsZFSAvailable() const;
  // Throws "failed to get ZFS version: ..." when "zfs version" fails.
  ZFSVersionInfo GetZFSVersion() const;
  // Every 2.x release from 2.1 on; after 2.2 with a warning.
  bool IsVersionCompatible(const ZFSVersionInfo& version) const;
  // Never throws.
  ZFSSystemInfo GetSystemInfo() const;
  // Empty on any failure.
  std::vector<std::string> GetZFSKernelModules() const;
  std::vector<std::string> GetSupportedFeatures() const;

 private:
  // True when the program ran and exited 0; `out` gets its standard output.
  bool RunTool(const std::vector<std::string>& argv, std::string* out, std::string* failure) const;

  vask::logger::Logger logger_;
  std::chrono::milliseconds timeout_;
};

// The version record of a version command's output (without the verdict,
// which needs a logger: IsVersionCompatible).
ZFSVersionInfo ParseZFSVersion(std::string_view output, const vask::logger::Logger* logger = nullptr);
// The first field of every lsmod line that names "zfs" anywhere.
std::vector<std::string> ParseKernelModules(std::string_view lsmod_output);
// The second field of every "zpool get all" line holding "feature@".
std::vector<std::string> ParseSupportedFeatures(std::string_view zpool_get_output);

// The dedup record of "zpool get -Hp -o property,value
// dedup_table_size,dedup_table_quota P" output. With a metadata group the
// quota is -1 whatever it reads. Throws "failed to parse dedup table size:
// ..." or "failed to parse dedup table quota: ...".
DedupInfo ParseDedupInfo(std::string_view output, bool has_metadata_group);
// The pool's dedup table size and quota, and with a metadata group that
// group's allocation and size. "poolID is required", "pool not found",
// "failed to get dedup info: ..., output: ..." and the parse errors.
DedupInfo GetPoolDedupInfo(ZfsService& service, const vask::ctx::Context& ctx, const std::string& pool_id);

// ---------------------------------------------------------------------------
// Backend selection.

inline constexpr std::string_view kSystemInfoPath = "/proc/qvexhal/system.info";

struct BackendSelectionSettings {
  bool force_zfs = false;
  // "storage"."zfsHardwareSystemId": the system id of ZFS hardware; none
  // means only "forceZFS" selects ZFS.
  std::optional<std::int64_t> zfs_hardware_system_id;
  std::string system_info_path = std::string(kSystemInfoPath);
};

// The settings of the "storage" section: "forceZFS" and
// "zfsHardwareSystemId" (a decimal number or text; 0 or absent is none, as
// an unreadable system id reads as 0).
BackendSelectionSettings BackendSelectionSettingsFrom(const nlohmann::json& storage_section);

// The key/value lines of the system-information file: blank lines and "#"
// comments skipped, split at the first "=", keys and values trimmed, a later
// key overriding an earlier one.
std::map<std::string, std::string> ParseSystemInfo(std::string_view text);
// The "systemid" value read as hexadecimal; 0 when it does not parse.
std::int64_t ParseSystemID(const std::string& text, const vask::logger::Logger& logger);

// True when this console is meant to run ZFS: "forceZFS", or the system id
// equal to the ZFS hardware id (the file is not read when forced).
bool IsExpectedZFS(const vask::logger::Logger& logger, const BackendSelectionSettings& settings);
// Empty when ZFS is usable, else the reason.
std::string ValidateZFSRequirements(const vask::logger::Logger& logger, const ZfsDetector& detector);
// True when the ZFS backend is to run. Throws "validate ZFS requirements
// failed: <reason>" (kind unavailable) when ZFS is expected but not usable:
// such a console never falls back to LVM/Btrfs.
bool IsSupportZFS(const vask::logger::Logger& logger, const BackendSelectionSettings& settings,
                  const ZfsDetector& detector);

}  // namespace sundrel::storage
