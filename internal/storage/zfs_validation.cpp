#include "internal/storage/zfs_validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "internal/storage/errors.h"

namespace sundrel::storage {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// A rule's own refusal.
Error Rule(std::string text) { return Error(Kind::kInvalid, std::move(text), std::string(codes::kValidationFailed)); }

// Runs a check and puts `context` before what it throws: "<context>: <error>".
template <typename F>
void Within(const std::string& context, F&& check) {
  try {
    check();
  } catch (const Error& e) {
    throw Error(context, e);
  }
}

bool In(std::string_view word, const std::vector<std::string_view>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The pool's disks, as records and as public records.
struct PoolDisks {
  std::vector<std::shared_ptr<ZfsDisk>> records;
  std::vector<Disk> views;
};

PoolDisks DisksOfPool(const ZfsPool& pool, const ZfsDiskCache& disks) {
  std::string id;
  {
    std::shared_lock lock(pool.mu);
    id = pool.id;
  }
  PoolDisks out;
  out.records = disks.GetDisksByPoolID(id);
  for (const auto& d : out.records) out.views.push_back(d->ToDisk());
  return out;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Refuses a group (by `group`, named `word`) with members the pool has taken
// offline.
void RefuseOfflineDisks(const std::vector<std::shared_ptr<ZfsDisk>>& pool_disks, const std::string& group_id,
                        std::string ZfsDiskFields::*group, std::string_view word) {
  std::vector<std::string> slots;
  for (const auto& d : pool_disks) {
    std::shared_lock lock(d->mu);
    if ((*d).*group == group_id && d->state_from_pool == kPoolDiskStateOffline) slots.push_back(d->slot_id);
  }
  if (slots.empty()) return;
  throw WrapDetail(ErrValidationFailed(),
                   fmt::format("{} has offline disks (slots: {}), please online or replace them before expanding", word,
                               fmt::join(slots, ", ")));
}

// The group to test for a running operation: the raid group, else the
// metadata group.
std::string GroupOf(const std::string& raid_group_id, const std::string& metadata_group_id) {
  return raid_group_id.empty() ? metadata_group_id : raid_group_id;
}

const std::vector<std::string_view> kSystemBusy = {kPoolStatusCreating, kPoolStatusFormatting, kPoolStatusExpanding,
                                                   kPoolStatusRemoving};

}  // namespace

// ---------------------------------------------------------------------------
// Rule helpers.

void ValidateRAIDConfiguration(const RaidLevel& level, std::size_t count) {
  struct Need {
    std::string_view level;
    std::size_t count;
    bool exact;
  };
  static constexpr Need kNeeds[] = {
      {kRaidLevelMirror, 2, true}, {kRaidLevelZ1, 3, false}, {kRaidLevelZ2, 4, false}, {kRaidLevelZ3, 5, false}};
  for (const auto& n : kNeeds) {
    if (level != n.level) continue;
    if (n.exact && count != n.count) {
      throw Rule(fmt::format("{} requires exactly {} devices, got {}", level, n.count, count));
    }
    if (!n.exact && count < n.count) {
      throw Rule(fmt::format("{} requires at least {} devices, got {}", level, n.count, count));
    }
    return;
  }
  throw Rule(fmt::format("unsupported RAID level: {}", level));
}

void ValidateDiskCount(std::size_t count) {
  if (count > kZfsMaxDisksPerGroup) {
    throw Rule(fmt::format("raid group cannot have more than {} disks, got {}", kZfsMaxDisksPerGroup, count));
  }
}

void ValidateDiskTypes(const std::vector<Disk>& disks) {
  for (std::size_t i = 1; i < disks.size(); ++i) {
    if (disks[i].type != disks[0].type) {
      throw Rule(fmt::format("cannot mix disk types in same group: disk {} is {} but disk 0 is {}", i, disks[i].type,
                             disks[0].type));
    }
  }
}

void ValidateMetadataGroup(const std::vector<Disk>& disks) {
  if (disks.size() < 2) {
    throw Rule(fmt::format("metadata group requires at least 2 SSDs, got {} disks", disks.size()));
  }
  for (std::size_t i = 0; i < disks.size(); ++i) {
    if (disks[i].type != kDiskTypeSSD) {
      throw Rule(fmt::format("metadata group disk {} must be SSD, found {}", i, disks[i].type));
    }
  }
}

void ValidateLocation(const std::vector<Disk>& disks) {
  for (std::size_t i = 1; i < disks.size(); ++i) {
    if (disks[i].location != disks[0].location) {
      throw Rule(fmt::format("all disks must be from the same location. Disk (SlotID: {}) has Location {}, expected {}",
                             disks[i].slot_id, disks[i].location, disks[0].location));
    }
  }
}

void ValidateAddVdevDiskType(const std::vector<Disk>& new_disks, const std::vector<Disk>& pool_disks) {
  if (new_disks.empty() || pool_disks.empty()) return;
  if (new_disks[0].type != pool_disks[0].type) {
    throw Rule(fmt::format("new vdev disk {} type ({}) does not match pool disk type ({})", new_disks[0].slot_id,
                           new_disks[0].type, pool_disks[0].type));
  }
}

void ValidateExpandDiskSize(const std::vector<Disk>& group_disks, const Disk& new_disk) {
  if (group_disks.empty()) return;
  auto smallest = std::min_element(group_disks.begin(), group_disks.end(), [](const Disk& a, const Disk& b) {
                    return a.size < b.size;
                  })->size;
  if (new_disk.size < smallest) {
    throw Rule(
        fmt::format("new disk size ({}) is smaller than minimum existing disk size ({})", new_disk.size, smallest));
  }
}

void ValidateReplaceDiskSize(const ZfsPool& pool, const std::string& raid_group_id,
                             const std::string& metadata_group_id, const Disk& new_disk) {
  std::uint64_t recommended = 0;
  std::string_view word;
  {
    std::shared_lock lock(pool.mu);
    if (!raid_group_id.empty()) {
      word = "raid group";
      if (auto it = pool.raid_groups.find(raid_group_id); it != pool.raid_groups.end()) {
        recommended = it->second.recommended_disk_size;
      }
    } else if (!metadata_group_id.empty()) {
      word = "metadata group";
      if (auto it = pool.metadata_groups.find(metadata_group_id); it != pool.metadata_groups.end()) {
        recommended = it->second.recommended_disk_size;
      }
    }
  }
  if (recommended == 0) {
    throw Rule(fmt::format("failed to get recommended size for raid group({}) or metadata group({})", raid_group_id,
                           metadata_group_id));
  }
  if (new_disk.size < recommended) {
    throw Rule(
        fmt::format("new disk size ({}) is smaller than {} recommended size ({})", new_disk.size, word, recommended));
  }
}

void ValidateReplaceSectorFormat(const Disk& new_disk, const Disk& old_disk) {
  if ((new_disk.sector_format == kDiskSectorFormat4KN) != (old_disk.sector_format == kDiskSectorFormat4KN)) {
    throw Rule(fmt::format("sector format {} is not compatible with {} (4KN cannot mix with 512N/512E)",
                           new_disk.sector_format, old_disk.sector_format));
  }
}

void ValidateRaidGroupHasNoOfflineDisk(const std::vector<std::shared_ptr<ZfsDisk>>& pool_disks,
                                       const std::string& group_id) {
  RefuseOfflineDisks(pool_disks, group_id, &ZfsDiskFields::raid_group_id, "raid group");
}

void ValidateMetadataGroupHasNoOfflineDisk(const std::vector<std::shared_ptr<ZfsDisk>>& pool_disks,
                                           const std::string& group_id) {
  RefuseOfflineDisks(pool_disks, group_id, &ZfsDiskFields::metadata_group_id, "metadata group");
}

void CheckPoolNotInStatus(const ZfsPool& pool, const std::vector<std::string_view>& statuses) {
  std::string name;
  PoolStatus status;
  {
    std::shared_lock lock(pool.mu);
    name = pool.name;
    status = pool.Status();
  }
  if (In(status, statuses)) throw WrapDetail(ErrValidationFailed(), fmt::format("{} is in {} state", name, status));
}

void CheckNoPoolInStatus(const ZfsPoolCache& pools, const std::vector<std::string_view>& statuses) {
  for (const auto& p : pools.Pools()) CheckPoolNotInStatus(*p, statuses);
  for (const auto& p : pools.TmpPools()) CheckPoolNotInStatus(*p, statuses);
}

void CheckRaidGroupNotInStatus(const ZfsPool& pool, const std::string& group_id,
                               const std::vector<std::string_view>& statuses) {
  if (group_id.empty()) return;
  PoolStatus status;
  std::string active;
  {
    std::shared_lock lock(pool.mu);
    status = pool.Status();
    active = pool.active_raid_group_id;
  }
  if (group_id == active && In(status, statuses)) {
    throw WrapDetail(ErrValidationFailed(), fmt::format("raid group {} is in {} state", group_id, status));
  }
}

void ValidateCacheSlotsNotAssigned(const ZfsCacheSlotCache& cache_slots) {
  auto slots = cache_slots.CacheSlots();
  if (slots.empty()) throw Error("no cache slots available", ErrCacheSlotNotFound());
  for (const auto& s : slots) {
    std::shared_lock lock(s->mu);
    if (!s->pool_ids.empty()) {
      throw Error(
          fmt::format("cache slot {} is already assigned to pools [{}]", s->slot_id, fmt::join(s->pool_ids, " ")),
          ErrCacheAlreadyExist());
    }
  }
}

void ValidateHasOptimalCacheSlot(const ZfsCacheSlotCache& cache_slots) {
  for (const auto& s : cache_slots.CacheSlots()) {
    std::shared_lock lock(s->mu);
    if (s->State() == kDiskStateOptimal) return;
  }
  throw Error("no cache slots in optimal state", ErrCacheSlotNotFound());
}

void ValidateFreeDisks(const ZfsPoolCache& pools, const ZfsDiskCache& disks, const std::vector<std::string>& slot_ids) {
  // The device keys every pool of this console lists, temporary pools too.
  std::set<std::string> taken;
  for (const auto& list : {pools.Pools(), pools.TmpPools()}) {
    for (const auto& p : list) {
      std::shared_lock lock(p->mu);
      for (const auto* groups : {&p->raid_groups, &p->metadata_groups}) {
        for (const auto& [_, g] : *groups) {
          for (const auto& m : g.members) taken.insert(m.name);
        }
      }
      for (const auto& [name, _] : p->spares) taken.insert(name);
    }
  }
  for (const auto& slot_id : slot_ids) {
    auto d = disks.GetDisk(slot_id);
    if (!d) {
      throw Error(Kind::kInvalid, std::string(ErrValidationFailed().what()),
                  WrapDetail(ErrDiskNotFound(), fmt::format("slot {}", slot_id)),
                  std::string(codes::kValidationFailed));
    }
    const std::string key = d->PreferredDeviceKey();
    std::shared_lock lock(d->mu);
    const bool in_pool = !d->pool_id.empty() || !d->raid_group_id.empty() || !d->metadata_group_id.empty() ||
                         d->is_global_hot_spare || (!key.empty() && taken.count(key) != 0);
    if (in_pool || !d->operation_status.empty()) {
      throw WrapDetail(ErrValidationFailed(), fmt::format("disk {} is in use", slot_id));
    }
  }
}

// ---------------------------------------------------------------------------
// Lookups.

std::vector<Disk> GetDisksBySlotIDs(const ZfsDiskCache& disks, const std::vector<std::string>& slot_ids) {
  std::vector<Disk> out;
  for (const auto& id : slot_ids) {
    if (auto d = disks.GetDisk(id)) out.push_back(d->ToDisk());
  }
  return out;
}

std::vector<std::string> ConvertPreferredDeviceKeysToSlotIDs(const ZfsDiskCache& disks,
                                                             const std::vector<std::string>& device_keys) {
  std::vector<std::string> out;
  for (const auto& key : device_keys) {
    if (auto slot = disks.SlotIDOfDevice(key)) out.push_back(*slot);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Request routines.

void ValidateCreatePool(const ZfsPoolCache& pools, const ZfsDiskCache& disks, const PoolCreateOpts& opts) {
  for (std::size_t i = 0; i < opts.raid_groups.size(); ++i) {
    const auto& ids = opts.raid_groups[i].slot_ids;
    Within(fmt::format("raid group {} validation failed", i + 1), [&] {
      ValidateRAIDConfiguration(opts.prefer_level, ids.size());
      ValidateDiskCount(ids.size());
      ValidateDiskTypes(GetDisksBySlotIDs(disks, ids));
    });
  }
  if (opts.metadata_groups.size() > kZfsMaxMetadataGroups) {
    Within("metadata group count validation failed", [&] {
      throw Rule(fmt::format("a pool can have at most {} metadata group, got {}", kZfsMaxMetadataGroups,
                             opts.metadata_groups.size()));
    });
  }
  for (std::size_t j = 0; j < opts.metadata_groups.size(); ++j) {
    const auto& ids = opts.metadata_groups[j].slot_ids;
    Within(fmt::format("metadata group {} validation failed", j + 1), [&] {
      ValidateMetadataGroup(GetDisksBySlotIDs(disks, ids));
      ValidateDiskCount(ids.size());
    });
  }
  std::vector<std::string> all;
  for (const auto& g : opts.raid_groups) Append(all, g.slot_ids);
  for (const auto& g : opts.metadata_groups) Append(all, g.slot_ids);
  Within("validate location failed", [&] { ValidateLocation(GetDisksBySlotIDs(disks, all)); });
  Within("check system pools validation failed", [&] { CheckNoPoolInStatus(pools, kSystemBusy); });
  ValidateFreeDisks(pools, disks, all);
}

void ValidateUpdatePool(const ZfsPoolCache& pools, const ZfsPool& pool, const ZfsDiskCache& disks,
                        const PoolUpdateOpts& opts) {
  const PoolDisks pool_disks = DisksOfPool(pool, disks);

  std::vector<std::string> requested;
  for (const auto& g : opts.new_raid_groups) Append(requested, g.slot_ids);
  for (const auto& g : opts.new_metadata_groups) Append(requested, g.slot_ids);
  for (const auto& g : opts.expand_raid_groups) Append(requested, g.slot_ids);
  for (const auto& g : opts.expand_metadata_groups) Append(requested, g.slot_ids);
  std::vector<Disk> located;
  if (!pool_disks.views.empty()) located.push_back(pool_disks.views.front());
  for (auto& d : GetDisksBySlotIDs(disks, requested)) located.push_back(std::move(d));
  Within("validate location failed", [&] { ValidateLocation(located); });

  RaidLevel level;
  std::string name;
  std::size_t existing_metadata_groups = 0;
  {
    std::shared_lock lock(pool.mu);
    level = pool.raid_level;
    name = pool.name;
    existing_metadata_groups = pool.metadata_groups.size();
  }

  for (std::size_t i = 0; i < opts.new_raid_groups.size(); ++i) {
    const auto& ids = opts.new_raid_groups[i].slot_ids;
    const auto group = GetDisksBySlotIDs(disks, ids);
    Within(fmt::format("new vdev {} validate disk type failed", i + 1),
           [&] { ValidateAddVdevDiskType(group, pool_disks.views); });
    Within(fmt::format("new vdev {} validate RAID configuration failed", i + 1),
           [&] { ValidateRAIDConfiguration(level, ids.size()); });
    Within(fmt::format("new vdev {} validate disk count failed", i + 1), [&] { ValidateDiskCount(ids.size()); });
    Within(fmt::format("new vdev {} validate disk types failed", i + 1), [&] { ValidateDiskTypes(group); });
  }
  for (std::size_t j = 0; j < opts.new_metadata_groups.size(); ++j) {
    const auto& ids = opts.new_metadata_groups[j].slot_ids;
    Within(fmt::format("new special vdev {} validate metadata group failed", j + 1),
           [&] { ValidateMetadataGroup(GetDisksBySlotIDs(disks, ids)); });
    Within(fmt::format("new special vdev {} validate disk count failed", j + 1),
           [&] { ValidateDiskCount(ids.size()); });
  }
  const std::size_t metadata_groups = opts.new_metadata_groups.size() + existing_metadata_groups;
  if (metadata_groups > kZfsMaxMetadataGroups) {
    Within("metadata group count validation failed", [&] {
      throw Rule(
          fmt::format("a pool can have at most {} metadata group, got {}", kZfsMaxMetadataGroups, metadata_groups));
    });
  }

  for (const auto& e : opts.expand_raid_groups) {
    const auto new_disks = GetDisksBySlotIDs(disks, e.slot_ids);
    std::vector<std::string> member_keys;
    {
      std::shared_lock lock(pool.mu);
      auto it = pool.raid_groups.find(e.raid_group_id);
      if (it == pool.raid_groups.end()) throw Rule(fmt::format("vdev {} not found", e.raid_group_id));
      if (it->second.current_level == kRaidLevelMirror) {
        throw Rule(fmt::format("vdev {} is mirror, cannot expand", e.raid_group_id));
      }
      for (const auto& m : it->second.members) member_keys.push_back(m.name);
    }
    const auto current = GetDisksBySlotIDs(disks, ConvertPreferredDeviceKeysToSlotIDs(disks, member_keys));
    for (const auto& d : new_disks) {
      Within("vdev validate disk size failed", [&] { ValidateExpandDiskSize(current, d); });
    }
    Within(fmt::format("raid group {} validation failed", e.raid_group_id),
           [&] { ValidateRaidGroupHasNoOfflineDisk(pool_disks.records, e.raid_group_id); });
  }
  for (const auto& e : opts.expand_metadata_groups) {
    bool found = false;
    {
      std::shared_lock lock(pool.mu);
      found = pool.metadata_groups.count(e.metadata_group_id) != 0;
    }
    if (!found) throw Rule(fmt::format("metadata group {} not found", e.metadata_group_id));
    Within(fmt::format("metadata group {} validation failed", e.metadata_group_id),
           [&] { ValidateMetadataGroupHasNoOfflineDisk(pool_disks.records, e.metadata_group_id); });
  }

  Within("system pools validate status failed", [&] { CheckNoPoolInStatus(pools, kSystemBusy); });
  Within(fmt::format("{} validate status failed", name), [&] {
    CheckPoolNotInStatus(pool,
                         {kPoolStatusFormatting, kPoolStatusExpanding, kPoolStatusRepairing, kPoolStatusReplacing,
                          kPoolStatusSyncing, kPoolStatusScrubbing, kPoolStatusScrubbingPaused, kPoolStatusSuspended});
  });
  ValidateFreeDisks(pools, disks, requested);
}

void ValidateReplaceDiskRequests(const ZfsPool& pool, const ZfsDiskCache& disks, const DiskReplacesOpts& opts) {
  Within("validate pool status failed", [&] {
    CheckPoolNotInStatus(pool, {kPoolStatusCreating, kPoolStatusFormatting, kPoolStatusRemoving, kPoolStatusUpdating,
                                kPoolStatusSuspended});
  });
  for (const auto& r : opts.replaces) {
    if (r.old_slot_id == r.new_slot_id) {
      throw WrapDetail(ErrValidationFailed(), "old disk and new disk are the same");
    }
    auto old_record = disks.GetDisk(r.old_slot_id);
    if (!old_record) throw WrapDetail(ErrDiskNotFound(), fmt::format("slot {}", r.old_slot_id));
    auto new_record = disks.GetDisk(r.new_slot_id);
    if (!new_record) throw WrapDetail(ErrDiskNotFound(), fmt::format("slot {}", r.new_slot_id));
    const Disk old_disk = old_record->ToDisk();
    const Disk new_disk = new_record->ToDisk();
    Within("validate location failed", [&] { ValidateLocation({new_disk, old_disk}); });
    std::string raid_group_id, metadata_group_id;
    {
      std::shared_lock lock(old_record->mu);
      raid_group_id = old_record->raid_group_id;
      metadata_group_id = old_record->metadata_group_id;
    }
    Within("validate raid group status failed", [&] {
      CheckRaidGroupNotInStatus(pool, GroupOf(raid_group_id, metadata_group_id),
                                {kPoolStatusExpanding, kPoolStatusReplacing, kPoolStatusRepairing, kPoolStatusSyncing});
    });
    Within("validate replace disk size failed",
           [&] { ValidateReplaceDiskSize(pool, raid_group_id, metadata_group_id, new_disk); });
    if (new_disk.type != old_disk.type) {
      Within("validate replace disk type failed", [&] {
        throw Rule(fmt::format("new disk type ({}) does not match old disk type ({})", new_disk.type, old_disk.type));
      });
    }
    Within("validate replace sector format failed", [&] { ValidateReplaceSectorFormat(new_disk, old_disk); });
  }
}

void ValidateOfflineDiskRequest(const ZfsPool& pool, const ZfsDiskCache& disks, const std::string& slot_id) {
  Within("cannot offline disk", [&] {
    CheckPoolNotInStatus(pool, {kPoolStatusCreating, kPoolStatusFormatting, kPoolStatusRemoving, kPoolStatusScrubbing,
                                kPoolStatusScrubbingPaused, kPoolStatusSuspended});
  });
  auto d = disks.GetDisk(slot_id);
  if (!d) throw WrapDetail(ErrDiskNotFound(), fmt::format("slot {}", slot_id));
  DiskState state;
  std::string raid_group_id, metadata_group_id, key;
  {
    std::shared_lock lock(d->mu);
    state = d->State();
    raid_group_id = d->raid_group_id;
    metadata_group_id = d->metadata_group_id;
    key = d->PreferredDeviceKey();
  }
  if (state != kDiskStateOptimal && state != kDiskStateAtRisk) {
    throw WrapDetail(ErrValidationFailed(),
                     fmt::format("disk state must be Optimal or At Risk, current state: {}", state));
  }
  if (key.empty()) throw WrapDetail(ErrValidationFailed(), "device partition not found");
  Within("cannot offline disk", [&] {
    CheckRaidGroupNotInStatus(pool, GroupOf(raid_group_id, metadata_group_id),
                              {kPoolStatusSyncing, kPoolStatusExpanding, kPoolStatusRepairing, kPoolStatusReplacing});
  });
}

void ValidateEraseDiskRequest(const ZfsPool& pool, const ZfsDiskCache& disks, const std::string& slot_id) {
  auto d = disks.GetDisk(slot_id);
  if (!d) throw WrapDetail(ErrDiskNotFound(), fmt::format("slot {}", slot_id));
  std::string pool_id, raid_group_id, metadata_group_id;
  DiskState state;
  {
    std::shared_lock lock(d->mu);
    pool_id = d->pool_id;
    state = d->State();
    raid_group_id = d->raid_group_id;
    metadata_group_id = d->metadata_group_id;
  }
  if (pool_id.empty()) return;
  if (state != kDiskStateAtRisk && state != kDiskStateFailed) {
    throw WrapDetail(ErrValidationFailed(), fmt::format("cannot remove disk {} (state: {}) which is not {} or {} state",
                                                        slot_id, state, kDiskStateAtRisk, kDiskStateFailed));
  }
  Within("cannot remove disk", [&] {
    CheckPoolNotInStatus(pool, {kPoolStatusCreating, kPoolStatusFormatting, kPoolStatusRemoving, kPoolStatusUpdating,
                                kPoolStatusSuspended});
  });
  Within("cannot remove disk", [&] {
    CheckRaidGroupNotInStatus(pool, GroupOf(raid_group_id, metadata_group_id),
                              {kPoolStatusSyncing, kPoolStatusExpanding, kPoolStatusReplacing, kPoolStatusRepairing});
  });
}

void ValidateDeletePool(const ZfsPool& pool) {
  Within("cannot delete pool", [&] { CheckPoolNotInStatus(pool, {kPoolStatusSuspended}); });
}

void ValidateCreateCache(const ZfsCacheSlotCache& cache_slots, const ZfsPoolCache& pools, const CacheCreateOpts& opts) {
  if (opts.pool_ids.empty()) throw Rule("poolIDs is required for ZFS");
  ValidateCacheSlotsNotAssigned(cache_slots);
  ValidateHasOptimalCacheSlot(cache_slots);
  // Pools still being created do not count.
  const auto established = pools.Pools();
  for (const auto& id : opts.pool_ids) {
    auto it = std::find_if(established.begin(), established.end(), [&](const auto& p) {
      std::shared_lock lock(p->mu);
      return p->id == id;
    });
    if (it == established.end()) throw Error(fmt::format("pool {}", id), ErrPoolNotFound());
    CheckPoolNotInStatus(**it, {kPoolStatusSuspended});
  }
}

}  // namespace sundrel::storage
