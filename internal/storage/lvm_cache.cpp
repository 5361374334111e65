/*
 * Holds the live records of pools, disks and cache slots, copies them into plain values for
 * callers and publishes events when their states change. LvmPoolCache keeps pools by ID in `pools`
 * or `tmp_pools`; its device and RAID group indexes store only pool IDs, so they must follow every
 * change of an ID. LvmDiskCache merges each set of reported disks into the records it holds and
 * compares the state before and after to decide what to publish. Where locks nest, the cache's is
 * taken first, then the record's, and checks_mu_ last; another order could deadlock.
 */
#include "internal/storage/lvm_cache.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <set>

#include <fmt/format.h>

#include "internal/storage/disk_health.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "vask/ctx/sleep.h"
#include "vask/errors/error.h"

namespace sundrel::storage {

using Lock = std::unique_lock<std::shared_mutex>;
using RLock = std::shared_lock<std::shared_mutex>;
namespace errors = vask::errors;

// Strips the partition from a member name: "nvme0n1p3" gives "nvme0n1" and "sda3" gives "sda".
// NVMe names need their own rule because the disk name itself ends in a digit. The flag is false
// only for an NVMe name without a "p", which comes back unchanged; "sda" yields true although
// nothing was cut.
std::pair<std::string, bool> ParseDeviceFromMember(const std::string& member) {
  if (member.starts_with("nvme")) {
    auto p = member.rfind('p');
    if (p == std::string::npos) return {member, false};
    return {member.substr(0, p), true};
  }
  std::size_t end = member.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(member[end - 1]))) --end;
  return {member.substr(0, end), true};
}

// True when the whole delay has passed, false when a stop cut it short: the reverse of
// SleepOrStop.
bool SleepFor(const std::stop_token& stop, std::chrono::milliseconds d) { return !vask::ctx::SleepOrStop(stop, d); }

namespace {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Numbers start at 1 and gaps are filled first: {1, 2, 4} gives 3, an empty set gives 1.
int LowestFreeNumber(const std::set<int>& used) {
  int n = 1;
  while (used.count(n)) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pool.

std::string LvmPool::ID() const {
  RLock l(mu);
  return id;
}
bool LvmPool::IsExecuting() const {
  RLock l(mu);
  return is_executing;
}
bool LvmPool::IsKelvoStorageFound() const {
  RLock l(mu);
  return is_kelvo_storage_found;
}
std::uint64_t LvmPool::CacheDirtySize() const {
  RLock l(mu);
  return cache ? cache->dirty_size : 0;
}
void LvmPool::UpdateRaidLevel(const RaidLevel& level) {
  Lock l(mu);
  raid_level = level;
}
void LvmPool::SetExecuting(bool executing) {
  Lock l(mu);
  is_executing = executing;
}
void LvmPool::SetRemnantReason(const RaidGroupRemnantReason& reason) {
  Lock l(mu);
  for (auto& [_, g] : raid_groups) g.remnant_reason = reason;
}
// Clears only the pool's own record. DeletePool finds the cache's device index entry through this
// field, so after this call the entry has to be removed with DeleteDevicePoolMap.
void LvmPool::ClearDevices() {
  Lock l(mu);
  device.clear();
  name.clear();
  for (auto& [_, g] : raid_groups) g.device.clear();
}
// A group without an ID, or with one already present, is silently ignored. Whatever number the
// caller set is replaced by the lowest one free in this pool, so the number of a deleted group is
// given out again.
void LvmPool::AddRaidGroup(LvmRaidGroup group) {
  if (group.id.empty()) return;
  Lock l(mu);
  if (raid_groups.count(group.id)) return;
  std::set<int> used;
  for (const auto& [_, g] : raid_groups) used.insert(g.number);
  group.number = LowestFreeNumber(used);
  raid_groups.emplace(group.id, std::move(group));
}
void LvmPool::DeleteRaidGroup(const std::string& group_id) {
  Lock l(mu);
  raid_groups.erase(group_id);
}

// Changes the status if the move is allowed and returns the old one. A refusal throws before any
// field is changed and publishes nothing. Targets without a branch below are refused only while an
// operation is in progress.
PoolStatus LvmPool::UpdateStatus(const PoolStatus& next, EventBus& bus) {
  PoolStatusChangedEvent event;
  PoolStatus old;
  {
    Lock l(mu);
    old = status;
    // Checked before the transition tables, so a pool in the middle of an operation refuses every
    // new status, whatever its current one.
    if (is_executing) throw errors::Conflict("pool operation is currently in progress");
    auto refuse = [&](std::string_view text) {
      return errors::Newf(errors::Kind::kConflict, "{} from {} to {}", text, old, next);
    };
    if (next == kPoolStatusRemoving) {
      if (OneOf(old, {kPoolStatusErasing, kPoolStatusUpdating, kPoolStatusCreating, kPoolStatusRemoving,
                      kPoolStatusFormatting}))
        throw refuse("invalid status transition");
      // Claims the pool under the same lock as the check, so of two concurrent callers only one
      // gets through. The flag stays set after the return; until SetExecuting(false) or
      // EndCreation clears it, each further UpdateStatus throws.
      is_executing = true;
    } else if (next == kPoolStatusUpdating) {
      if (OneOf(old, {kPoolStatusErasing, kPoolStatusUpdating, kPoolStatusCreating, kPoolStatusRemoving,
                      kPoolStatusFormatting, kPoolStatusStorageNotFound, kPoolStatusKelvoStorageFound}))
        throw refuse("invalid status transition");
      is_executing = true;
    } else if (next == kPoolStatusStorageNotFound) {
      // While the pool is being erased or formatted, or cannot be set up, a missing storage does
      // not replace the status. Unlike the two branches above, this one claims nothing.
      if (OneOf(old, {kPoolStatusErasing, kPoolStatusCannotSetup, kPoolStatusFormatting}))
        throw refuse("skip status change");
    }
    // Filled under the lock so that its fields belong to one moment, but published after the
    // release, so a handler may lock this pool.
    event = PoolStatusChangedEvent{number, id, old, next, mount_point, {}};
    status = next;
  }
  bus.Publish(kEventPoolStatusChanged, std::move(event));
  return old;
}

namespace {

// The row of one group; type and pool kind are left to the column defaults.
RaidGroupDB GroupRow(const LvmRaidGroup& g, const std::string& pool_id) {
  RaidGroupDB row;
  row.id = g.id;
  row.number = g.number;
  row.storage_pool_id = pool_id;
  row.remnant_reason = g.remnant_reason;
  row.group_type.clear();
  return row;
}

}  // namespace

// Copies the pool and its groups under one lock, so the rows cannot mix states from before and
// after a change.
std::pair<StoragePoolDB, std::vector<RaidGroupDB>> LvmPool::ToDBModels() const {
  RLock l(mu);
  StoragePoolDB p;
  p.id = id;
  p.number = number;
  p.prefer_raid_level = raid_level;
  p.storage_type.clear();
  std::vector<RaidGroupDB> groups;
  for (const auto& [_, g] : raid_groups) groups.push_back(GroupRow(g, id));
  return {std::move(p), std::move(groups)};
}

// An unknown group gives nullopt, not an error.
std::optional<RaidGroupDB> LvmPool::GetRaidGroupDBModel(const std::string& raid_group_id) const {
  RLock l(mu);
  auto it = raid_groups.find(raid_group_id);
  if (it == raid_groups.end()) return std::nullopt;
  return GroupRow(it->second, id);
}

Pool LvmPool::ToPool() const {
  RLock l(mu);
  Pool p;
  p.number = number;
  p.id = id;
  p.prefer_level = raid_level;
  p.type = type;
  p.status = status;
  p.capacity = capacity;
  p.usage = usage;
  p.active_raid_group_id = active_raid_group_id;
  p.mount_status = mount_status;
  p.mount_point = mount_point;
  // A pool without a cache leaves p.cache unset, which differs from a cache whose sizes are zero.
  if (cache) {
    p.cache = Cache{cache->type,      cache->status,    cache->mode,          cache->configured_mode, cache->size,
                    cache->used_size, cache->dirty_size, cache->read_hit_rate, cache->write_hit_rate};
  }
  for (const auto& [_, g] : raid_groups) {
    RaidGroup r = CommonRaidGroupFields(g);
    r.is_ssd_cache = g.is_ssd_cache;
    r.device = g.device;
    r.is_scrubbing_active = g.action == kRaidSyncActionChecking;
    p.raid_groups.push_back(std::move(r));
  }
  // The groups are held by ID, so they are put in number order here for the caller.
  std::stable_sort(p.raid_groups.begin(), p.raid_groups.end(),
                   [](const RaidGroup& a, const RaidGroup& b) { return a.number < b.number; });
  return p;
}

// ---------------------------------------------------------------------------
// Pool cache.

LvmPoolPtr LvmPoolCache::GetPoolLocked(const std::string& id) const {
  // The caller must hold `mu`. A pool in `pools` wins over one in `tmp_pools` with the same ID.
  if (auto it = pools.find(id); it != pools.end()) return it->second;
  if (auto it = tmp_pools.find(id); it != tmp_pools.end()) return it->second;
  return nullptr;
}
LvmPoolPtr LvmPoolCache::GetPool(const std::string& id) const {
  RLock l(mu);
  return GetPoolLocked(id);
}
LvmPoolPtr LvmPoolCache::GetPoolByDevice(const std::string& device) const {
  RLock l(mu);
  auto it = device_pool_map.find(device);
  // The index can name an ID that neither map holds, since AddDevicePoolMap does not check it; the
  // lookup then gives null, as for an unknown device.
  return it == device_pool_map.end() ? nullptr : GetPoolLocked(it->second);
}
LvmPoolPtr LvmPoolCache::GetPoolByRaidGroupID(const std::string& raid_group_id) const {
  RLock l(mu);
  auto it = raid_pool_map.find(raid_group_id);
  return it == raid_pool_map.end() ? nullptr : GetPoolLocked(it->second);
}
LvmPoolPtr LvmPoolCache::GetPoolByName(const std::string& name) const {
  RLock l(mu);
  // Searches only `pools`, so a pool still in `tmp_pools` is not found by name. Each record is
  // locked in turn because its name can change without the cache lock.
  for (const auto& [_, p] : pools) {
    RLock pl(p->mu);
    if (p->name == name) return p;
  }
  return nullptr;
}
LvmPoolPtr LvmPoolCache::GetPoolByRaidGroupDevice(const std::string& device) const {
  RLock l(mu);
  for (const auto& [_, p] : pools) {
    RLock pl(p->mu);
    for (const auto& [__, g] : p->raid_groups) {
      if (g.device == device) return p;
    }
  }
  return nullptr;
}

// Maps each member's whole disk to its pool and its group, over both pool maps. Partitions are
// folded into their disk: "sda1" and "sda2" both land on "sda", and when they belong to different
// groups the one visited last stays.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> LvmPoolCache::GetDiskMapping() const {
  std::map<std::string, std::string> to_pool, to_group;
  RLock l(mu);
  for (const auto* m : {&pools, &tmp_pools}) {
    for (const auto& [_, p] : *m) {
      RLock pl(p->mu);
      for (const auto& [__, g] : p->raid_groups) {
        for (const auto& member : g.members) {
          std::string dev = ParseDeviceFromMember(member).first;
          to_pool[dev] = p->id;
          to_group[dev] = g.id;
        }
      }
    }
  }
  return {std::move(to_pool), std::move(to_group)};
}

std::vector<Pool> LvmPoolCache::ToPools() const {
  std::vector<Pool> out;
  {
    RLock l(mu);
    for (const auto* m : {&pools, &tmp_pools}) {
      // ToPool takes the pool's own lock, so that lock must not be held here already.
      for (const auto& [_, p] : *m) out.push_back(p->ToPool());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Pool& a, const Pool& b) { return a.number < b.number; });
  return out;
}

// Gives the pool a free number, enters it in `tmp_pools` and indexes its groups. The caller must
// hold `mu` exclusively, so that no other pool can take the same number meanwhile.
void LvmPoolCache::AddTmpPoolLocked(const LvmPoolPtr& pool) {
  std::set<int> used;
  for (const auto* m : {&pools, &tmp_pools}) {
    for (const auto& [_, p] : *m) {
      // A pool that is already in a map must not block its own number. The other pools are read
      // before this one is locked, so two pool locks are never held together here.
      if (p == pool) continue;
      RLock pl(p->mu);
      used.insert(p->number);
    }
  }
  std::vector<std::string> group_ids;
  std::string id;
  {
    Lock pl(pool->mu);
    pool->number = LowestFreeNumber(used);
    for (const auto& [gid, _] : pool->raid_groups) group_ids.push_back(gid);
    id = pool->id;
  }
  // Looks at `tmp_pools` only; AddFoundPool checks both maps itself before it calls. On a conflict
  // the maps stay as they were, but the pool already carries its new number.
  if (tmp_pools.count(id)) throw errors::Conflict(fmt::format("pool {} already exists", id));
  tmp_pools[id] = pool;
  for (const auto& gid : group_ids) {
    if (!gid.empty() && !id.empty()) raid_pool_map[gid] = id;
  }
}

void LvmPoolCache::AddTmpPool(const LvmPoolPtr& pool) {
  Lock l(mu);
  AddTmpPoolLocked(pool);
}

// Takes in a pool found on the disks, or returns false and changes nothing. The exclusive lock
// spans all checks and the insertion, so two reports of one pool cannot both pass.
bool LvmPoolCache::AddFoundPool(const LvmPoolPtr& pool) {
  Lock l(mu);
  for (const auto* m : {&tmp_pools, &pools}) {
    for (const auto& [_, p] : *m) {
      RLock pl(p->mu);
      // While a creation runs, the found pool could be the one being built; accepting it would
      // enter the same storage twice.
      if (p->is_executing && p->status == kPoolStatusCreating) return false;
    }
  }
  // The reported record is the caller's own, seen by no other thread.
  if (!pool->id.empty() && GetPoolLocked(pool->id)) return false;
  // A match by device or by any group is enough to refuse, so a pool already known under a
  // different ID is still recognised.
  if (!pool->device.empty() && device_pool_map.count(pool->device)) return false;
  for (const auto& [gid, _] : pool->raid_groups) {
    if (raid_pool_map.count(gid)) return false;
  }
  // Copied while the record is still private; once it is in the maps, its fields belong under its
  // own lock.
  const std::string id = pool->id, device = pool->device;
  AddTmpPoolLocked(pool);
  if (!device.empty()) device_pool_map[device] = id;
  return true;
}

void LvmPoolCache::EndCreation(const LvmPoolPtr& pool) {
  // The cache lock is needed besides the pool's: it keeps the flag from changing in the middle of
  // AddFoundPool, which holds the cache lock from its check for running creations to its
  // insertion.
  Lock l(mu);
  Lock pl(pool->mu);
  pool->is_executing = false;
}

// Moves the pool from `tmp_pools` to `pools` under the same ID, so the indexes stay valid.
// UpdatePoolID searches only `pools` and must therefore come after this.
void LvmPoolCache::PromotePool(const std::string& tmp_id) {
  Lock l(mu);
  if (tmp_id.empty()) throw errors::Invalid("tmp pool id is empty");
  auto it = tmp_pools.find(tmp_id);
  if (it == tmp_pools.end()) throw errors::NotFound(fmt::format("tmp pool {} not found", tmp_id));
  LvmPoolPtr p = it->second;
  Lock pl(p->mu);
  tmp_pools.erase(it);
  pools[tmp_id] = p;
}

// Gives a promoted pool its final ID. Map key, record and both indexes change under one exclusive
// lock, so no lookup sees the new ID in one and the old ID in another. Both failures are thrown
// before anything is changed.
void LvmPoolCache::UpdatePoolID(const std::string& tmp_id, const std::string& new_id) {
  Lock l(mu);
  if (tmp_id.empty() || new_id.empty()) throw errors::Invalid("tmp pool id or pool id is empty");
  auto it = pools.find(tmp_id);
  if (it == pools.end()) throw errors::NotFound(fmt::format("pool with tmp id {} not found", tmp_id));
  // This reference keeps the pool and its mutex alive while the map entry is erased below.
  LvmPoolPtr p = it->second;
  Lock pl(p->mu);
  p->id = new_id;
  pools.erase(it);
  pools[new_id] = p;
  if (!p->device.empty()) device_pool_map[p->device] = new_id;
  // The indexes store IDs, not pointers; an entry left at the old ID would make lookups by group
  // return null.
  for (const auto& [gid, _] : p->raid_groups) raid_pool_map[gid] = new_id;
}

void LvmPoolCache::DeletePool(const std::string& id) {
  Lock l(mu);
  // Keeps the record alive after both erases, as its fields are still needed for the indexes.
  // Being declared before the pool lock, it is also released after it, so the mutex is never
  // destroyed while locked.
  LvmPoolPtr p = GetPoolLocked(id);
  if (!p) return;
  pools.erase(id);
  tmp_pools.erase(id);
  RLock pl(p->mu);
  if (auto it = device_pool_map.find(p->device); it != device_pool_map.end()) device_pool_map.erase(it);
  for (const auto& [gid, _] : p->raid_groups) raid_pool_map.erase(gid);
}

void LvmPoolCache::AddDevicePoolMap(const std::string& device, const std::string& pool_id) {
  // Empty keys are kept out, or pools without a device would all share one entry.
  if (device.empty() || pool_id.empty()) return;
  Lock l(mu);
  device_pool_map[device] = pool_id;
}
void LvmPoolCache::DeleteDevicePoolMap(const std::string& device) {
  Lock l(mu);
  device_pool_map.erase(device);
}
void LvmPoolCache::AddRaidPoolMap(const std::string& raid_group_id, const std::string& pool_id) {
  if (raid_group_id.empty() || pool_id.empty()) return;
  Lock l(mu);
  raid_pool_map[raid_group_id] = pool_id;
}
void LvmPoolCache::DeleteRaidPoolMap(const std::string& raid_group_id) {
  Lock l(mu);
  raid_pool_map.erase(raid_group_id);
}
void LvmPoolCache::DeleteLegacyPool() {
  Lock l(mu);
  legacy_pool.reset();
}
std::shared_ptr<LegacyPool> LvmPoolCache::GetLegacyPool() const {
  RLock l(mu);
  // The shared pointer lets a caller finish with the legacy pool even if DeleteLegacyPool drops it
  // meanwhile.
  return legacy_pool;
}

// ---------------------------------------------------------------------------
// Disk.

DiskState LvmDisk::State() const {
  // The state shown to others: the dangling marks of a cache slot only cover an optimal stored
  // state, so a worse state is always visible. A running check shows as processing, a confirmed
  // dangling slot as foreign. Takes no lock; the disk must be locked by the caller.
  if (stored_state == kDiskStateOptimal) {
    if (dangling_check_cancel) return std::string(kDiskStateProcessing);
    if (is_dangling_cache_slot) return std::string(kDiskStateForeign);
  }
  return stored_state;
}

std::optional<std::uint32_t> LvmDisk::LifeSpan() const {
  // No slot data or an empty slot means the life span is unknown, which is not the same as zero.
  if (!slot_disk || !slot_disk->has_disk()) return std::nullopt;
  return GetDiskInfoLifeSpan(&slot_disk->disk().info());
}

void LvmDisk::SetExecuting(bool executing) {
  Lock l(mu);
  is_executing = executing;
}

DiskState LvmDisk::UpdateState(const DiskState& next, EventBus& bus) {
  Lock l(mu);
  DiskState old = State();
  // Throws before anything is stored or published. UpdateDisks respects the same flag and leaves
  // the stored state of an executing disk alone.
  if (is_executing) throw errors::Conflict(fmt::format("disk {} is executing", slot_id));
  DiskStateChangedEvent ev;
  ev.slot_id = slot_id;
  ev.enclosure_type = enclosure_type;
  ev.enclosure_index = enclosure_index;
  ev.old_state = old;
  ev.new_state = next;
  AnalyticsDiskStateChangedEvent an{model, firmware, old, next};
  // Conversion claims the disk: later calls throw until SetExecuting(false).
  if (next == kDiskStateConverting) is_executing = true;
  stored_state = next;
  bus.Publish(kEventDiskStateChanged, std::move(ev));
  bus.Publish(kEventAnalyticsDiskStateChanged, std::move(an));
  return old;
}

Disk LvmDisk::ToDisk() const {
  RLock l(mu);
  Disk d;
  // Copies just the DiskFacts part that both types inherit; the other fields follow one by one.
  static_cast<DiskFacts&>(d) = *this;
  d.slot_id = slot_id;
  d.pool_id = pool_id;
  d.raid_group_id = raid_group_id;
  d.is_global_hot_spare = is_global_hot_spare;
  d.is_local_hot_spare = is_local_hot_spare;
  d.state = State();
  d.life_span = LifeSpan();
  d.read_kbps = io_stat.read_kbps;
  d.write_kbps = io_stat.write_kbps;
  d.smart_test = latest_smart_test;
  d.smart_test_supported = SmartTestSupported();
  const norvi::firmware::storage::v2::DiskInfo* info =
      slot_disk && slot_disk->has_disk() ? &slot_disk->disk().info() : nullptr;
  // Scored from the stored state, not from State(): a dangling cache slot shown as foreign is
  // still scored as optimal. `info` is null for an empty slot.
  d.health_score = DiskHealthScore(stored_state, type, info);
  d.device = device;
  return d;
}

// ---------------------------------------------------------------------------
// Disk cache.

LvmDiskCache::LvmDiskCache(bool cache_slots, SmartSupportCheck smart_check, std::chrono::milliseconds dangling_delay)
    : is_cache_slots(cache_slots), smart_check_(std::move(smart_check)), dangling_delay_(dangling_delay) {}

// The background checks capture `this`, so they must be ended before the members go.
LvmDiskCache::~LvmDiskCache() { StopChecks(); }

// Puts an empty group in place before stopping the old one, so checks can be started again
// afterwards. The stop runs without checks_mu_: UpdatePools takes that mutex with a disk locked,
// and a check needs the disk lock, so waiting under the mutex could deadlock.
void LvmDiskCache::StopChecks() {
  auto checks = std::make_unique<vask::workers::TaskGroup>();
  {
    std::lock_guard l(checks_mu_);
    checks.swap(checks_);
  }
  checks->Stop();
}

LvmDiskPtr LvmDiskCache::GetDisk(const std::string& slot_id) const {
  RLock l(mu);
  auto it = disks.find(slot_id);
  return it == disks.end() ? nullptr : it->second;
}

// Names come in the order asked for. Unknown slots are skipped, so the result can be shorter than
// the request and must not be matched to it by position.
std::vector<DiskName> LvmDiskCache::GetNames(const std::vector<std::string>& slot_ids) const {
  RLock l(mu);
  std::vector<DiskName> out;
  for (const auto& s : slot_ids) {
    auto it = disks.find(s);
    if (it == disks.end()) continue;
    RLock dl(it->second->mu);
    out.push_back(it->second->Name());
  }
  return out;
}

std::map<std::string, DiskName> LvmDiskCache::GetDeviceNameMap() const {
  RLock l(mu);
  return device_to_disk_name;
}

std::map<std::string, std::uint64_t> LvmDiskCache::GetDiskSizeMap() const {
  RLock l(mu);
  std::map<std::string, std::uint64_t> out;
  for (const auto& [_, d] : disks) {
    RLock dl(d->mu);
    out[d->device] = d->size;
  }
  return out;
}

std::vector<Disk> LvmDiskCache::ToDisks() const {
  std::vector<Disk> out;
  RLock l(mu);
  for (const auto& [_, d] : disks) out.push_back(d->ToDisk());  // the map orders slot IDs as text
  return out;
}

std::vector<CacheSlot> LvmDiskCache::ToCacheSlots() const {
  std::vector<CacheSlot> out;
  for (auto& d : ToDisks()) {
    CacheSlot c;
    // Moves only the Disk part across; fields that CacheSlot adds keep their defaults.
    static_cast<Disk&>(c) = std::move(d);
    out.push_back(std::move(c));
  }
  return out;
}

// While set, UpdateDisks does not store a reported foreign state, and UpdatePools neither starts
// nor cancels dangling checks. The adding flag has only the second effect.
void LvmDiskCache::MarkCacheRemoving(bool flag) {
  Lock l(mu);
  is_cache_removing = flag;
}
void LvmDiskCache::MarkCacheAdding(bool flag) {
  Lock l(mu);
  is_cache_adding = flag;
}

void LvmDiskCache::Reset() {
  // The checks are stopped before the cache lock is taken, so that waiting for them blocks no one
  // who needs the cache.
  StopChecks();
  Lock l(mu);
  disks.clear();
  device_to_disk_name.clear();
}

// Merges the reported disks into the held records. Slots absent from `records` are left as they
// are. Events are collected in the loop and sent at the end, because the data for new hot spares
// depends on all disks.
void LvmDiskCache::UpdateDisks(std::vector<LvmDiskPtr> records, EventBus& bus,
                               const std::map<std::string, int>& pool_numbers,
                               const std::map<std::string, std::uint64_t>& recommended_sizes,
                               const SmartTestLookup& lookup) {
  auto supported = [&](const std::string& device) { return smart_check_ ? smart_check_(device) : false; };
  auto latest = [&](const std::string& slot, const std::string& serial) -> std::optional<SmartTestDB> {
    // Test results belong to a drive, not to a slot, so without a serial there is nothing to look
    // up.
    if (!lookup || serial.empty()) return std::nullopt;
    return lookup(slot, is_cache_slots, serial);
  };

  // Held until the return, through the publishing too, so a handler run on this thread must not
  // call back into this cache.
  Lock l(mu);
  std::vector<DiskStateChangedEvent> state_events;
  std::vector<AnalyticsDiskStateChangedEvent> analytics;
  std::vector<DiskStatUpdatedEvent> stats;
  std::map<DiskSectorFormat, std::vector<DiskName>> by_sector_format;

  for (auto& r : records) {
    auto it = disks.find(r->slot_id);
    // A slot seen for the first time takes over the record itself and publishes nothing, so the
    // first fill of the cache causes no burst of events.
    if (it == disks.end()) {
      r->smart_test_supported = supported(r->device);
      r->latest_smart_test = latest(r->slot_id, r->serial);
      if (!r->device.empty() && !r->type.empty()) device_to_disk_name[r->device] = r->Name();
      disks[r->slot_id] = r;
      continue;
    }
    LvmDisk& d = *it->second;
    Lock dl(d.mu);
    // Taken before any field is overwritten; the comparisons down to the serial check need the old
    // values as well.
    DiskState old_state = d.State();
    DiskStateChangedEvent ev;
    ev.slot_id = d.slot_id;
    ev.enclosure_type = d.enclosure_type;
    ev.enclosure_index = d.enclosure_index;
    ev.old_state = old_state;
    ev.is_global_hot_spare = d.is_global_hot_spare;
    ev.risk_reasons = r->risk_reasons;
    ev.sector_format = r->sector_format;
    ev.size = r->size;
    ev.rpm = r->rpm;
    // A record for an emptied slot may lack the type; the event then names the type last known.
    ev.type = r->type.empty() ? d.type : r->type;
    bool new_spare = r->is_global_hot_spare && !d.is_global_hot_spare;
    bool removed_spare = d.is_global_hot_spare && !r->is_global_hot_spare;
    if (!new_spare && !r->pool_id.empty()) by_sector_format[r->sector_format].push_back(r->Name());
    // A running operation owns the stored state, and during a cache removal a foreign report is
    // ignored; the other fields are still updated.
    if (!d.is_executing && !(r->stored_state == kDiskStateForeign && is_cache_removing)) d.stored_state = r->stored_state;
    bool stat_changed = false;
    // A zero timestamp means that the report carries no throughput sample, so the last one is
    // kept.
    if (r->io_stat.timestamp != Time{}) {
      stat_changed = d.io_stat.timestamp != r->io_stat.timestamp;
      d.io_stat = r->io_stat;
    }
    if (d.temperature != r->temperature || d.bad_sector_count != r->bad_sector_count ||
        d.LifeSpan() != r->LifeSpan())
      stat_changed = true;
    // With the same serial the stored test result stays and only a new device name calls for
    // another support check. Another serial is another drive, so both are looked up afresh.
    if (d.serial == r->serial) {
      if (d.device != r->device) d.smart_test_supported = supported(r->device);
    } else {
      d.latest_smart_test = latest(r->slot_id, r->serial);
      d.smart_test_supported = supported(r->device);
    }
    d.slot_disk = r->slot_disk;
    d.device = r->device;
    d.pool_id = r->pool_id;
    d.raid_group_id = r->raid_group_id;
    d.is_global_hot_spare = r->is_global_hot_spare;
    d.is_local_hot_spare = r->is_local_hot_spare;
    static_cast<DiskFacts&>(d) = *r;
    d.assignment_state = r->assignment_state;
    DiskState new_state = d.State();
    if (!d.device.empty() && !d.type.empty()) device_to_disk_name[d.device] = d.Name();

    // A repair reported without pool is held back until it ends; the event
    // that follows names the state from before the repair.
    bool held = new_state == kDiskStateRepairing && r->pool_id.empty();
    bool restored = false;
    if (held && !d.repairing_missing_pool_id) {
      d.repairing_missing_pool_id = true;
      d.repairing_missing_pool_id_old_state = old_state;
    } else if (!held && d.repairing_missing_pool_id) {
      d.repairing_missing_pool_id = false;
      ev.old_state = d.repairing_missing_pool_id_old_state;
      restored = true;
    }
    if (stat_changed) {
      DiskStatUpdatedEvent s;
      s.pool_ids = {d.pool_id};
      s.slot_id = d.slot_id;
      s.type = d.type;
      s.serial = d.serial;
      s.is_cache_slots = is_cache_slots;
      s.temperature = d.temperature;
      s.io_stat = d.io_stat;
      s.bad_sector_count = d.bad_sector_count;
      s.life_span = d.LifeSpan();
      s.timestamp = std::chrono::system_clock::now();
      stats.push_back(std::move(s));
    }
    // Example: a disk goes from optimal to repairing without a pool, so nothing is sent. The next
    // report names the pool: the state is still repairing, but `restored` sends the event as
    // optimal to repairing. A hot spare change is sent even while a repair is held.
    if ((old_state != new_state && !held) || new_spare || removed_spare || restored) {
      ev.new_state = new_state;
      auto pn = pool_numbers.find(r->pool_id);
      ev.pool_number = r->pool_id.empty() || pn == pool_numbers.end() ? 0 : pn->second;
      ev.pool_id = r->pool_id;
      ev.is_new_global_hot_spare = new_spare;
      ev.is_removed_global_hot_spare = removed_spare;
      state_events.push_back(std::move(ev));
    }
    // Analytics compares the plain states, so a held repair is reported here at once and not
    // repeated when it is released.
    if (old_state != new_state) analytics.push_back({r->model, r->firmware, old_state, new_state});
  }

  std::map<DiskType, std::uint64_t> recommended;
  for (const auto& [_, d] : disks) {
    RLock dl(d->mu);
    auto it = recommended_sizes.find(d->raid_group_id);
    std::uint64_t size = it == recommended_sizes.end() ? 0 : it->second;
    // The largest size any group asks for, by disk type: groups of 500 and 800 on one type give
    // 800. This runs after the merge, so it sees the new group of each disk. Disks outside a group
    // count as 0.
    recommended[d->type] = std::max(recommended[d->type], size);
  }
  for (auto& ev : state_events) {
    ev.recommended_disk_size = recommended[ev.type];
    if (!ev.is_new_global_hot_spare) continue;
    // Size is checked first, so a spare that is too small is reported as such even when the sector
    // formats differ too. An equal size is enough.
    if (ev.size < ev.recommended_disk_size) {
      ev.limited_global_hot_spare_type = kLimitedGlobalHotSpareSmaller;
    } else if (by_sector_format.size() > 1) {
      ev.limited_global_hot_spare_type = kLimitedGlobalHotSpareSectorNotSupported;
    } else {
      ev.limited_global_hot_spare_type = kLimitedGlobalHotSpareNone;
    }
    ev.same_sector_format_disk_names = by_sector_format[ev.sector_format];
  }
  std::string_view state_name = is_cache_slots ? kEventCacheSlotStateChanged : kEventDiskStateChanged;
  for (auto& ev : state_events) bus.Publish(state_name, std::move(ev));
  for (auto& ev : analytics) bus.Publish(kEventAnalyticsDiskStateChanged, std::move(ev));
  for (auto& ev : stats) bus.Publish(kEventDiskStatUpdated, std::move(ev));
}

// Reassigns every disk to the pool and group mapped to its device; a disk missing from a map loses
// the old value. The bus comes as a shared pointer because a dangling check can outlive this call.
void LvmDiskCache::UpdatePools(const std::map<std::string, std::string>& device_pool,
                               const std::map<std::string, std::string>& device_raid_group,
                               const std::shared_ptr<EventBus>& bus) {
  std::vector<DiskStateChangedEvent> events;
  std::vector<AnalyticsDiskStateChangedEvent> analytics;
  {
    Lock l(mu);
    for (const auto& [_, d] : disks) {
      Lock dl(d->mu);
      auto p = device_pool.find(d->device);
      d->pool_id = p == device_pool.end() ? "" : p->second;
      auto g = device_raid_group.find(d->device);
      d->raid_group_id = g == device_raid_group.end() ? "" : g->second;
      // While a cache is being added or removed, an assigned slot can lack a pool for a moment, so
      // it is not judged then.
      if (is_cache_slots && !is_cache_adding && !is_cache_removing) {
        if (auto ev = CheckDanglingCacheSlot(d, bus)) {
          analytics.push_back({d->model, d->firmware, ev->old_state, ev->new_state});
          events.push_back(std::move(*ev));
        }
      }
    }
  }
  std::string_view state_name = is_cache_slots ? kEventCacheSlotStateChanged : kEventDiskStateChanged;
  // Sent after both locks are released, so handlers may read the cache and its disks.
  for (auto& ev : events) bus->Publish(state_name, std::move(ev));
  for (auto& ev : analytics) bus->Publish(kEventAnalyticsDiskStateChanged, std::move(ev));
}

namespace {

// An assigned, healthy slot that belongs to no pool. The test uses the stored state: State() turns
// to processing once a check runs, which would make the condition cancel its own check.
bool DanglingCondition(const LvmDisk& d) {
  return d.assignment_state == kDiskAssignmentAssigned && d.pool_id.empty() && d.stored_state == kDiskStateOptimal;
}

DiskStateChangedEvent SlotStateEvent(const LvmDisk& d) {
  DiskStateChangedEvent ev;
  ev.slot_id = d.slot_id;
  ev.enclosure_type = d.enclosure_type;
  ev.enclosure_index = d.enclosure_index;
  // Reads the state at the time of the call, so the event must be built before the disk is
  // changed; the caller fills in new_state.
  ev.old_state = d.State();
  ev.is_global_hot_spare = d.is_global_hot_spare;
  ev.type = d.type;
  ev.risk_reasons = d.risk_reasons;
  ev.sector_format = d.sector_format;
  ev.size = d.size;
  ev.rpm = d.rpm;
  return ev;
}

}  // namespace

// Called with the disk locked.
std::optional<DiskStateChangedEvent> LvmDiskCache::CheckDanglingCacheSlot(const LvmDiskPtr& dp,
                                                                          const std::shared_ptr<EventBus>& bus) {
  // A dangling slot goes from optimal to processing at once and to foreign when the delay ends;
  // once it has a pool again, this call takes it back to optimal. A slot already being checked or
  // already marked is left alone, so the delay does not restart at each update.
  LvmDisk& d = *dp;
  DiskStateChangedEvent ev = SlotStateEvent(d);
  if (!DanglingCondition(d)) {
    if (d.dangling_check_cancel) {
      // The running check may already be awake and waiting for this disk's lock; the stop request
      // makes it give up once it gets the lock.
      d.dangling_check_cancel->request_stop();
      d.dangling_check_cancel.reset();
    }
    d.is_dangling_cache_slot = false;
  } else if (!d.is_dangling_cache_slot && !d.dangling_check_cancel) {
    auto source = std::make_shared<std::stop_source>();
    d.dangling_check_cancel = source;
    std::lock_guard l(checks_mu_);
    // The task holds the disk and the bus by shared pointer, so both live until it ends, even if
    // the slot leaves the cache.
    checks_->Start([this, source, dp, bus](std::stop_token own) {
      // Two things can end a check: the disk's own source, when the slot recovers, and the group's
      // token in StopChecks. This passes the second on to the first, so one token is enough for
      // the sleep.
      std::stop_callback forward(own, [source] { source->request_stop(); });
      CheckDanglingCacheSlotAfter(source->get_token(), dp, bus);
    });
  }
  ev.new_state = d.State();
  if (ev.new_state == ev.old_state) return std::nullopt;
  return ev;
}

void LvmDiskCache::CheckDanglingCacheSlotAfter(std::stop_token stop, LvmDiskPtr dp, std::shared_ptr<EventBus> bus) {
  if (!SleepFor(stop, dangling_delay_)) return;
  DiskStateChangedEvent ev;
  AnalyticsDiskStateChangedEvent an;
  {
    Lock dl(dp->mu);
    // A cancel can arrive between the end of the sleep and the lock. Cancelling happens under the
    // same lock, so past this point the handle on the disk is still this check's own.
    if (stop.stop_requested()) return;
    ev = SlotStateEvent(*dp);
    an.model = dp->model;
    an.firmware_version = dp->firmware;
    if (dp->dangling_check_cancel) {
      dp->dangling_check_cancel->request_stop();
      // Must be cleared before State() is read below, which would otherwise still say processing.
      dp->dangling_check_cancel.reset();
    }
    // Tested again because the disk may have changed during the delay; if it is no longer
    // dangling, it simply returns to its stored state.
    if (DanglingCondition(*dp)) dp->is_dangling_cache_slot = true;
    ev.new_state = dp->State();
    an.old_state = ev.old_state;
    an.new_state = ev.new_state;
  }
  // Both are equal when the stored state stopped being optimal during the delay, as it then hid
  // the check; there is no change to report.
  if (ev.old_state == ev.new_state) return;
  bus->Publish(kEventCacheSlotStateChanged, std::move(ev));
  bus->Publish(kEventAnalyticsDiskStateChanged, std::move(an));
}

}  // namespace sundrel::storage
