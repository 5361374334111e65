/*
 * Refreshes the disk cache from firmware slots and answers questions that need both pools and
 * disks. A refresh flattens the pools into maps keyed by member name, compares the cached disks
 * with their groups, builds new records from both results and hands them to the disk cache. The
 * comparison runs on the records of the previous refresh, so its reasons trail the slots by one
 * update. The lookups go the other way, from a pool's member names to disk records. Pools and
 * disks each carry their own mutex, taken shared here while their fields are read.
 */
#include "internal/storage/zfs_disks.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "proto/norvi/firmware/storage/v2/disk.pb.h"
#include "vask/errors/error.h"

namespace sundrel::storage {
namespace {

namespace fw = norvi::firmware::storage::v2;

std::string ReasonName(fw::DiskIncompatibleReason r) { return fw::DiskIncompatibleReason_Name(r); }

// Counts values in the order first met, so that among equal counts the
// first one met stays the majority.
template <typename T>
class Tally {
 public:
  void Add(const T& v) {
    for (auto& [value, count] : counts_) {
      if (value == v) {
        ++count;
        return;
      }
    }
    counts_.emplace_back(v, 1);
  }
  // The strict comparison keeps the earlier value on a tie: one 7200 followed by one 5400 gives
  // 7200. With nothing counted it returns T{}, an empty string or 0, which the caller takes as
  // "nothing to compare with".
  T Majority() const {
    T best{};
    int best_count = 0;
    for (const auto& [value, count] : counts_) {
      if (count > best_count) {
        best = value;
        best_count = count;
      }
    }
    return best;
  }

 private:
  std::vector<std::pair<T, int>> counts_;
};

struct GroupTally {
  Tally<DiskType> types;
  Tally<std::uint32_t> rpms;
  Tally<DiskSectorFormat> formats;
};

struct GroupAttrs {
  DiskType disk_type;
  std::uint32_t rpm = 0;
  DiskSectorFormat sector_format;
};

// The raid group wins when both are set; an empty result means the disk belongs to no group. Raid
// and metadata group IDs share one key space in the tallies and the recommended sizes.
std::string GroupOf(const ZfsDisk& d) { return d.raid_group_id.empty() ? d.metadata_group_id : d.raid_group_id; }

// The last element of a path: "/dev/disk/by-id/x" gives "x".
std::string LastElement(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

ZfsPoolMaps BuildZfsPoolMaps(const ZfsPoolCache& pools) {
  ZfsPoolMaps out;
  auto& m = out.membership;
  // Later writes replace earlier ones, so a temporary pool that names the same device as an
  // established one wins in these maps.
  for (const auto& list : {pools.Pools(), pools.TmpPools()}) {
    for (const auto& p : list) {
      std::shared_lock lock(p->mu);
      out.pool_numbers[p->id] = p->number;
      for (const bool metadata : {false, true}) {
        for (const auto& [gid, g] : metadata ? p->metadata_groups : p->raid_groups) {
          out.recommended_sizes[gid] = g.recommended_disk_size;
          for (const auto& member : g.members) {
            m.pool_id[member.name] = p->id;
            (metadata ? m.metadata_group_id : m.raid_group_id)[member.name] = gid;
            m.pool_disk_state[member.name] = member.state;
            m.fault_aux[member.name] = member.fault_aux;
            // A path that contains the name needs no alias: "ata-1-part5" in
            // "/dev/disk/by-id/ata-1-part5" is skipped. An empty path has to be ruled out
            // separately, as it would otherwise add an alias under the empty key.
            if (!member.name.empty() && !member.path.empty() && member.path.find(member.name) == std::string::npos) {
              m.special_key[LastElement(member.path)] = member.name;
            }
          }
        }
      }
      // A spare is only flagged here. It gets no pool or group ID unless it is also a member.
      for (const auto& [name, _] : p->spares) m.spare[name] = true;
    }
  }
  return out;
}

// Two passes over one list of records: the first finds each group's majority, the second holds
// each disk against it.
ZfsIncompatibility CalculateIncompatibleReasons(const ZfsDiskCache& disks,
                                                const std::map<std::string, std::uint64_t>& recommended_sizes) {
  const auto records = disks.Disks();
  std::map<std::string, GroupTally> tallies;
  for (const auto& d : records) {
    std::shared_lock lock(d->mu);
    const std::string group = GroupOf(*d);
    // Faulted members don't vote but are still judged below. With 7200 rpm twice online and 5400
    // once online and three times faulted, the majority is 7200 (2 to 1), not 5400 (4 to 2).
    if (group.empty() || d->state_from_pool == kPoolDiskStateFaulted) continue;
    auto& t = tallies[group];
    if (!d->type.empty()) t.types.Add(d->type);
    if (d->type == kDiskTypeHDD && d->rpm != 0) t.rpms.Add(d->rpm);
    t.formats.Add(d->sector_format);
  }
  std::map<std::string, GroupAttrs> attrs;
  for (const auto& [group, t] : tallies) attrs[group] = {t.types.Majority(), t.rpms.Majority(), t.formats.Majority()};

  ZfsIncompatibility out;
  for (const auto& d : records) {
    std::shared_lock lock(d->mu);
    // Recorded before any skip, so that disks without a group also count as known.
    out.known_slots.insert(d->slot_id);
    const std::string group = GroupOf(*d);
    if (group.empty()) continue;
    auto a = attrs.find(group);
    auto r = recommended_sizes.find(group);
    // A group whose members are all faulted has no majority entry, and one without a recommended
    // size is left out entirely: its type, speed and format aren't compared either.
    if (a == attrs.end() || r == recommended_sizes.end() || r->second == 0) continue;
    const GroupAttrs& g = a->second;
    std::vector<std::string> reasons;
    if (!g.disk_type.empty() && g.disk_type != d->type) {
      reasons.push_back(ReasonName(fw::DISK_INCOMPATIBLE_REASON_DIFFERENT_TYPE));
    }
    // Speed is compared for HDDs alone, so an SSD among HDDs is reported for its type and not for
    // its rpm as well.
    if (d->type == kDiskTypeHDD && g.rpm != 0 && g.rpm != d->rpm) {
      reasons.push_back(ReasonName(d->rpm < g.rpm ? fw::DISK_INCOMPATIBLE_REASON_LOWER_RPM
                                                  : fw::DISK_INCOMPATIBLE_REASON_HIGHER_RPM));
    }
    if (!g.sector_format.empty() && g.sector_format != d->sector_format) {
      reasons.push_back(ReasonName(fw::DISK_INCOMPATIBLE_REASON_SECTOR_FORMAT));
    }
    if (d->size > r->second) reasons.push_back(ReasonName(fw::DISK_INCOMPATIBLE_REASON_LARGER_SIZE));
    if (d->size < r->second) reasons.push_back(ReasonName(fw::DISK_INCOMPATIBLE_REASON_SMALLER_SIZE));
    // Stored even when the list is empty.
    out.reasons[d->PreferredDeviceKey()] = std::move(reasons);
  }
  return out;
}

void UpdateZfsDisks(const ZfsDiskRefresh& r, const std::vector<SlotDisk>& slots) {
  ZfsPoolMaps maps = BuildZfsPoolMaps(r.pools);
  // Must run before UpdateDisks: known_slots has to hold the slots from before the merge, or no
  // disk would look new further down.
  ZfsIncompatibility incompatible = CalculateIncompatibleReasons(r.disks, maps.recommended_sizes);
  maps.membership.incompatible_reasons = std::move(incompatible.reasons);
  auto fresh = ConvertSlotDisksToZFSDisks(slots, maps.membership);
  r.disks.UpdateDisks(fresh, r.bus, maps.pool_numbers, maps.recommended_sizes, r.smart);

  if (!r.check_new_disks) return;
  std::vector<std::shared_ptr<ZfsDisk>> seen_first;
  for (const auto& d : r.disks.Disks()) {
    std::shared_lock lock(d->mu);
    if (incompatible.known_slots.count(d->slot_id) == 0) seen_first.push_back(d);
  }
  // Called after the loop has released the disk locks, so the check may lock the records itself.
  if (!seen_first.empty()) r.check_new_disks(seen_first);
}

// Members without a known slot or a cached record are left out, and spares aren't looked at, so
// the list can be shorter than the pool's membership.
std::vector<std::shared_ptr<ZfsDisk>> GetZFSDisksByPoolID(const ZfsPoolCache& pools, const ZfsDiskCache& disks,
                                                          const std::string& pool_id) {
  auto pool = pools.GetPool(pool_id);
  if (!pool) return {};
  std::vector<std::shared_ptr<ZfsDisk>> out;
  std::shared_lock lock(pool->mu);
  for (const auto* groups : {&pool->raid_groups, &pool->metadata_groups}) {
    for (const auto& [_, g] : *groups) {
      for (const auto& member : g.members) {
        auto slot = disks.SlotIDOfDevice(member.name);
        if (!slot) continue;
        if (auto d = disks.GetDisk(*slot)) out.push_back(std::move(d));
      }
    }
  }
  return out;
}

std::string GetPoolLocation(const ZfsPoolCache& pools, const ZfsDiskCache& disks, const std::string& pool_id) {
  auto records = GetZFSDisksByPoolID(pools, disks, pool_id);
  // Reached for an unknown pool as well as for one whose members have no record.
  if (records.empty()) throw vask::errors::NotFound(fmt::format("no disks found in pool {}", pool_id));
  std::shared_lock lock(records.front()->mu);
  return records.front()->location;
}

std::map<std::string, std::map<std::string, ZfsSpare>> GetPoolSpareMap(const ZfsPoolCache& pools,
                                                                       const ZfsDiskCache& disks) {
  // The disk states are collected before any pool is locked, so no disk lock is taken while a pool
  // lock is held.
  std::map<std::string, bool> optimal;
  for (const auto& d : disks.Disks()) {
    const std::string key = d->PreferredDeviceKey();
    std::shared_lock lock(d->mu);
    optimal[key] = d->State() == kDiskStateOptimal;
  }
  std::map<std::string, std::map<std::string, ZfsSpare>> out;
  for (const auto& p : pools.Pools()) {
    std::shared_lock lock(p->mu);
    if (p->Status() == kPoolStatusStorageNotFound) continue;
    // Creates the pool's entry even if no spare qualifies. A spare whose key no cached disk has is
    // treated as unusable.
    auto& usable = out[p->name];
    for (const auto& [name, spare] : p->spares) {
      if (auto it = optimal.find(name); it != optimal.end() && it->second) usable[name] = spare;
    }
  }
  return out;
}

}  // namespace sundrel::storage
