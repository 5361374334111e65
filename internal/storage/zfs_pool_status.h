#pragma once

// The pool tool's status document ("zstgcore pool status"): every imported
// pool as a tree of vdevs, and the tool's cache-partition document. This is
// the one definition of both for the whole backend, with the small tables
// that turn the tool's words into the storage model's.
//
//   auto pools = ParseZstgcorePoolStatus(stdout_text);   // throws on anything else
//   const ZstgcorePool& p = pools.at("pool-a");
//   const ZstgcoreVdev* root = p.RootVdev("pool-a");      // null when missing
//
// Decoding is strict about numbers (a negative or fractional value in an
// unsigned field fails the whole parse) and lenient about keys (unknown keys
// are ignored, missing ones leave the zero value). State words of pools and
// vdevs are compared upper-cased; every other word exactly as written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/model.h"
#include "vask/meta/meta.h"

namespace sundrel::storage {

// Vdev types and words of the document.
inline constexpr std::string_view kVdevTypeMirror = "mirror";
inline constexpr std::string_view kVdevTypeRaidz1 = "raidz1";
inline constexpr std::string_view kVdevTypeRaidz2 = "raidz2";
inline constexpr std::string_view kVdevTypeRaidz3 = "raidz3";
inline constexpr std::string_view kVdevTypeDisk = "disk";
inline constexpr std::string_view kVdevTypeReplacing = "replacing";
inline constexpr std::string_view kVdevTypeSpare = "spare";
inline constexpr std::string_view kVdevClassSpare = "spare";
inline constexpr std::string_view kScanFunctionScrub = "SCRUB";
inline constexpr std::string_view kScanFunctionResilver = "RESILVER";
inline constexpr std::string_view kScanStateScanning = "SCANNING";
inline constexpr std::string_view kVdevStateOnline = "ONLINE";

struct ZstgcoreVdev {
  std::string name;
  std::string state;
  std::string aux;
  std::string vdev_type;
  std::string vdev_class;  // "class"
  std::uint64_t guid = 0;
  std::uint64_t alloc_space = 0;
  std::uint64_t def_space = 0;
  std::uint64_t total_space = 0;
  std::uint64_t rep_dev_size = 0;
  std::uint64_t phys_space = 0;
  std::uint64_t read_errors = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t checksum_errors = 0;
  std::uint64_t slow_ios = 0;
  std::string path;
  std::map<std::string, ZstgcoreVdev> vdevs;  // children by name

  bool operator==(const ZstgcoreVdev&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using V = ZstgcoreVdev;
    return vask::meta::Record(
        "ZstgcoreVdev", F("Name", "name", &V::name), F("State", "state", &V::state), F("Aux", "aux", &V::aux),
        F("VdevType", "vdev_type", &V::vdev_type), F("Class", "class", &V::vdev_class), F("GUID", "guid", &V::guid),
        F("AllocSpace", "alloc_space", &V::alloc_space), F("DefSpace", "def_space", &V::def_space),
        F("TotalSpace", "total_space", &V::total_space), F("RepDevSize", "rep_dev_size", &V::rep_dev_size),
        F("PhysSpace", "phys_space", &V::phys_space), F("ReadErrors", "read_errors", &V::read_errors),
        F("WriteErrors", "write_errors", &V::write_errors),
        F("ChecksumErrors", "checksum_errors", &V::checksum_errors), F("SlowIOs", "slow_ios", &V::slow_ios),
        F("Path", "path", &V::path), F("Vdevs", "vdevs", &V::vdevs));
  }
};

struct ScanStats {
  std::uint64_t bytes_per_scan = 0;
  std::uint64_t end_time = 0;
  std::uint64_t errors = 0;
  std::uint64_t examined = 0;
  std::string function;  // "SCRUB" or "RESILVER"
  std::uint64_t issued = 0;
  std::uint64_t issued_bytes_per_scan = 0;
  std::uint64_t pass_start = 0;  // Unix seconds
  std::uint64_t processed = 0;
  std::uint64_t scrub_pause = 0;  // non-zero while paused
  std::uint64_t scrub_spent_paused = 0;
  std::uint64_t skipped = 0;
  std::uint64_t start_time = 0;
  std::string state;  // "SCANNING" while running
  std::uint64_t to_examine = 0;

  bool operator==(const ScanStats&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using S = ScanStats;
    return vask::meta::Record(
        "ScanStats", F("BytesPerScan", "bytes_per_scan", &S::bytes_per_scan), F("EndTime", "end_time", &S::end_time),
        F("Errors", "errors", &S::errors), F("Examined", "examined", &S::examined),
        F("Function", "function", &S::function), F("Issued", "issued", &S::issued),
        F("IssuedBytesPerScan", "issued_bytes_per_scan", &S::issued_bytes_per_scan),
        F("PassStart", "pass_start", &S::pass_start), F("Processed", "processed", &S::processed),
        F("ScrubPause", "scrub_pause", &S::scrub_pause),
        F("ScrubSpentPaused", "scrub_spent_paused", &S::scrub_spent_paused), F("Skipped", "skipped", &S::skipped),
        F("StartTime", "start_time", &S::start_time), F("State", "state", &S::state),
        F("ToExamine", "to_examine", &S::to_examine));
  }
};

struct RaidzExpandStats {
  std::string name;  // the top-level vdev being expanded
  std::string state;
  std::uint64_t expanding_vdev = 0;
  std::uint64_t waiting_for_resilver = 0;
  std::uint64_t end_time = 0;
  std::uint64_t reflowed = 0;
  std::uint64_t start_time = 0;
  std::uint64_t to_reflow = 0;

  bool operator==(const RaidzExpandStats&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RaidzExpandStats;
    return vask::meta::Record("RaidzExpandStats", F("Name", "name", &R::name), F("State", "state", &R::state),
                              F("ExpandingVdev", "expanding_vdev", &R::expanding_vdev),
                              F("WaitingForResilver", "waiting_for_resilver", &R::waiting_for_resilver),
                              F("EndTime", "end_time", &R::end_time), F("Reflowed", "reflowed", &R::reflowed),
                              F("StartTime", "start_time", &R::start_time), F("ToReflow", "to_reflow", &R::to_reflow));
  }
};

struct ZstgcorePool {
  std::string name;
  std::string state;
  std::uint64_t pool_guid = 0;
  std::uint64_t spa_version = 0;
  std::uint64_t error_count = 0;
  std::uint64_t txg = 0;
  std::uint64_t zpl_version = 0;
  std::optional<RaidzExpandStats> raidz_expand_stats;
  std::optional<ScanStats> scan_stats;
  std::map<std::string, ZstgcoreVdev> vdevs;    // the root vdev under the pool's name
  std::map<std::string, ZstgcoreVdev> special;  // metadata vdevs
  std::map<std::string, ZstgcoreVdev> spares;   // by device key
  std::map<std::string, ZstgcoreVdev> l2cache;  // by partition key

  // The root vdev, filed under the pool's own name; null when missing.
  const ZstgcoreVdev* RootVdev(const std::string& pool_name) const;

  bool operator==(const ZstgcorePool&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using P = ZstgcorePool;
    return vask::meta::Record(
        "ZstgcorePool", F("Name", "name", &P::name), F("State", "state", &P::state),
        F("PoolGUID", "pool_guid", &P::pool_guid), F("SpaVersion", "spa_version", &P::spa_version),
        F("ErrorCount", "error_count", &P::error_count), F("Txg", "txg", &P::txg),
        F("ZplVersion", "zpl_version", &P::zpl_version),
        F("RaidzExpandStats", "raidz_expand_stats,omitempty", &P::raidz_expand_stats),
        F("ScanStats", "scan_stats,omitempty", &P::scan_stats), F("Vdevs", "vdevs", &P::vdevs),
        F("Special", "special,omitempty", &P::special), F("Spares", "spares,omitempty", &P::spares),
        F("L2Cache", "l2cache,omitempty", &P::l2cache));
  }
};

// Pool name to pool record.
using ZstgcorePoolStatus = std::map<std::string, ZstgcorePool>;
// Partition name to partition record.
using CachePartitions = std::map<std::string, CachePartitionInfo>;

// Decodes the whole text as the status document; anything else throws
// "failed to unmarshal zstgcore pool status: <decoder error>" (kind invalid).
// So does a document nested deeper than any real vdev tree (a bound that
// keeps a corrupt document from exhausting the stack).
ZstgcorePoolStatus ParseZstgcorePoolStatus(std::string_view output);
// The cache-partition document; "failed to unmarshal cache partitions: ...".
CachePartitions ParseCachePartitions(std::string_view output);

// The pool disk state of a vdev state word: a running resilver gives
// "repairing" (pool health atRisk or repairing) or "syncing"; else a running
// expansion "expanding"; else the upper-cased word through the table
// (ONLINE online, REMOVED removed, UNAVAIL unavail, FAULTED faulted, OFFLINE
// offline, DEGRADED degraded, CANT_OPEN cannotOpen), empty for the rest.
PoolDiskState MapZFSDiskStateToPoolDiskState(std::string_view vdev_state, bool is_expanding, bool is_resilvering,
                                             std::string_view pool_health);

// "mirror", "raidz1", "raidz2", "raidz3" for those levels; any other level
// throws "invalid raid level: <level>" (kind invalid).
std::string GetVdevTypeFromRaidLevel(const RaidLevel& level);
// "<type>:<names joined by one blank>", the names sorted ascending by
// bytes; the caller's list is left as it was. An unsupported level throws
// as above and produces no spec.
std::string GetVdevSpecFromRaidLevel(const RaidLevel& level, std::vector<std::string> partitions);

}  // namespace sundrel::storage
