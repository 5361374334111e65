/*
 * Builds a pool record in two stages: groups are made from the vdevs first, then capacity, usage,
 * activity and health are derived from those finished groups. ConvertZstgcoreToZFSPool drives both
 * stages and also fills in spares, cache and mount data. The L2ARC counters are passed in rather
 * than read there, so a caller converting several pools can share one read. An unreadable mount
 * table leaves empty words, while an unreadable arcstats file throws from GetL2ARCStats and
 * becomes zeros in GetL2ARCStatsIfNeeded.
 */
#include "internal/storage/zfs_pool_record.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "internal/storage/zfs_groups.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::storage {
namespace {

// Splits on runs of whitespace, so column padding yields no empty fields and a blank line yields
// an empty vector. The views point into the caller's line and hold only until that buffer changes,
// so the getline loops below finish with them before reading on.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // The cast to unsigned char matters because std::isspace is undefined for negative values,
    // which bytes above 127 become where char is signed.
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // After trailing whitespace the start is already at the end of the line; this check keeps that
    // from adding an empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts plain decimal digits only. An empty field, a sign, a trailing character or a value
// beyond 64 bits gives 0, so a caller cannot tell a bad counter from a real zero.
std::uint64_t ParseCounter(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first non-digit, so "12x" parses as 12 with no error;
  // comparing the end pointer is what rejects it.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// The numeric order is the priority: DeterminePoolStatusFromGroups compares levels with < and only
// ever moves upwards. A new activity has to be placed by rank, not appended.
enum class Activity { kNone = 0, kScrubPaused = 1, kScrubbing = 2, kExpanding = 3, kResilver = 4 };

}  // namespace

PoolHealthStatus MapZFSStateToHealth(std::string_view state) {
  const std::string s = vask::strings::ToUpperAscii(state);
  if (s == "ONLINE") return std::string(kPoolHealthStatusOnline);
  if (s == "FAULTED" || s == "UNAVAIL") return std::string(kPoolHealthStatusFailed);
  if (s == "DEGRADED") return std::string(kPoolHealthStatusAtRisk);
  if (s == "SUSPENDED") return std::string(kPoolHealthStatusSuspended);
  return {};
}

std::pair<std::string, PoolHealthStatus> DeterminePoolStatusFromGroups(const ZfsPoolFields& pool,
                                                                       std::string_view state) {
  // Holds the highest activity met so far; the group id beside it is set only by a resilver or an
  // expansion.
  Activity level = Activity::kNone;
  std::string active;
  // Resilver and expansion name the group they work on.
  auto repairs = [&](const ZfsGroup& g) {
    // The strict comparison keeps the first group in map order when several share an activity. The
    // keys are strings, so "10" is visited before "9".
    if (g.is_resilver && level < Activity::kResilver) {
      level = Activity::kResilver;
    } else if (g.is_expanding && level < Activity::kExpanding) {
      level = Activity::kExpanding;
    } else {
      return false;
    }
    active = g.id;
    return true;
  };
  for (const auto& [id, g] : pool.raid_groups) {
    // True means this group raised the level, so its scrub flags no longer matter.
    if (repairs(g)) continue;
    if (g.is_scrubbing_active && level < Activity::kScrubbing) {
      level = Activity::kScrubbing;
      active.clear();
    } else if (g.is_scrubbing_paused && level == Activity::kNone) {
      level = Activity::kScrubPaused;
      active.clear();
    }
  }
  // Metadata groups are asked only about resilver and expansion; their scrub flags are not looked
  // at here.
  if (level == Activity::kNone) {
    for (const auto& [id, g] : pool.metadata_groups) repairs(g);
  }
  const PoolHealthStatus health = MapZFSStateToHealth(state);
  if (health == kPoolHealthStatusAtRisk) {
    // On a degraded pool only a resilver changes the word. An expansion still reports atRisk, and
    // no active group is named.
    if (level == Activity::kResilver) return {active, std::string(kPoolHealthStatusRepairing)};
    return {{}, health};
  }
  if (health == kPoolHealthStatusOnline) {
    switch (level) {
      case Activity::kResilver: return {active, std::string(kPoolHealthStatusSyncing)};
      case Activity::kExpanding: return {active, std::string(kPoolHealthStatusExpanding)};
      case Activity::kScrubbing: return {{}, std::string(kPoolHealthStatusScrubbing)};
      case Activity::kScrubPaused: return {{}, std::string(kPoolHealthStatusScrubbingPaused)};
      case Activity::kNone: return {{}, health};
    }
  }
  // failed, suspended and the empty word stand as they are.
  return {{}, health};
}

std::uint64_t CalculateLogicalUsage(const std::map<std::string, ZfsRaidGroup>& raid_groups) {
  std::uint64_t total = 0;
  for (const auto& [id, g] : raid_groups) {
    const std::string_view level = g.current_level;
    // Levels outside the three raidz ones, the empty word included, count their allocation in
    // full.
    if (level != kRaidLevelZ1 && level != kRaidLevelZ2 && level != kRaidLevelZ3) {
      total += g.alloc_space;
      continue;
    }
    const std::size_t n = g.members.size();
    const std::size_t p = g.expected_protection;
    double factor = 0;
    // The subtraction is unsigned, so n > p must hold before it. Four members at protection 1 give
    // 3/4, turning 400 allocated into 300; three members at protection 3 fall to the next branch
    // and count in full; no members leave the factor at 0.
    if (n > p) {
      factor = static_cast<double>(n - p) / static_cast<double>(n);
    } else if (n > 0) {
      factor = 1;
    }
    total += static_cast<std::uint64_t>(static_cast<double>(g.alloc_space) * factor);
  }
  return total;
}

ZfsCache CreateZfsCacheFromL2Cache(const std::map<std::string, ZstgcoreVdev>& l2cache, const L2ARCStats& stats) {
  ZfsCache c;
  // Needed before the comparisons below: with no devices the count is 0, and cannot_open == n
  // would hold for an absent cache.
  if (l2cache.empty()) return c;
  std::size_t online = 0, cannot_open = 0, failed = 0;
  for (const auto& [key, dev] : l2cache) {
    const PoolDiskState s = MapZFSDiskStateToPoolDiskState(dev.state, false, false, {});
    if (s == kPoolDiskStateOnline) {
      ++online;
    } else if (s == kPoolDiskStateCannotOpen) {
      ++cannot_open;
    } else {
      ++failed;
    }
    // Each device adds its size whatever its state, so an online 10 and a failed 20 give 30.
    c.size += dev.rep_dev_size;
  }
  const std::size_t n = l2cache.size();
  // A single word needs all devices to agree; one online and one failed device match none of the
  // three tests and end as at risk.
  if (cannot_open == n) {
    c.state_from_pool = std::string(kCacheStateFromPoolCannotOpen);
  } else if (failed == n) {
    c.state_from_pool = std::string(kCacheStateFromPoolFailed);
  } else if (online == n) {
    c.state_from_pool = std::string(kCacheStateFromPoolOnline);
  } else {
    c.state_from_pool = std::string(kCacheStateFromPoolAtRisk);
  }
  c.type = std::string(kCacheTypeL2ARC);
  c.used_size = stats.size;
  const std::uint64_t traffic = stats.hits + stats.misses;
  // A percentage from 0 to 100: 3 hits and 1 miss give 75. The zero check avoids 0/0, which would
  // yield NaN.
  c.read_hit_rate = traffic == 0 ? 0 : static_cast<double>(stats.hits) / static_cast<double>(traffic) * 100;
  return c;
}

L2ARCStats GetL2ARCStats(const std::string& arcstats_path) {
  std::ifstream in(arcstats_path);
  if (!in.is_open()) {
    throw vask::errors::Unavailable(fmt::format("failed to open arcstats: open {}: {}", arcstats_path,
                                                std::strerror(errno)));
  }
  L2ARCStats stats;
  std::string line;
  while (std::getline(in, line)) {
    const auto f = Fields(line);
    // A counter row is name, type and data, so the value is the third field. Rows that are shorter
    // are passed over, and a counter that never appears stays 0.
    if (f.size() < 3) continue;
    if (f[0] == "l2_hits") {
      stats.hits = ParseCounter(f[2]);
    } else if (f[0] == "l2_misses") {
      stats.misses = ParseCounter(f[2]);
    } else if (f[0] == "l2_size") {
      stats.size = ParseCounter(f[2]);
    }
  }
  // getline also ends the loop at a normal end of file; only badbit marks a real read error.
  if (in.bad()) {
    throw vask::errors::Unavailable(fmt::format("failed to read arcstats: read {}: {}", arcstats_path,
                                                std::strerror(errno)));
  }
  return stats;
}

L2ARCStats GetL2ARCStatsIfNeeded(const ZstgcorePoolStatus& status, const std::string& arcstats_path,
                                 const vask::logger::Logger& logger) {
  for (const auto& [name, pool] : status) {
    if (pool.l2cache.empty()) continue;
    try {
      // Both this return and the one in the handler leave at the first pool with cache devices, so
      // the file is tried once even when it fails.
      return GetL2ARCStats(arcstats_path);
    } catch (const std::exception& e) {
      logger.Debugf("failed to get l2arc stats: {}", e.what());
      return {};
    }
  }
  return {};
}

std::pair<std::string, MountStatus> GetMountPointFromProcMounts(const std::string& pool_name,
                                                               const std::string& mounts_path) {
  std::ifstream in(mounts_path);
  if (!in.is_open()) return {};
  std::string line;
  while (std::getline(in, line)) {
    const auto f = Fields(line);
    // The whole first field must match, so "tank/data" is not taken for the pool "tank".
    if (f.size() >= 2 && f[0] == pool_name) return {std::string(f[1]), std::string(kMountStatusMounted)};
  }
  if (in.bad()) return {};
  return {{}, std::string(kMountStatusUnmounted)};
}

std::shared_ptr<ZfsPool> ConvertZstgcoreToZFSPool(const std::string& name, const ZstgcorePool& pool,
                                                  const L2ARCStats& stats, const ZfsPoolSources& sources) {
  ZfsPoolFields f;
  f.id = name;
  f.name = name;
  f.guid = std::to_string(pool.pool_guid);
  f.type = std::string(kPoolTypeZpool);
  const ZstgcoreVdev* root = pool.RootVdev(name);
  // The early return comes before any group, spare, cache or mount work, which is why such a
  // record carries identity alone.
  if (root == nullptr) return NewZfsPool(std::move(f));

  const PoolHealthStatus health = MapZFSStateToHealth(pool.state);
  auto build = [&](const std::map<std::string, ZstgcoreVdev>& vdevs, std::map<std::string, ZfsGroup>& into,
                   bool metadata) {
    int number = 0;
    for (const auto& v : SortVdevsByName(vdevs)) {
      // Counted before a vdev can be skipped, so a single disk still uses up its position: a disk
      // sorted first leaves the next group with number 2.
      ++number;
      auto g = metadata ? CreateMetadataGroupFromVdev(v.name, number, pool.raidz_expand_stats, pool.scan_stats,
                                                      health, v, sources.disk_sizes)
                        : CreateRaidGroupFromVdev(v.name, number, pool.raidz_expand_stats, pool.scan_stats, health,
                                                  v, sources.disk_sizes);
      if (!g) {
        if (sources.logger) {
          sources.logger->Warnf("should not happend. vdev {} is a single disk, skipping raid group creation", v.name);
        }
        continue;
      }
      if (g->is_expanding && g->is_resilver && sources.logger) {
        sources.logger->Warnf("Both RAIDZ expansion and resilver are active for vdev {}, prioritizing resilver",
                              v.name);
      }
      // Keyed by the group's own id, not the vdev name; the same id is what the active group
      // refers to.
      into[g->id] = std::move(*g);
    }
  };
  build(root->vdevs, f.raid_groups, false);
  build(pool.special, f.metadata_groups, true);

  // Metadata groups are left out of both capacity and usage.
  for (const auto& [id, g] : f.raid_groups) f.capacity += g.capacity;
  f.usage = CalculateLogicalUsage(f.raid_groups);
  for (const auto& [key, v] : pool.spares) f.spares[key] = ZfsSpare{key, v.state};
  f.cache = CreateZfsCacheFromL2Cache(pool.l2cache, stats);
  std::tie(f.mount_point, f.mount_status) = GetMountPointFromProcMounts(name, sources.mounts_path);
  // Has to follow both build calls, since it reads the groups' activity flags from f.
  std::tie(f.active_raid_group_id, f.health_status) = DeterminePoolStatusFromGroups(f, pool.state);
  return NewZfsPool(std::move(f));
}

}  // namespace sundrel::storage
