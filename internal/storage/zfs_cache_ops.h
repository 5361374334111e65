#pragma once

// The ZFS backend's read caches (L2ARC): one cache disk serves several
// pools, split into one partition per pool sized by the pools' capacities.
// The service's CreateCache, UpdateCache and RemoveCache check and queue one
// task; the steps below do the work on the task engine.
//
//   auto step = std::make_shared<SubTaskZFSCreateCache>(ZfsSubTaskDeps{});
//   step->pool_ids = {"P1", "P2"};
//   step->cache_slot_ids = {"1"};
//   step->cache_slot_dev_ids = {"ata-C1"};
//   step->pool_parts = {"P1:1", "P2:2"};
//   Task task{"createCache", {step}, {{"poolNumbers", std::vector<int>{1, 2}}}};
//
// An update rebuilds the cache from scratch: the old pools lose their cache
// devices, each cache disk is wiped once, then partitioned anew for the new
// pools. Nothing is undone on failure.

#include <set>
#include <string>
#include <vector>

#include "internal/storage/zfs_disk_cache.h"
#include "internal/storage/zfs_pool_cache.h"
#include "internal/storage/zfs_pool_status.h"
#include "internal/storage/zfs_subtask.h"

namespace sundrel::storage {

// --- Queries over the caches (each takes the cache's lock, then each
// record's; never two caches at once).

// The numbers of the established pools among `pool_ids`, in their order;
// unknown IDs are skipped.
std::vector<int> ZfsPoolNumbers(const ZfsPoolCache& pools, const std::vector<std::string>& pool_ids);
// The established pools whose cache exists.
std::vector<std::string> ZfsPoolsWithCache(const ZfsPoolCache& pools);
// The device IDs of the cache slots that serve `pool_id` alone.
std::vector<std::string> ZfsCacheSlotsServingOnly(const ZfsCacheSlotCache& slots, const std::string& pool_id);
// The optimal cache slots: their IDs and device IDs at the same positions.
std::pair<std::vector<std::string>, std::vector<std::string>> ZfsOptimalCacheSlots(const ZfsCacheSlotCache& slots);
// "<pool name>:<ratio>" per known pool of `pool_ids`, the capacities reduced
// to their simplest integer ratio.
std::vector<std::string> ZfsPoolPartitionSpecs(const ZfsPoolCache& pools, const std::vector<std::string>& pool_ids);

// --- The pool tool's cache commands (each through "sudo" unless noted).

// "cache-disk get-partition <device>", decoded; every partition must belong
// to one of `expected` pools.
CachePartitions GetZfsCachePartitions(const vask::ctx::Context& ctx, const std::string& device,
                                      const std::vector<std::string>& expected);
// "pool add-cache <pool> --dev <partition>" per partition; the first
// failure stops.
void AddZfsCachePartitionsToPools(const vask::ctx::Context& ctx, const CachePartitions& partitions);
// Reads the pool's L2ARC devices from the status document (run directly)
// and removes them with one "pool remove-cache" call; each device's disk
// (its name before the last "-part") goes into `disks`. A pool without
// cache devices is left alone.
void RemoveZfsCacheFromPool(const vask::ctx::Context& ctx, const std::string& pool, std::set<std::string>& disks);

// --- The steps.

class SubTaskZFSCreateCache : public ZfsSubTask {
 public:
  explicit SubTaskZFSCreateCache(ZfsSubTaskDeps deps)
      : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSCreateCache)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::vector<std::string> pool_ids;
  std::vector<std::string> cache_slot_ids;
  std::vector<std::string> cache_slot_dev_ids;
  std::vector<std::string> pool_parts;
};

// Rebuilds the cache of `old_pool_ids` for `new_pool_ids`.
class SubTaskZFSUpdateCache : public ZfsSubTask {
 public:
  explicit SubTaskZFSUpdateCache(ZfsSubTaskDeps deps, std::string_view name = kSubTaskZFSUpdateCache)
      : ZfsSubTask(std::move(deps), std::string(name)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::vector<std::string> old_pool_ids;
  std::vector<std::string> new_pool_ids;
  std::vector<std::string> cache_slot_ids;
  std::vector<std::string> cache_slot_dev_ids;
  std::vector<std::string> pool_parts;

 protected:
  // Publishes "internal.zfs.cache.updating" and rebuilds; the error, if any.
  std::optional<vask::errors::Error> Rebuild(const vask::ctx::Context& ctx, EventBus& bus) const;
};

// The cache of the pools left after a deletion, rebuilt for them; publishes
// "cache.updated" with its outcome, also after a failure.
class SubTaskZFSReassignCache : public SubTaskZFSUpdateCache {
 public:
  explicit SubTaskZFSReassignCache(ZfsSubTaskDeps deps)
      : SubTaskZFSUpdateCache(std::move(deps), kSubTaskZFSReassignCache) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::vector<int> pool_numbers;
};

class SubTaskZFSRemoveCache : public ZfsSubTask {
 public:
  explicit SubTaskZFSRemoveCache(ZfsSubTaskDeps deps)
      : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSRemoveCache)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::vector<std::string> pool_ids;
};

// The step that follows a pool's deletion when the pool had a cache and
// other pools with a cache remain: their cache rebuilt without it. Null
// when there is nothing to reassign.
std::shared_ptr<SubTaskZFSReassignCache> ZfsReassignCacheAfterDeletion(const ZfsPoolCache& pools,
                                                                       const ZfsCacheSlotCache& slots,
                                                                       const std::string& deleted_pool_id,
                                                                       bool had_cache);

}  // namespace sundrel::storage
