// Matching the firmware's space and slot reports to the cached pools and
// disks. Every failure is logged and stays with the reported pool at hand;
// the next message of the stream is the retry.

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/storage/drive_failure_record.h"
#include "internal/storage/lvm_service.h"
#include "internal/storage/lvm_space_pool.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "proto/norvi/firmware/storage/v2/space.pb.h"
#include "vask/errors/error.h"

namespace sundrel::storage {

namespace errors = vask::errors;
using Lock = std::unique_lock<std::shared_mutex>;
using RLock = std::shared_lock<std::shared_mutex>;

namespace {

// Linear lookup that compares by content, so an empty status can be listed as "", as step 7 of
// UpdatePools does.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Takes no lock. Once a pool is shared through the cache, the caller must hold p.mu, as the last
// log line of step 7 does; a pool the cache refused is described without it.
std::string Describe(const LvmPool& p) {
  return fmt::format("{{ID:{} Device:{} Name:{} Status:{} MountPoint:{} RaidGroups:{}}}", p.id, p.device, p.name,
                     p.status, p.mount_point, p.raid_groups.size());
}

}  // namespace

// Re-keys a pool from its temporary ID to the firmware's, database first and cache second. If the
// database update throws, the cache still knows the pool under tmp_id, so the next report can try
// again. Failures reach the caller as exceptions whose text carries both IDs; UpdatePools logs
// them and moves on.
void LvmService::UpdatePoolID(const std::string& tmp_id, const std::string& id) {
  auto pc = PoolCache();
  if (!pc->GetPool(tmp_id)) throw errors::NotFound(fmt::format("tmp pool {} not found", tmp_id));
  // Refused before any row is written: an empty ID, or a pool the cache
  // cannot switch, would leave the database ahead of the cache.
  if (tmp_id.empty() || id.empty()) throw errors::Invalid("tmp pool id or pool id is empty");
  {
    // Looks in pc->pools itself, because a pool that GetPool returned must also be in this map to
    // be switched. The read lock ends with the block, so the database retries below do not hold up
    // users of the cache.
    RLock l(pc->mu);
    if (!pc->pools.count(tmp_id)) throw errors::NotFound(fmt::format("pool with tmp id {} not found", tmp_id));
  }
  // The pool row and its group rows move together, with the groups'
  // remnant reasons cleared, in one transaction.
  try {
    UpdateDBPoolID(*db_, tmp_id, id, /*clear_remnant_reasons=*/true, options_.db_retry);
  } catch (const std::exception& e) {
    throw errors::Error(errors::Kind::kInternal,
                        fmt::format("update pool id err: {}, tmp pool: {}, new pool: {}", e.what(), tmp_id, id), e);
  }
  try {
    pc->UpdatePoolID(tmp_id, id);
  } catch (const std::exception& e) {
    throw errors::Error(errors::Kind::kInternal,
                        fmt::format("update pool id err: {}, tmp id: {}, real id: {}", e.what(), tmp_id, id), e);
  }
}

// Moves the legacy pool to the ID of the reported pool p that holds its storage. If Migrate
// throws, the roles turn round: p takes the legacy ID and is merged into the cached pool, and the
// legacy entry stays, so a later report can try again. UpdatePools calls this after StorageExists
// has confirmed the mount point of p.
void LvmService::MigrateLegacyPool(const LvmPoolPtr& p) {
  auto pc = PoolCache();
  auto legacy = pc->GetLegacyPool();
  if (!legacy) return;
  LvmPoolPtr l = pc->GetPool(legacy->ID());
  if (!l) {
    logger_.Warnf("legacy pool not found");
    return;
  }
  std::string old_id = l->ID();
  // A copy, so that it can be used after p->mu is released.
  std::optional<LvmRaidGroup> group;
  std::string p_id, p_device;
  {
    RLock pl(p->mu);
    for (const auto& [_, g] : p->raid_groups) {
      // Migration needs a group with both an ID and a device, since the ID goes into the raid map
      // and the whole group is passed to Migrate. A group that lacks either is passed over; if
      // none qualifies, nothing has been changed yet and the function returns.
      if (!g.id.empty() && !g.device.empty()) {
        group = g;
        break;
      }
    }
    p_id = p->id;
    p_device = p->device;
  }
  if (!group) {
    logger_.Errorf("failed to get legacy pool raid group");
    return;
  }
  try {
    legacy->Migrate(p_id, &*group);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to migrate legacy pool: {}", e.what());
    {
      Lock pl(p->mu);
      // The reported pool is given the legacy ID before MergePool, so the cached pool is merged
      // with a report that carries its own ID. The device and raid group maps point to the legacy
      // ID for the same reason: later reports of this volume then lead back to it.
      p->id = legacy->ID();
      p->status = kPoolStatusMounting;
    }
    l->AddRaidGroup(*group);
    pc->AddDevicePoolMap(p_device, legacy->ID());
    pc->AddRaidPoolMap(group->id, legacy->ID());
    MergePool(l, p);
    logger_.Infof("updated legacy pool: {}", legacy->ID());
    return;
  }
  l->UpdateRaidLevel(group->config_level);
  l->AddRaidGroup(*group);
  pc->AddDevicePoolMap(p_device, p_id);
  pc->AddRaidPoolMap(group->id, p_id);
  try {
    // Re-keys the cache after the device and raid maps already point to the new ID. old_id was
    // read at the top because the event below still needs the ID from before this call.
    pc->UpdatePoolID(legacy->ID(), p_id);
  } catch (const std::exception&) {
  }
  pc->DeleteLegacyPool();
  logger_.Infof("migrated legacy pool: {}", p_id);
  bus_->Publish(kEventPoolLegacyPoolMigrated, PoolLegacyPoolMigratedEvent{old_id, p_id});
}

// Handles a removed volume whose device matched a cached pool's name. The pool stays in the cache
// with its name cleared, so a repeated report no longer matches it by that name.
void LvmService::RemovePoolRemnant(const LvmPoolPtr& c) {
  {
    // The block ends the lock before ID() and UpdateStatus are called. std::shared_mutex is not
    // recursive, so a call that locks the same mutex has to come after it.
    Lock l(c->mu);
    c->name.clear();
  }
  std::string id = c->ID();
  try {
    c->UpdateStatus(std::string(kPoolStatusStorageNotFound), *bus_);
    logger_.Infof("updated pool {} status to {} by pool name", id, kPoolStatusStorageNotFound);
  } catch (const std::exception& e) {
    logger_.Errorf("update pool {} status to {} by pool name err: {}", id, kPoolStatusStorageNotFound, e.what());
  }
}

// Clears the device of the groups in c that sat on the removed device, and reports the storage as
// not found once no group has a device left. With two groups on different devices, the first
// removal gives empty 1 of total 2 and returns; the second gives 2 of 2 and changes the status.
void LvmService::RemoveRaidGroupRemnant(const LvmPoolPtr& c, const LvmPoolPtr& p) {
  std::size_t empty = 0, total = 0;
  std::string device = p->device;
  {
    Lock l(c->mu);
    for (auto& [_, g] : c->raid_groups) {
      if (g.device == device) g.device.clear();
      // Counts groups cleared by earlier reports as well, which is what lets removals that arrive
      // one by one add up to the total.
      if (g.device.empty()) ++empty;
    }
    total = c->raid_groups.size();
  }
  if (empty != total) return;
  std::string id = c->ID();
  try {
    c->UpdateStatus(std::string(kPoolStatusStorageNotFound), *bus_);
    logger_.Infof("updated pool {} status to {} by raid group device", id, kPoolStatusStorageNotFound);
  } catch (const std::exception& e) {
    logger_.Errorf("update pool {} status to {} by raid group device err: {}", id, kPoolStatusStorageNotFound,
                   e.what());
  }
}

// Tries the reported pools one by one against the numbered steps below, from the strongest
// identity to the weakest. A step that settles a pool ends with continue, so the order decides
// which cached pool receives a report. Cache volumes without a pool are collected on the way and
// stored after the loop, and the disk caches are refreshed last from the resulting mapping.
void LvmService::UpdatePools(const PbList<fwv2::Space>& spaces) {
  auto pc = PoolCache();
  auto dc = DiskCache();
  auto sc = CacheSlotCache();
  auto slot_names = sc->GetDeviceNameMap();
  auto disk_sizes = dc->GetDiskSizeMap();
  auto slot_sizes = sc->GetDiskSizeMap();
  std::vector<LvmPoolPtr> reported = ConvertSpacesToPools(logger_, spaces, slot_names, &disk_sizes, slot_sizes);
  std::vector<LvmPoolPtr> dangling;

  for (const LvmPoolPtr& p : reported) {
    try {
      // 1. The pool of an earlier version.
      if (auto legacy = pc->GetLegacyPool(); legacy && !legacy->ID().empty()) {
        logger_.Debugf("migrating legacy pool: {}, {}", p->id, Describe(*p));
        bool exists = false;
        try {
          exists = legacy->StorageExists(p->mount_point);
        } catch (const std::exception& e) {
          logger_.Errorf("failed to check if legacy pool exists: {}", e.what());
          // Without an answer it is unknown whether this is the legacy storage, so the pool is
          // left alone for this round. Matching it further could announce the legacy pool as a
          // found one.
          continue;
        }
        if (exists) {
          MigrateLegacyPool(p);
          continue;
        }
      }
      // 2. Known by ID.
      if (LvmPoolPtr c = pc->GetPool(p->id); c && !p->id.empty()) {
        // A found pool keeps its found status through ordinary reports: a mounted volume is turned
        // back into found before the merge. The listed statuses pass through because they tell of
        // a fault or of work in progress.
        if (c->IsKelvoStorageFound() &&
            !OneOf(p->status, {kPoolStatusFailed, kPoolStatusErasing, kPoolStatusRemoving, kPoolStatusRepairing,
                               kPoolStatusSuspended, kPoolStatusFileSystemIssue}))
          p->status = kPoolStatusKelvoStorageFound;
        // Keeps the device map current, so that a later report of this volume without an ID still
        // reaches the pool in step 3.
        pc->AddDevicePoolMap(p->device, p->id);
        MergePool(c, p);
        logger_.Debugf("updated pool by id: {}", c->ID());
        continue;
      }
      // 3. Known by device.
      if (LvmPoolPtr c = pc->GetPoolByDevice(p->device); c && !p->device.empty()) {
        // The cached pool was known by its device and the report now brings an ID, so the pool
        // takes that ID. Found pools are excepted, and so is a pool that is executing: it keeps
        // its ID for now and goes on to the removed check and the merge below.
        if (!p->id.empty() && !c->IsKelvoStorageFound()) {
          if (!c->IsExecuting()) {
            std::string tmp = c->ID();
            try {
              UpdatePoolID(tmp, p->id);
              MergePool(c, p);
              logger_.Infof("updated pool id by device: tmp id {} to {}", tmp, p->id);
            } catch (const std::exception& e) {
              logger_.Errorf("update pool id by device err: {}, tmp id: {}, real id: {}", e.what(), tmp, p->id);
            }
            // Also taken when the switch failed. The report is then not merged, and the pool stays
            // under its old ID until the next one.
            continue;
          }
          logger_.Infof("skip updating pool id by device: {}, pool is executing", c->ID());
        }
        // Removal ends differently by owner. A found pool is dropped from the cache, while a pool
        // of this console stays listed with its devices cleared and the status storage not found.
        if (p->status == kPoolStatusRemoved) {
          if (c->IsKelvoStorageFound()) {
            pc->DeletePool(c->ID());
            logger_.Infof("deleted Kelvo Storage Found pool by device: {}", c->ID());
            continue;
          }
          // Unmapped before the status changes, so a new volume that reuses the device name is not
          // matched to this pool in step 3.
          pc->DeleteDevicePoolMap(p->device);
          c->ClearDevices();
          std::string id = c->ID();
          try {
            c->UpdateStatus(std::string(kPoolStatusStorageNotFound), *bus_);
            logger_.Infof("updated pool {} status to {} by device", id, kPoolStatusStorageNotFound);
          } catch (const std::exception& e) {
            logger_.Errorf("update pool {} status to {} by device err: {}", id, kPoolStatusStorageNotFound, e.what());
          }
          continue;
        }
        MergePool(c, p);
        logger_.Infof("updated pool by device: {}", c->ID());
        continue;
      }
      // 4. Known by a raid group.
      bool merged = false;
      // The first group that leads to a cached pool settles the report. If switching the ID fails,
      // the next group is tried; when none succeeds, merged stays false and the report falls
      // through to the steps below.
      for (const auto& [rid, _] : p->raid_groups) {
        LvmPoolPtr c = pc->GetPoolByRaidGroupID(rid);
        if (!c) continue;
        if (!p->id.empty() && !c->IsKelvoStorageFound() && !c->IsExecuting()) {
          std::string tmp = c->ID();
          try {
            UpdatePoolID(tmp, p->id);
            logger_.Infof("updated pool id by raid group mapping: tmp id {} to {}", tmp, p->id);
          } catch (const std::exception& e) {
            logger_.Errorf("update pool id by raid group id err: {}, tmp id: {}, real id: {}", e.what(), tmp, p->id);
            continue;
          }
        }
        MergePool(c, p);
        logger_.Infof("updated pool by raid group id: pool {}, raid group {}", c->ID(), rid);
        merged = true;
        break;
      }
      if (merged) continue;
      // 5. What is left of a removed volume.
      if (p->status == kPoolStatusRemoved && !p->device.empty()) {
        if (LvmPoolPtr c = pc->GetPoolByName(p->device)) {
          RemovePoolRemnant(c);
          continue;
        }
        if (LvmPoolPtr c = pc->GetPoolByRaidGroupDevice(p->device)) {
          RemoveRaidGroupRemnant(c, p);
          continue;
        }
      }
      // 6. A cache volume whose pool is gone.
      if (p->mount_status.empty() && !p->raid_groups.empty() &&
          std::all_of(p->raid_groups.begin(), p->raid_groups.end(), [](const auto& kv) { return kv.second.is_ssd_cache; })) {
        dangling.push_back(p);
        continue;
      }
      // 7. A pool found on the disks that belongs to no pool of this console.
      if (OneOf(p->status, {"", kPoolStatusErasing, kPoolStatusRemoved, kPoolStatusMounting, kPoolStatusFormatting})) {
        logger_.Infof("skipping pool: {}", Describe(*p));
        continue;
      }
      // A failed, removing or suspended pool, or one with a file system issue, keeps its status;
      // others become found, for instance a mounted one. The flag set below marks both kinds as
      // found.
      if (!OneOf(p->status, {kPoolStatusFailed, kPoolStatusRemoving, kPoolStatusSuspended, kPoolStatusFileSystemIssue}))
        p->status = kPoolStatusKelvoStorageFound;
      std::string reported_id = p->id;
      // The cache needs a key even when the firmware gave no ID, so a random one is made.
      // reported_id keeps the original for the log.
      if (p->id.empty()) p->id = boost::uuids::to_string(boost::uuids::random_generator()());
      p->is_kelvo_storage_found = true;
      // Called between the lookups and the cache's decision, so a caller can let a creation start
      // or end at exactly this point.
      if (options_.before_found_decision) options_.before_found_decision();
      // While a pool is created the firmware may report its volume before
      // the tool's output has named it, and a creation may have ended since
      // the lookups above: announced as found, the volume would be taken for
      // a foreign pool. The cache decides under the lock that ends a
      // creation; a later report merges the volume.
      if (!pc->AddFoundPool(p)) {
        logger_.Infof("skipping pool while a pool is created or claimed: {}", Describe(*p));
        continue;
      }
      PoolStatusChangedEvent ev;
      {
        // From AddFoundPool on, the pool is shared with the cache and its fields are read under
        // p->mu. The event is filled as a copy and published after the lock is released, so a
        // subscriber may lock the pool itself.
        RLock l(p->mu);
        ev = PoolStatusChangedEvent{p->number, p->id, "", p->status, p->mount_point, {}};
      }
      bus_->Publish(kEventPoolStatusChanged, ev);
      RLock l(p->mu);
      logger_.Infof("added Kelvo Storage Found pool: grpc pool id: {}, cache pool: {}", reported_id, Describe(*p));
    } catch (const std::exception& e) {
      logger_.Errorf("update pool err: {}", e.what());
    }
  }

  if (!dangling.empty()) {
    // Stored under the cache's write lock, by member device: a volume with two parsable members
    // gets two entries that share one pool. A repeated report replaces the entry, and the log line
    // is written just for a device not yet present.
    Lock l(pc->mu);
    for (const auto& v : dangling) {
      for (const auto& [_, g] : v->raid_groups) {
        for (const auto& m : g.members) {
          auto [dev, ok] = ParseDeviceFromMember(m);
          if (!ok) continue;
          if (!pc->dangling_cache_pool.count(dev)) logger_.Infof("dangling cache pool: {}", Describe(*v));
          pc->dangling_cache_pool[dev] = v;
        }
      }
    }
  }
  // Read after the loop, so the disks get the assignments that this report's merges and ID
  // switches produced.
  auto [to_pool, to_group] = pc->GetDiskMapping();
  dc->UpdatePools(to_pool, to_group, bus_);
  sc->UpdatePools(to_pool, to_group, bus_);
}

// Collects what the disks need from the pools, converts the reports, and hands the result to the
// cache of either the data or the cache slots. The maps are copies, so no pool lock is held during
// conversion or the SMART history queries.
void LvmService::UpdateDisks(const PbList<fwv2::SlotDisk>& slots, bool is_cache_slots) {
  std::map<std::string, int> numbers;
  std::map<std::string, std::uint64_t> sizes;
  std::map<std::string, std::string> to_pool, to_group;
  auto pc = PoolCache();
  {
    RLock l(pc->mu);
    // Covers temporary pools too, so disks of a pool without a final ID are still assigned. Locks
    // are taken cache first, then pool; taking them the other way round elsewhere could deadlock.
    for (const auto* m : {&pc->pools, &pc->tmp_pools}) {
      for (const auto& [_, p] : *m) {
        RLock pl(p->mu);
        numbers[p->id] = p->number;
        for (const auto& [gid, g] : p->raid_groups) {
          sizes[gid] = g.recommended_disk_size;
          for (const auto& member : g.members) {
            std::string dev = ParseDeviceFromMember(member).first;
            to_pool[dev] = p->id;
            to_group[dev] = gid;
          }
        }
      }
    }
  }
  auto records = ConvertSlotDisksToDisks(slots, to_pool, to_group);
  auto manager = smart_test_manager_;
  // Asks for one history row at most. An empty history and a failed query both give nullopt, so a
  // database error does not stop the disk update.
  SmartTestLookup lookup = [manager](const std::string& slot, bool cache, const std::string& serial) -> std::optional<SmartTestDB> {
    try {
      auto rows = manager->GetSmartTestHistory(vask::ctx::Background(), slot, cache, serial, 1);
      if (rows.empty()) return std::nullopt;
      return rows.front();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto cache = is_cache_slots ? CacheSlotCache() : DiskCache();
  cache->UpdateDisks(std::move(records), *bus_, numbers, sizes, lookup);
}

void LvmService::CollectDriveFailureAnalytics(const std::string& model, const std::string& firmware,
                                              const DiskState& old_state, const DiskState& new_state) {
  // The namespace is required: inside the class the plain name finds this member function and
  // hides the free one.
  storage::CollectDriveFailureAnalytics(*db_, logger_, model, firmware, old_state, new_state);
}

}  // namespace sundrel::storage
