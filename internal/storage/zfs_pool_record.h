#pragma once

// One fresh pool record from one pool of the status document: groups,
// capacity and logical usage, spares, the L2ARC cache with its hit rate,
// mount state, health and the group a repair or expansion works on. The
// record is never stored as it is; the refresh merges it into the cached one.
//
//   auto counters = GetL2ARCStatsIfNeeded(status, arcstats_path, logger);   // at most one read
//   auto pool = ConvertZstgcoreToZFSPool(name, status.at(name), counters, {sizes, "/proc/mounts"});

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/storage/zfs_pool_cache.h"
#include "internal/storage/zfs_pool_status.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

inline constexpr std::string_view kDefaultArcstatsPath = "/proc/spl/kstat/zfs/arcstats";
inline constexpr std::string_view kDefaultMountsPath = "/proc/mounts";

// The kernel's console-wide L2ARC counters.
struct L2ARCStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t size = 0;

  bool operator==(const L2ARCStats&) const = default;
};

// ONLINE online, FAULTED and UNAVAIL failed, DEGRADED atRisk, SUSPENDED
// suspended (any case); anything else empty.
PoolHealthStatus MapZFSStateToHealth(std::string_view state);

// The active group and the health from the groups' activity (resilver over
// expansion over scrub over paused scrub; metadata groups only when no raid
// group is active) and the tool's pool state word.
std::pair<std::string, PoolHealthStatus> DeterminePoolStatusFromGroups(const ZfsPoolFields& pool,
                                                                       std::string_view state);

// Sum over the raid groups of the allocation, raidz groups scaled by their
// share of data disks.
std::uint64_t CalculateLogicalUsage(const std::map<std::string, ZfsRaidGroup>& raid_groups);

// The cache record of a pool's L2ARC devices (all zero without devices).
ZfsCache CreateZfsCacheFromL2Cache(const std::map<std::string, ZstgcoreVdev>& l2cache, const L2ARCStats& stats);

// Reads "l2_hits", "l2_misses" and "l2_size" from the kernel's ARC
// statistics; throws "failed to open arcstats: ..." or "failed to read
// arcstats: ...".
L2ARCStats GetL2ARCStats(const std::string& arcstats_path);
// The counters when some pool has L2ARC devices, read once; zeros without
// reading otherwise. A failed read is logged ("failed to get l2arc stats:
// ...", debug) and gives zeros.
L2ARCStats GetL2ARCStatsIfNeeded(const ZstgcorePoolStatus& status, const std::string& arcstats_path,
                                 const vask::logger::Logger& logger);

// The pool's mount point from the mount table: (second field, "mounted") of
// the first line whose first field is the pool name; ("", "unmounted")
// without one; ("", "") when the table cannot be read.
std::pair<std::string, MountStatus> GetMountPointFromProcMounts(const std::string& pool_name,
                                                               const std::string& mounts_path);

// What the conversion reads besides the pool record.
struct ZfsPoolSources {
  std::map<std::string, std::uint64_t> disk_sizes;  // preferred device key to size
  std::string mounts_path = std::string(kDefaultMountsPath);
  const vask::logger::Logger* logger = nullptr;  // for the skipped vdevs; none logs nothing
};

// A new pool record (never null). Without a root vdev the record has only
// its identity: no groups, spares, cache, mount data or health.
std::shared_ptr<ZfsPool> ConvertZstgcoreToZFSPool(const std::string& name, const ZstgcorePool& pool,
                                                  const L2ARCStats& stats, const ZfsPoolSources& sources);

}  // namespace sundrel::storage
