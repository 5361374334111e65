/*
 * Keeps ZFS pool records in two maps and turns them into public records, database rows and status
 * words. A new pool enters through AddTmpPool, which numbers it, and PromotePool rekeys the same
 * object among the established pools, while Reset swaps in a whole new set. Changes of a pool's
 * operation pass through SetOperationStatus, which compares the derived status before and after
 * the write to fill the event. The maps are guarded by the cache's mutex and a pool's fields by
 * its own, so a pool can change while the cache is free.
 */
#include "internal/storage/zfs_pool_cache.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/storage/errors.h"
#include "vask/errors/error.h"

namespace sundrel::storage {
namespace {

bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Metadata groups are converted with the flag off, so their scrub state does not reach the public
// record even when it is set on the group.
RaidGroup ToRaidGroup(const ZfsGroup& g, bool with_scrub_flags) {
  RaidGroup r = CommonRaidGroupFields(g);
  if (with_scrub_flags) {
    r.is_scrubbing_active = g.is_scrubbing_active;
    r.is_scrubbing_paused = g.is_scrubbing_paused;
  }
  return r;
}

// The map yields groups in text order of their ids, where "10" comes before "9", so the result is
// sorted by number. The stable sort leaves groups with equal numbers in id order.
std::vector<RaidGroup> ToRaidGroups(const std::map<std::string, ZfsGroup>& groups, bool with_scrub_flags) {
  std::vector<RaidGroup> out;
  out.reserve(groups.size());
  for (const auto& [id, g] : groups) out.push_back(ToRaidGroup(g, with_scrub_flags));
  std::stable_sort(out.begin(), out.end(), [](const RaidGroup& a, const RaidGroup& b) { return a.number < b.number; });
  return out;
}

// A group stores neither its pool's id nor its own kind, so the caller supplies both. Takes no
// lock; the callers hold the pool's.
RaidGroupDB GroupRow(const ZfsGroup& g, const std::string& pool_id, std::string_view group_type) {
  RaidGroupDB row;
  row.id = g.id;
  row.number = g.number;
  row.storage_pool_id = pool_id;
  row.remnant_reason = g.remnant_reason;
  row.group_type = std::string(group_type);
  return row;
}

}  // namespace

// An operation outside the two tested here is ignored: with the state online the result is still
// fullyOperational.
CacheStatus ZfsCache::Status() const {
  if (operation_status == kCacheOperationStatusRepairing) return std::string(kCacheStatusRepairing);
  if (operation_status == kCacheOperationStatusFormatting) return std::string(kCacheStatusFormatting);
  if (state_from_pool == kCacheStateFromPoolAtRisk) return std::string(kCacheStatusAtRisk);
  if (state_from_pool == kCacheStateFromPoolFailed) return std::string(kCacheStatusFailed);
  if (state_from_pool == kCacheStateFromPoolOnline) return std::string(kCacheStatusFullyOperational);
  if (state_from_pool == kCacheStateFromPoolCannotOpen) return std::string(kCacheStatusStorageNotFound);
  return {};
}

// Holds the in-progress words plus the two failure words. The two lists are kept by hand, so a
// word added to the in-progress list alone would block other operations without showing in
// Status().
bool IsZfsPoolStatusOperation(std::string_view s) {
  return OneOf(s, {kPoolOperationStatusCreating, kPoolOperationStatusMounting, kPoolOperationStatusRemoving,
                   kPoolOperationStatusExpanding, kPoolOperationStatusRepairing, kPoolOperationStatusReplacing,
                   kPoolOperationStatusFormatting, kPoolOperationStatusCannotSetup,
                   kPoolOperationStatusRemovalFailed});
}

bool IsZfsPoolOperationInProgress(std::string_view s) {
  // cannotSetup and removalFailed mark a finished, failed operation.
  return OneOf(s, {kPoolOperationStatusCreating, kPoolOperationStatusMounting, kPoolOperationStatusRemoving,
                   kPoolOperationStatusExpanding, kPoolOperationStatusRepairing, kPoolOperationStatusReplacing,
                   kPoolOperationStatusFormatting});
}

// An operation word outside the list does not hide the health: "erasing" with "online" gives
// fullyOperational.
PoolStatus ZfsPool::Status() const {
  if (IsZfsPoolStatusOperation(operation_status)) return operation_status;
  const std::string_view h = health_status;
  if (h == kPoolHealthStatusOnline) return std::string(kPoolStatusFullyOperational);
  if (h == kPoolHealthStatusNotFound) return std::string(kPoolStatusStorageNotFound);
  if (OneOf(h, {kPoolHealthStatusAtRisk, kPoolHealthStatusFailed, kPoolHealthStatusSyncing,
                kPoolHealthStatusMounting, kPoolHealthStatusScrubbing, kPoolHealthStatusScrubbingPaused,
                kPoolHealthStatusSuspended, kPoolHealthStatusExpanding, kPoolHealthStatusRepairing,
                kPoolHealthStatusDorvoStorageFound})) {
    return health_status;
  }
  // An unknown health word is dropped rather than passed on, so readers of the status see an empty
  // string.
  return {};
}

PoolOperationStatus ZfsPool::SetOperationStatus(const PoolOperationStatus& status, EventBus& bus, bool guarded,
                                                bool always_publish) {
  PoolStatusChangedEvent event;
  PoolOperationStatus previous;
  {
    std::unique_lock lock(mu);
    // The check and the write below share one exclusive lock; with the lock released in between,
    // two callers could both pass the check. The throw comes before any field is written.
    if (guarded && IsZfsPoolOperationInProgress(operation_status)) {
      throw WrapDetail(ErrTaskIsProcessing(), fmt::format("pool {} is {}", name, operation_status));
    }
    // Must be read before operation_status is overwritten, since Status() derives its answer from
    // that field.
    event.old_status = Status();
    previous = operation_status;
    operation_status = status;
    event.status = Status();
    event.pool_number = number;
    event.pool_id = id;
  }
  // Compares derived statuses, not operation words: going from "" to "erasing" on an online pool
  // is fullyOperational both times, so a rollback publishes nothing there.
  if (always_publish || event.old_status != event.status) bus.Publish(kEventPoolStatusChanged, std::move(event));
  return previous;
}

// Unguarded, so it also replaces an in-progress word, for example creating by mounting.
PoolOperationStatus ZfsPool::UpdateOperationStatus(const PoolOperationStatus& status, EventBus& bus) {
  return SetOperationStatus(status, bus, false, true);
}

PoolOperationStatus ZfsPool::BeginOperation(const PoolOperationStatus& status, EventBus& bus) {
  return SetOperationStatus(status, bus, true, true);
}

// Unguarded, because the word being undone may itself be in progress and a guarded call would
// refuse to replace it.
void ZfsPool::RollbackOperationStatus(const PoolOperationStatus& status, EventBus& bus) {
  SetOperationStatus(status, bus, false, false);
}

void ZfsPool::SetRemnantReason(const RaidGroupRemnantReason& reason) {
  std::unique_lock lock(mu);
  for (auto& [gid, g] : raid_groups) g.remnant_reason = reason;
  for (auto& [gid, g] : metadata_groups) g.remnant_reason = reason;
}

Pool ZfsPool::ToPool() const {
  // One shared lock covers the whole copy, so status, usage and groups belong to the same moment.
  // The Status() calls below rely on it and must not lock mu again, as std::shared_mutex is not
  // recursive.
  std::shared_lock lock(mu);
  Pool p;
  p.number = number;
  p.id = id;
  p.prefer_level = raid_level;
  p.type = type;
  p.status = Status();
  p.capacity = capacity;
  p.usage = usage;
  // Without a cache p.cache stays empty, which lets readers tell "no cache" from a cache with zero
  // sizes.
  if (cache.Present()) {
    Cache c;
    c.type = cache.type;
    c.status = cache.Status();
    c.mode = std::string(kCacheModeReadOnly);
    c.configured_mode = std::string(kCacheModeReadOnly);
    c.size = cache.size;
    c.used_size = cache.used_size;
    c.read_hit_rate = cache.read_hit_rate;
    p.cache = std::move(c);
  }
  p.active_raid_group_id = active_raid_group_id;
  p.raid_groups = ToRaidGroups(raid_groups, true);
  p.metadata_groups = ToRaidGroups(metadata_groups, false);
  p.mount_point = mount_point;
  p.mount_status = mount_status;
  return p;
}

std::optional<RaidGroupDB> ZfsPool::GetVdevDBModel(const std::string& group_id) const {
  std::shared_lock lock(mu);
  if (auto it = raid_groups.find(group_id); it != raid_groups.end()) return GroupRow(it->second, id, kGroupTypeData);
  if (auto it = metadata_groups.find(group_id); it != metadata_groups.end()) {
    return GroupRow(it->second, id, kGroupTypeMetadata);
  }
  return std::nullopt;
}

// Within each kind the rows follow the map's id order, not the group number.
std::pair<StoragePoolDB, std::vector<RaidGroupDB>> ZfsPool::ToDBModels() const {
  std::shared_lock lock(mu);
  StoragePoolDB row;
  row.id = id;
  row.number = number;
  row.prefer_raid_level = raid_level;
  row.storage_type = std::string(kStorageTypeZFS);
  std::vector<RaidGroupDB> groups;
  groups.reserve(raid_groups.size() + metadata_groups.size());
  for (const auto& [gid, g] : raid_groups) groups.push_back(GroupRow(g, id, kGroupTypeData));
  for (const auto& [gid, g] : metadata_groups) groups.push_back(GroupRow(g, id, kGroupTypeMetadata));
  return {std::move(row), std::move(groups)};
}

ZfsPoolFields ZfsPool::Snapshot() const {
  std::shared_lock lock(mu);
  // Copies just the base part, which leaves out the mutex that makes ZfsPool itself uncopyable.
  // The copy is complete before the lock is released.
  return static_cast<const ZfsPoolFields&>(*this);
}

std::shared_ptr<ZfsPool> NewZfsPool(ZfsPoolFields fields) { return std::make_shared<ZfsPool>(std::move(fields)); }

// The returned pointer shares ownership, so a pool stays valid for its holder after DeletePool or
// Reset drops it from the maps.
std::shared_ptr<ZfsPool> ZfsPoolCache::GetPool(const std::string& id) const {
  std::shared_lock lock(mu_);
  if (auto it = pools_.find(id); it != pools_.end()) return it->second;
  if (auto it = tmp_pools_.find(id); it != tmp_pools_.end()) return it->second;
  return nullptr;
}

// The exclusive lock spans both the search for a number and the insertion, so two concurrent adds
// cannot pick the same one.
void ZfsPoolCache::AddTmpPool(const std::shared_ptr<ZfsPool>& pool) {
  std::unique_lock lock(mu_);
  std::set<int> used;
  for (const auto* map : {&pools_, &tmp_pools_}) {
    for (const auto& [id, p] : *map) {
      // The pool's own number does not count as taken. Skipping it also keeps its lock free for
      // the write further down.
      if (p == pool) continue;
      std::shared_lock pl(p->mu);
      used.insert(p->number);
    }
  }
  // With 1, 2 and 4 in use the loop stops at 3; with no pools it stays at 1.
  int number = 1;
  while (used.count(number) != 0) ++number;
  std::string id;
  {
    std::unique_lock pl(pool->mu);
    pool->number = number;
    id = pool->id;
  }
  // Only temporary ids are compared, so an id that is also established is accepted, and GetPool
  // then keeps returning the established pool.
  if (tmp_pools_.count(id) != 0) throw vask::errors::Conflict(fmt::format("pool {} already exists", id));
  tmp_pools_[id] = pool;
}

void ZfsPoolCache::PromotePool(const std::string& tmp_id, const std::string& pool_id) {
  std::unique_lock lock(mu_);
  // Both refusals come before any change, leaving the maps and the pool as they were.
  if (tmp_id.empty() || pool_id.empty()) throw vask::errors::Invalid("tmp pool id or pool id is empty");
  auto it = tmp_pools_.find(tmp_id);
  if (it == tmp_pools_.end()) throw vask::errors::NotFound(fmt::format("tmp pool {} not found", tmp_id));
  // Takes a share of the pool before the erase below, which destroys the map's pointer and
  // invalidates the iterator.
  auto pool = it->second;
  {
    // The id changes while the cache is still locked, so no lookup finds the pool between its two
    // keys. Its number and name are kept.
    std::unique_lock pl(pool->mu);
    pool->id = pool_id;
  }
  tmp_pools_.erase(it);
  pools_[pool_id] = pool;
}

void ZfsPoolCache::DeletePool(const std::string& id) {
  std::unique_lock lock(mu_);
  pools_.erase(id);
  tmp_pools_.erase(id);
}

// Each pool is locked in turn by ToPool while the cache's lock is held, so the set of pools cannot
// change midway, though the records may stem from slightly different moments.
std::vector<Pool> ZfsPoolCache::ToPools() const {
  std::shared_lock lock(mu_);
  std::vector<Pool> out;
  out.reserve(pools_.size() + tmp_pools_.size());
  for (const auto& [id, p] : pools_) out.push_back(p->ToPool());
  for (const auto& [id, p] : tmp_pools_) out.push_back(p->ToPool());
  std::stable_sort(out.begin(), out.end(), [](const Pool& a, const Pool& b) { return a.number < b.number; });
  return out;
}

// Returns copies of the pointers, so the caller can walk the list without the cache's lock while
// pools are added or deleted.
std::vector<std::shared_ptr<ZfsPool>> ZfsPoolCache::Pools() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ZfsPool>> out;
  for (const auto& [id, p] : pools_) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<ZfsPool>> ZfsPoolCache::TmpPools() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ZfsPool>> out;
  for (const auto& [id, p] : tmp_pools_) out.push_back(p);
  return out;
}

// Keys and numbers are taken as given. The next AddTmpPool fills the gaps in them.
void ZfsPoolCache::Reset(std::map<std::string, std::shared_ptr<ZfsPool>> pools) {
  std::unique_lock lock(mu_);
  pools_ = std::move(pools);
  tmp_pools_.clear();
}

}  // namespace sundrel::storage
