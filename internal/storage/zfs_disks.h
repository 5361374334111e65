#pragma once

// The ZFS backend's disk records as the pools see them: the refresh that
// merges fresh firmware slots with each disk's pool membership and its
// reasons for not fitting its group, and the lookups of a pool's disks, its
// location and its usable hot spares.
//
//   ZfsDiskRefresh r{svc.PoolCache(), svc.DiskCache(), svc.DiskSlotCache(), svc.Bus(), logger, smart, detector};
//   UpdateZfsDisks(r, slots);                           // publishes the disk events
//   std::string where = GetPoolLocation(pools, disks, pool_id);   // "main", "exp-1"
//
// Lock order: the pool cache, a pool, the disk cache, a disk; no pool lock is
// held while the disk cache is read, except by GetZFSDisksByPoolID.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/storage/event_bus.h"
#include "internal/storage/zfs_disk_cache.h"
#include "internal/storage/zfs_pool_cache.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

// Hands newly seen disks to the foreign-disk check.
using NewDiskCheck = std::function<void(const std::vector<std::shared_ptr<ZfsDisk>>&)>;

// What a disk refresh works on; `smart` and `check_new_disks` may be empty.
struct ZfsDiskRefresh {
  ZfsPoolCache& pools;
  ZfsDiskCache& disks;
  SlotCache& disk_slots;  // the raw firmware slots the pool refresh replays
  EventBus& bus;
  vask::logger::Logger logger;
  SmartHistoryLookup smart;
  NewDiskCheck check_new_disks;
};

// What the cached pools say about device keys, plus the pool numbers and
// the groups' recommended disk sizes.
struct ZfsPoolMaps {
  ZfsDiskMembership membership;  // without incompatibility reasons
  std::map<std::string, int> pool_numbers;
  std::map<std::string, std::uint64_t> recommended_sizes;  // by group ID
};

// Walks the established and the temporary pools.
ZfsPoolMaps BuildZfsPoolMaps(const ZfsPoolCache& pools);

struct ZfsIncompatibility {
  // By preferred device key, for disks of a group with a recommended size.
  std::map<std::string, std::vector<std::string>> reasons;
  std::set<std::string> known_slots;  // every slot the disk cache holds
};

// How each grouped disk differs from its group's majority (type, rpm,
// sector format) and from the group's recommended size, judged on the disk
// records as they stand.
ZfsIncompatibility CalculateIncompatibleReasons(const ZfsDiskCache& disks,
                                                const std::map<std::string, std::uint64_t>& recommended_sizes);

// Merges fresh firmware slots into the disk cache with the pools' view of
// each disk; newly seen disks go to the foreign-disk check afterwards.
void UpdateZfsDisks(const ZfsDiskRefresh& r, const std::vector<SlotDisk>& slots);

// The records of the pool's members, raid groups first; empty for an
// unknown pool.
std::vector<std::shared_ptr<ZfsDisk>> GetZFSDisksByPoolID(const ZfsPoolCache& pools, const ZfsDiskCache& disks,
                                                          const std::string& pool_id);
// The location of the pool's first disk record; "no disks found in pool %s"
// when it has none.
std::string GetPoolLocation(const ZfsPoolCache& pools, const ZfsDiskCache& disks, const std::string& pool_id);

// Pool name to the spares whose disk is "optimal", for every established
// pool not in "storageNotFound" (an empty map when none is usable).
std::map<std::string, std::map<std::string, ZfsSpare>> GetPoolSpareMap(const ZfsPoolCache& pools,
                                                                       const ZfsDiskCache& disks);

}  // namespace sundrel::storage
