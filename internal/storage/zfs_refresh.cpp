/*
 * Folds one parsed status document into the pool cache and collects the resulting events and
 * detach requests for the caller. Each reported pool is converted to a fresh record; an unknown
 * one is added as a temporary pool, an established one is merged by MergeZfsPool under the cached
 * record's lock. The two import flags are shared with the caller: one is set here when all
 * established pools are reported, the other decides whether pools still mounting are given up.
 * Record locks are held for short blocks, and the ones taken here are released before MergeZfsPool
 * takes its own.
 */
#include "internal/storage/zfs_refresh.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "internal/storage/zfs_service.h"
#include "internal/storage/zfs_util.h"
#include "vask/errors/error.h"

namespace sundrel::storage {
namespace {

// The live state of a group: everything the tool reports about it. The
// identity, the remnant reason, the error counters and the spare
// replacements stay with the cached group.
void CopyGroupState(ZfsGroup& to, const ZfsGroup& from) {
  // For a group the cache already knows, only the fields listed here follow the tool. A new field
  // of ZfsGroup keeps its first value until it is added to this list.
  to.name = from.name;
  to.current_level = from.current_level;
  to.config_level = from.config_level;
  to.state = from.state;
  to.alloc_space = from.alloc_space;
  to.capacity = from.capacity;
  to.members = from.members;
  to.current_protection = from.current_protection;
  to.expected_protection = from.expected_protection;
  to.recommended_disk_size = from.recommended_disk_size;
  to.progress = from.progress;
  to.estimate = from.estimate;
  to.is_expanding = from.is_expanding;
  to.is_resilver = from.is_resilver;
  to.is_scrubbing_active = from.is_scrubbing_active;
  to.is_scrubbing_paused = from.is_scrubbing_paused;
}

bool NeedsFailedDisks(std::string_view status) {
  return status == kPoolStatusFailed || status == kPoolStatusAtRisk;
}

}  // namespace

std::vector<Event> MergeZfsPool(ZfsPool& cached, const ZfsPool& fresh, const ZfsDiskCache& disks, Time now) {
  // Copied before cached.mu is taken, so the merge below reads only this snapshot and the cached
  // record.
  const ZfsPoolFields f = fresh.Snapshot();
  std::optional<PoolStatusChangedEvent> status_event;
  std::optional<PoolMountStatusChangedEvent> mount_event;
  std::optional<PoolUsageChangedEvent> usage_event;
  std::optional<ScrubCompletedEvent> completed_event;
  std::optional<ScrubProgressEvent> progress_event;
  {
    std::unique_lock lock(cached.mu);
    ZfsPool& p = cached;
    // The old values must be read before the assignments below overwrite them; the events compare
    // against them.
    const MountStatus old_mount = p.mount_status;
    const std::uint64_t old_usage = p.usage;
    const PoolStatus old_status = p.Status();

    // A fresh record without a GUID does not erase the one already known.
    if (!f.guid.empty()) p.guid = f.guid;
    p.capacity = f.capacity;
    p.usage = f.usage;
    p.mount_status = f.mount_status;
    p.mount_point = f.mount_point;
    p.active_raid_group_id = f.active_raid_group_id;

    p.health_status = f.health_status;
    // Compares the pool's present status with the one from before the merge and gives no event
    // when they are equal. It is called again if the scrub hold changes the health, and that
    // second answer replaces the first. The failed disks stay empty here and are filled in after
    // the lock is released.
    auto status_change = [&]() -> std::optional<PoolStatusChangedEvent> {
      PoolStatus now_status = p.Status();
      if (now_status == old_status) return std::nullopt;
      return PoolStatusChangedEvent{p.number, p.id, old_status, std::move(now_status), p.mount_point, {}};
    };
    status_event = status_change();

    std::vector<std::string> finished;
    std::vector<ScrubRaidGroupProgress> progress;
    for (const auto& [key, g] : f.raid_groups) {
      auto it = p.raid_groups.find(key);
      // A group seen for the first time is taken whole, with no scrub event: there is no earlier
      // state to compare it with. If it is scrubbing, its progress is reported from the next merge
      // on.
      if (it == p.raid_groups.end()) {
        p.raid_groups.emplace(key, g);
        continue;
      }
      ZfsGroup& c = it->second;
      // Has to be read before CopyGroupState overwrites the flags. A scrub is finished when the
      // group was active or paused and is now neither; going from active to paused yields neither
      // a completion nor a progress entry.
      const bool was_scrubbing = c.is_scrubbing_active || c.is_scrubbing_paused;
      if (was_scrubbing && !g.is_scrubbing_active && !g.is_scrubbing_paused) finished.push_back(key);
      if (g.is_scrubbing_active && !g.is_scrubbing_paused) progress.push_back({key, {}, g.progress, g.estimate});
      CopyGroupState(c, g);
    }
    if (!finished.empty()) completed_event = ScrubCompletedEvent{p.number, p.id, {}, std::move(finished), now};
    if (!progress.empty()) progress_event = ScrubProgressEvent{p.id, std::move(progress)};

    for (const auto& [key, g] : f.metadata_groups) {
      auto it = p.metadata_groups.find(key);
      if (it == p.metadata_groups.end()) {
        p.metadata_groups.emplace(key, g);
      } else {
        CopyGroupState(it->second, g);
      }
    }

    for (const auto& [name, spare] : f.spares) {
      auto it = p.spares.find(name);
      if (it == p.spares.end()) {
        p.spares.emplace(name, spare);
      } else {
        // A known spare takes over just the new state; its other fields stay as cached.
        it->second.state = spare.state;
      }
    }
    // Unlike groups, spares that the fresh record lacks are dropped.
    std::erase_if(p.spares, [&](const auto& entry) { return f.spares.count(entry.first) == 0; });

    if (f.cache.Present()) {
      // With a cache on both sides only the listed fields are taken over, so whatever else the
      // cached entry holds survives. A cache that is new is copied whole, and one that is gone is
      // reset to the default.
      if (p.cache.Present()) {
        p.cache.type = f.cache.type;
        p.cache.state_from_pool = f.cache.state_from_pool;
        p.cache.size = f.cache.size;
        p.cache.used_size = f.cache.used_size;
      } else {
        p.cache = f.cache;
      }
      p.cache.read_hit_rate = f.cache.read_hit_rate;
    } else {
      p.cache = ZfsCache{};
    }

    // Time{} means that no hold is running. With a hold until second 10, a fully operational pool
    // merged at second 4 still shows as scrubbing; at second 10 the hold is cleared and the real
    // status stands. A reported scrub ends the hold early, and any other status shows through
    // while the hold stays set.
    if (p.scrub_resuming_until != Time{}) {
      const PoolStatus current = p.Status();
      if (current == kPoolStatusScrubbing) {
        p.scrub_resuming_until = Time{};
      } else if (current == kPoolStatusFullyOperational) {
        if (now < p.scrub_resuming_until) {
          p.health_status = std::string(kPoolHealthStatusScrubbing);
          // The held status replaces the one the tool's word gave; when it
          // is the status the pool already showed, nothing changed at all.
          status_event = status_change();
        } else {
          p.scrub_resuming_until = Time{};
        }
      }
    }

    // Compared after the merge, with the fresh mount point already in place for the event.
    if (p.mount_status != old_mount) {
      mount_event = PoolMountStatusChangedEvent{p.number, p.id, old_mount, p.mount_status, p.mount_point};
    }
    // Only a change of usage counts; a new capacity alone sends nothing.
    if (p.usage != old_usage) usage_event = PoolUsageChangedEvent{p.number, p.id, p.capacity, p.usage};
  }

  std::vector<Event> events;
  if (status_event) {
    // Runs after cached.mu is released and works from the fresh record. The test uses the final
    // status, after any scrub hold was applied.
    if (NeedsFailedDisks(status_event->status)) status_event->failed_disks = CollectZFSFailedDisks(fresh, disks);
    events.push_back(Event::Of(kEventPoolStatusChanged, std::move(*status_event)));
  }
  if (mount_event) events.push_back(Event::Of(kEventPoolMountStatusChanged, std::move(*mount_event)));
  if (usage_event) events.push_back(Event::Of(kEventPoolUsageChanged, std::move(*usage_event)));
  if (completed_event) events.push_back(Event::Of(kEventPoolScrubCompleted, std::move(*completed_event)));
  if (progress_event) events.push_back(Event::Of(kEventPoolScrubProgress, std::move(*progress_event)));
  return events;
}

// The new health is not final: the next merge that finds the pool in a document overwrites it with
// the reported one.
void CheckPoolsNotFound(ZfsPoolCache& pools) {
  // Pools() copies the list under the cache's read lock; a pool removed
  // meanwhile is changed in a record nobody looks at any more.
  for (const auto& pool : pools.Pools()) {
    std::unique_lock lock(pool->mu);
    if (pool->health_status == kPoolHealthStatusMounting) pool->health_status = std::string(kPoolHealthStatusNotFound);
  }
}

ZfsRefreshResult MergeZfsPoolStatus(const ZfsRefreshInputs& in, const ZstgcorePoolStatus& status, Time now) {
  ZfsRefreshResult result;

  if (!in.initial_pools_import_complete.load()) {
    // With no established pools the loop does not run, so the very first document completes the
    // import. A single absent pool leaves the flag unset for this pass.
    bool all_present = true;
    for (const auto& pool : in.pools.Pools()) {
      std::shared_lock lock(pool->mu);
      if (status.count(pool->name) == 0) {
        all_present = false;
        break;
      }
    }
    if (all_present) in.initial_pools_import_complete.store(true);
  }

  // Read once per document and shared by all the conversions below, like the disk sizes.
  const L2ARCStats l2arc = GetL2ARCStatsIfNeeded(status, in.arcstats_path, in.logger);
  const ZfsPoolSources sources{in.disks.GetDiskSizeMap(), in.mounts_path, &in.logger};

  CacheStatusChangedEvent cache_event;
  bool cache_changed = false;
  for (const auto& [name, record] : status) {
    auto cached = in.pools.GetPool(name);
    if (!cached) {
      auto fresh = ConvertZstgcoreToZFSPool(name, record, l2arc, sources);
      // Set before the pool enters the cache, so that other threads never see it there with
      // another health. Later passes recognise the temporary pool by this value and skip it.
      fresh->health_status = std::string(kPoolHealthStatusDorvoStorageFound);
      try {
        in.pools.AddTmpPool(fresh);
      } catch (const vask::errors::Error& e) {
        // A conflict means that someone else added the name first; other errors end the whole
        // merge.
        if (e.kind() != vask::errors::Kind::kConflict) throw;
        continue;  // added meanwhile under the same name
      }
      PoolStatusChangedEvent event;
      {
        // Since AddTmpPool the record is shared, so reading it needs the lock. The old status in
        // the event is empty, as the pool had none.
        std::shared_lock lock(fresh->mu);
        in.logger.Infof("added pool: {} (health: {})", fresh->name, fresh->health_status);
        event = PoolStatusChangedEvent{fresh->number, fresh->id, {}, fresh->Status(), fresh->mount_point, {}};
      }
      result.events.push_back(Event::Of(kEventPoolStatusChanged, std::move(event)));
      continue;
    }

    CacheStatus old_cache_status;
    {
      // This lock must end with the block: MergeZfsPool locks the same mutex exclusively further
      // down, and holding both in one thread would deadlock.
      std::shared_lock lock(cached->mu);
      if (cached->health_status == kPoolHealthStatusDorvoStorageFound) continue;
      old_cache_status = cached->cache.Status();
    }
    auto fresh = ConvertZstgcoreToZFSPool(name, record, l2arc, sources);
    // The requests are only collected here; running the detach commands is left to the caller.
    for (const auto& [gid, group] : fresh->raid_groups) {
      for (const auto& spare : group.spares) result.detaches.push_back({fresh->name, spare.disk_to_detach});
    }
    const CacheStatus new_cache_status = fresh->cache.Status();
    // Checked before MergeZfsPool, which overwrites the cached cache fields.
    if (new_cache_status != old_cache_status) {
      std::shared_lock lock(cached->mu);
      // One event serves the whole document. The first pool that changed supplies the old and new
      // status, later ones add just their number and ID: two changed pools give one event with two
      // entries in each list.
      if (!cache_changed) {
        cache_event.old_status = old_cache_status;
        cache_event.status = new_cache_status;
        cache_changed = true;
      }
      cache_event.pool_numbers.push_back(cached->number);
      cache_event.pool_ids.push_back(cached->id);
    }
    auto events = MergeZfsPool(*cached, *fresh, in.disks, now);
    std::move(events.begin(), events.end(), std::back_inserter(result.events));
  }

  // The flag may have been set at the top of this same call, so the pass that completes the import
  // can already report the change.
  if (cache_changed && in.initial_pools_import_complete.load()) {
    result.events.push_back(Event::Of(kEventCacheStatusChanged, std::move(cache_event)));
  }
  // Comes after the loop, so a pool in this document has already taken its reported health and
  // only those left out can still be waiting.
  if (in.initial_storage_import_service_active.load()) CheckPoolsNotFound(in.pools);
  return result;
}

ZfsRefreshResult MergeZfsPoolStatus(ZfsService& svc, const ZstgcorePoolStatus& status, Time now) {
  // The values follow the member order of ZfsRefreshInputs; the two paths are both strings, so
  // swapping them would still compile. Caches and flags are bound by reference, which lets the
  // completed import reach the service.
  const ZfsRefreshInputs in{svc.PoolCache(),
                            svc.DiskCache(),
                            svc.initial_pools_import_complete,
                            svc.initial_storage_import_service_active,
                            svc.Settings().arcstats_path,
                            svc.Settings().mounts_path,
                            svc.Logger()};
  return MergeZfsPoolStatus(in, status, now);
}

}  // namespace sundrel::storage
