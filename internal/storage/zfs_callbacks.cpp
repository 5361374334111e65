/*
 * Turns events from the service's bus into cache marks, database rows and pool refreshes.
 * SubscribeZfsEvents wires one shared Callbacks object to the event names; a record arrives as
 * std::any, is checked for its type, and then leads to lookups by ID in the pool, disk or
 * cache-slot cache. Work that starts sets an operation status, and the event that ends it clears
 * that status again. A creation passes through three events in turn: initialized, which stores the
 * rows; the internal added event, which promotes or drops the temporary pool; and the public added
 * event, which settles its status. Locks are held just long enough to read or write fields, and
 * let go before anything is published.
 */
#include "internal/storage/zfs_callbacks.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/storage/drive_failure_record.h"
#include "internal/storage/events.h"
#include "internal/storage/repository.h"
#include "internal/storage/zfs_disks.h"
#include "internal/storage/zfs_service.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {

namespace {

// How long a resumed scrub shows as scrubbing before the tool has caught up.
constexpr std::chrono::seconds kScrubResumeOverride{10};

// A record with its field names, for the callbacks' lines.
template <typename T>
std::string Text(const T& record) {
  return vask::meta::Marshal(record);
}

// The delivered record as a T, or null after logging that it is not one.
template <typename T>
const T* Record(const std::any& v, const vask::logger::Logger& logger, std::string_view label) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The match is on the
  // exact type, so a record derived from T does not count as a T. The result points into v and is
  // valid no longer than the publisher's value.
  const T* e = std::any_cast<T>(&v);
  if (e == nullptr) logger.Errorf("{} - invalid event: {}", label, v.type().name());
  return e;
}

// Runs its function when the scope ends, on every way out. What it runs
// only clears marks; a failure there must not end the publisher's run.
template <typename F>
struct AtExit {
  F f;
  ~AtExit() {
    // A destructor is noexcept by default, so an exception leaving f() here would terminate the
    // process.
    try {
      f();
    } catch (const std::exception&) {
    }
  }
};
template <typename F>
AtExit(F) -> AtExit<F>;

// Handlers for the bus events, one object shared by all subscriptions. It keeps no state between
// events beyond the service reference and a logger; what one handler leaves for a later one sits
// in the caches and the database.
class Callbacks {
 public:
  explicit Callbacks(ZfsService& s) : s_(s), log_(s.Logger()) {}

  // Clears the operation status of each named disk; a missing one is
  // logged with `label`.
  void ClearDisks(const std::vector<std::string>& slot_ids, std::string_view label) {
    for (const auto& id : slot_ids) {
      // An empty status is how a mark is cleared. The loop goes on after a missing disk, so one
      // stale slot ID does not leave the others marked.
      if (auto d = s_.DiskCache().GetDisk(id)) {
        d->UpdateOperationStatus({}, s_.Bus());
      } else {
        log_.Warnf("{} - disk {} not found", label, id);
      }
    }
  }
  // Counterpart of ClearDisks: gives each named disk the same status and logs the ones the cache
  // does not know.
  void SetDisks(const std::vector<std::string>& slot_ids, std::string_view status, std::string_view label) {
    for (const auto& id : slot_ids) {
      if (auto d = s_.DiskCache().GetDisk(id)) {
        d->UpdateOperationStatus(std::string(status), s_.Bus());
      } else {
        log_.Warnf("{} - disk {} not found", label, id);
      }
    }
  }
  // Finds the disks by their present pool ID, so its place among the other steps matters: after a
  // refresh it also reaches disks that have just joined the pool, and it has to come before the
  // disks are detached from a removed pool.
  void ClearPoolDisksStatus(const std::string& pool_id) {
    for (const auto& d : s_.DiskCache().GetDisksByPoolID(pool_id)) d->UpdateOperationStatus({}, s_.Bus());
  }
  // Brings the caches up to what the pool tool reports now. It can itself publish events, so other
  // callbacks may run inside this call; no pool or disk lock may be held around it.
  void Refresh() { s_.UpdatePoolsFromZstgcore(); }

  // ---- Pool creation.

  void OnPoolInitialized(const std::any& v) {
    // First step of a creation. The pool is still a temporary one here and is looked up by its
    // temporary ID; OnPoolAddedInternal promotes it later.
    const auto* e = Record<ZfsPoolInitializedInternalEvent>(v, log_, "onPoolInitialized");
    if (e == nullptr) return;
    if (e->pool_name.empty()) return log_.Errorf("onPoolInitialized - empty pool name: {}", Text(*e));
    if (e->vdev_ids.empty()) return log_.Errorf("onPoolInitialized - empty vdev IDs: {}", Text(*e));
    auto pool = s_.PoolCache().GetPool(e->tmp_pool_id);
    if (!pool) return log_.Errorf("onPoolInitialized - tmp pool {} not found", e->tmp_pool_id);
    // The groups and their IDs come from the tool: without this refresh the
    // rows would be stored before the pool has any group.
    Refresh();
    auto [row, groups] = pool->ToDBModels();
    // The pool row is written before the group rows that refer to it, and if it fails the groups
    // are not tried. A database error is logged and the pool still moves on to "mounting".
    try {
      NewStoragePoolRepository(s_.DB())->Create(row);
      if (!groups.empty()) NewRaidGroupRepository(s_.DB())->Create(groups);
    } catch (const std::exception& err) {
      log_.Errorf("onPoolInitialized - store new pool in db err: {}, pool: {}", err.what(), row.id);
    }
    pool->UpdateOperationStatus(std::string(kPoolOperationStatusMounting), s_.Bus());
    log_.Infof("onPoolInitialized - finished: {}", Text(*e));
  }

  // Second step of a creation: the status in the record decides whether the temporary pool is
  // promoted, deleted or kept with a remnant reason. The settled operation status comes afterwards
  // from OnPoolAdded.
  void OnPoolAddedInternal(const std::any& v) {
    const auto* e = Record<ZfsPoolAddedInternalEvent>(v, log_, "onPoolAddedInternal");
    if (e == nullptr) return;
    // Set up before the lookups, so the early returns below and the unknown-status branch clear
    // the disks as well.
    AtExit clear{[&] { ClearDisks(e->slot_ids, "onPoolAddedInternal"); }};
    auto pool = s_.PoolCache().GetPool(e->tmp_pool_id);
    if (!pool) {
      log_.Warnf("onPoolAddedInternal - tmp pool {} not found", e->tmp_pool_id);
      // The pool may already be known under its final ID, in which case the partly successful
      // branch still has an object to mark.
      pool = s_.PoolCache().GetPool(e->pool_id);
      if (!pool) return log_.Errorf("onPoolAddedInternal - pool {} not found", e->pool_id);
    }
    if (e->status == kOperationStatusSuccessful) {
      try {
        PromotePool(s_, e->tmp_pool_id, e->pool_id);
        log_.Infof("onPoolAddedInternal - pool promoted: {}", Text(*e));
      } catch (const std::exception& err) {
        log_.Errorf("onPoolAddedInternal - promote pool err: {}, tmp pool: {}, new pool: {}", err.what(),
                    e->tmp_pool_id, e->pool_id);
      }
    } else if (e->status == kOperationStatusFailed) {
      s_.PoolCache().DeletePool(e->tmp_pool_id);
      log_.Infof("onPoolAddedInternal - create failed, tmp pool {} deleted", e->tmp_pool_id);
    } else if (e->status == kOperationStatusPartiallySuccessful) {
      // Just the remnant reason is set here. The operation status is left alone; OnPoolAdded
      // derives it from the lists of failed groups.
      pool->SetRemnantReason(std::string(kRemnantReasonCreation));
      log_.Infof("onPoolAddedInternal - create partially successful, pool {} set to cannotSetup", e->pool_id);
    } else {
      log_.Errorf("onPoolAddedInternal - unknown status {} for pool {}", e->status, e->pool_id);
    }
  }

  void OnPoolAdded(const std::any& v) {
    const auto* e = Record<PoolAddedEvent>(v, log_, "onPoolAdded");
    if (e == nullptr) return;
    // The steps clear the marks of the disks they worked on; the disks of
    // groups that never ran would otherwise stay "initializing" for good.
    for (const auto& name : e->disks) {
      auto disk = s_.DiskCache().GetDisk(name.slot_id);
      if (!disk) continue;
      // The status is read under the disk's shared lock and acted on after the lock is released,
      // because the rollback publishes on the bus. Disks with a status other than "initializing"
      // keep it: they are busy with something else.
      bool marked = false;
      {
        std::shared_lock r(disk->mu);
        marked = disk->operation_status == kDiskOperationStatusInitializing;
      }
      if (marked) disk->RollbackOperationStatus({}, s_.Bus());
    }
    auto pool = s_.PoolCache().GetPool(e->pool_id);
    if (!pool) return log_.Warnf("onPoolAdded - pool {} not found", e->pool_id);
    // One failed group of either kind is enough: failed_raid_groups {1} with no failed metadata
    // group gives the cannot-setup status, while two empty lists give an empty status, which ends
    // "mounting".
    const bool failed = !e->failed_raid_groups.empty() || !e->failed_metadata_groups.empty();
    pool->UpdateOperationStatus(failed ? std::string(kPoolOperationStatusCannotSetup) : std::string(), s_.Bus());
    Refresh();
    log_.Infof("onPoolAdded: {}", Text(*e));
    // Read when the event arrives, not at subscription, so managers installed after
    // SubscribeZfsEvents ran are found. An unset one is skipped.
    const ZfsComponents c = s_.Components();
    if (c.sync_hot_spares) c.sync_hot_spares();
    if (c.start_pool_iostat) {
      // Caught here rather than in the subscriber's wrapper so that the log line can name the
      // pool.
      try {
        c.start_pool_iostat(e->pool_id);
      } catch (const std::exception& err) {
        log_.Errorf("onPoolAdded - failed to start iostat monitoring for pool {}: {}", e->pool_id, err.what());
      }
    }
  }

  // ---- Pool update and removal.

  void OnPoolUpdated(const std::any& v) {
    const auto* e = Record<PoolUpdatedEvent>(v, log_, "onPoolUpdated");
    if (e == nullptr) return;
    // The refresh comes first so that the lookups below see the pool and its members as the
    // finished update left them, including disks the update added.
    Refresh();
    auto pool = s_.PoolCache().GetPool(e->pool_id);
    if (!pool) return log_.Errorf("onPoolUpdated - pool {} not found", e->pool_id);
    pool->UpdateOperationStatus({}, s_.Bus());
    ClearPoolDisksStatus(e->pool_id);
    log_.Infof("onPoolUpdated: {}", Text(*e));
  }

  // Handles both outcomes of a removal. A failed one keeps the pool, marks it and its groups as
  // remnants and stores that; any other status goes on to drop the pool from the caches and the
  // database.
  void OnPoolRemoved(const std::any& v) {
    const auto* e = Record<PoolRemovedEvent>(v, log_, "onPoolRemoved");
    if (e == nullptr) return;
    if (e->status == kOperationStatusFailed) {
      log_.Warnf("onPoolRemoved - removal failed: {}", e->pool_id);
      auto pool = s_.PoolCache().GetPool(e->pool_id);
      if (!pool) return log_.Warnf("onPoolRemoved - pool {} not found", e->pool_id);
      try {
        pool->UpdateOperationStatus(std::string(kPoolOperationStatusRemovalFailed), s_.Bus());
      } catch (const std::exception& err) {
        log_.Errorf("onPoolRemoved - failed to complete operation for pool {}: {}", e->pool_id, err.what());
      }
      // Has to run before the rows are built below: they copy each group's remnant_reason, and
      // this call is what puts the removal reason there.
      pool->SetRemnantReason(std::string(kRemnantReasonRemoval));
      std::vector<RaidGroupDB> rows;
      {
        std::shared_lock lock(pool->mu);
        // Turns one kind of group into database rows, adding the type, which follows from the map
        // a group sits in. It reads the pool's maps and therefore runs under the shared lock taken
        // above.
        auto add = [&](const std::map<std::string, ZfsGroup>& groups, std::string_view type) {
          for (const auto& [id, g] : groups) {
            RaidGroupDB r;
            r.id = g.id;
            r.number = g.number;
            r.storage_pool_id = pool->id;
            r.remnant_reason = g.remnant_reason;
            r.group_type = std::string(type);
            rows.push_back(std::move(r));
          }
        };
        add(pool->raid_groups, kGroupTypeData);
        add(pool->metadata_groups, kGroupTypeMetadata);
      }
      // Written after the pool's lock is let go: no reader of the pool
      // waits for the database.
      try {
        // A pool without groups has nothing to store, so the repository is not called with an
        // empty list.
        if (!rows.empty()) NewRaidGroupRepository(s_.DB())->Update(rows);
      } catch (const std::exception& err) {
        log_.Errorf("onPoolRemoved - failed to update vdevs in db: {}", err.what());
      }
      log_.Infof("onPoolRemoved - remnant reason updated: {}", Text(*e));
      return;
    }
    // The marks are cleared while the disks can still be found by this pool ID. ClearPoolDisks,
    // two lines down, takes them out of the pool.
    ClearPoolDisksStatus(e->pool_id);
    s_.PoolCache().DeletePool(e->pool_id);
    s_.DiskCache().ClearPoolDisks(e->pool_id);
    // A database error is logged and does not stop the steps after it: the iostat monitoring of
    // the dropped pool is still ended.
    try {
      NewStoragePoolRepository(s_.DB())->Delete(e->pool_id);
    } catch (const std::exception& err) {
      log_.Errorf("onPoolRemoved - delete pool {} in db err: {}", e->pool_id, err.what());
    }
    const ZfsComponents c = s_.Components();
    if (c.stop_pool_iostat) c.stop_pool_iostat(e->pool_id);
    log_.Infof("onPoolRemoved: {}", Text(*e));
  }

  // ---- Groups.

  template <typename T>
  void OnGroupAdded(const std::any& v, std::string_view label) {
    const auto* e = Record<T>(v, log_, label);
    if (e == nullptr) return;
    // Comes before the check for an empty vdev ID, so the disks lose their marks on that way out
    // too. The lambda refers to e and label, which outlive it because they were declared earlier.
    AtExit clear{[&] { ClearDisks(e->slot_ids, label); }};
    if (e->vdev_id.empty()) return log_.Errorf("{} - empty vdev ID: {}", label, Text(*e));
    // The group's number and name come from the tool.
    Refresh();
    auto pool = s_.PoolCache().GetPool(e->pool_id);
    if (!pool) return log_.Errorf("{} - pool {} not found", label, e->pool_id);
    // Empty when the refreshed pool has no group of this ID; there is then nothing to store.
    auto row = pool->GetVdevDBModel(e->vdev_id);
    if (!row) return log_.Warnf("{} - vdev {} not found in pool status", label, e->vdev_id);
    try {
      std::vector<RaidGroupDB> rows{*row};
      NewRaidGroupRepository(s_.DB())->Create(rows);
    } catch (const std::exception& err) {
      // Returns so that the "finished" line below is written only for a stored group.
      return log_.Errorf("{} - store vdev in db err: {}", label, err.what());
    }
    log_.Infof("{} - finished: {}", label, Text(*e));
  }

  template <typename T>
  void OnGroupAdding(const std::any& v, std::string_view label) {
    const auto* e = Record<T>(v, log_, label);
    if (e == nullptr) return;
    auto pool = s_.PoolCache().GetPool(e->pool_id);
    if (!pool) return log_.Errorf("{} - pool {} not found", label, e->pool_id);
    pool->UpdateOperationStatus(std::string(kPoolOperationStatusFormatting), s_.Bus());
    SetDisks(e->slot_ids, kDiskOperationStatusInitializing, label);
  }

  void OnRaidGroupExpanding(const std::any& v) {
    const auto* e = Record<RaidGroupExpandingInternalEvent>(v, log_, "onRaidGroupExpandingInternal");
    // The group ID that does not apply is passed empty, and HandleGroupExpanding takes an empty ID
    // to match no disk.
    if (e != nullptr) HandleGroupExpanding(s_, e->pool_id, e->raid_group_id, {}, e->new_slot_ids);
  }
  void OnMetadataGroupExpanding(const std::any& v) {
    const auto* e = Record<MetadataGroupExpandingInternalEvent>(v, log_, "onMetadataGroupExpandingInternal");
    if (e != nullptr) HandleGroupExpanding(s_, e->pool_id, {}, e->metadata_group_id, e->new_slot_ids);
  }

  // ---- Disks.

  void OnDiskReplaced(const std::any& v) {
    const auto* e = Record<DiskReplacedInternalEvent>(v, log_, "onDiskReplacedInternal");
    if (e == nullptr) return;
    auto pool = s_.PoolCache().GetPool(e->pool_id);
    if (!pool) return log_.Errorf("onDiskReplacedInternal - pool {} not found", e->pool_id);
    // Ends the pool's operation status whether the replacement succeeded or not. On success it
    // runs last, after the refresh and the disks' own clearing. The lambda uses pool by reference,
    // which works because pool is declared before it.
    AtExit clear{[&] { pool->UpdateOperationStatus({}, s_.Bus()); }};
    if (e->status != kOperationStatusSuccessful) {
      return log_.Warnf("onDiskReplacedInternal - disk replacement failed for pool {}", e->pool_id);
    }
    Refresh();
    for (const auto& id : {e->old_slot_id, e->new_slot_id}) {
      // Either slot may be absent from the cache, and is then passed over without a log line.
      if (auto d = s_.DiskCache().GetDisk(id)) d->UpdateOperationStatus({}, s_.Bus());
    }
    log_.Infof("onDiskReplacedInternal - replace old disk {} with new disk {}: poolID={}", e->old_slot_id,
               e->new_slot_id, e->pool_id);
  }

  void OnDiskErasing(const std::any& v) {
    const auto* e = Record<DiskErasingInternalEvent>(v, log_, "onDiskErasingInternal");
    if (e == nullptr) return;
    auto d = s_.DiskCache().GetDisk(e->slot_id);
    if (!d) return log_.Warnf("onDiskErasingInternal - disk {} not found", e->slot_id);
    d->UpdateOperationStatus(std::string(kDiskOperationStatusErasing), s_.Bus());
    log_.Infof("onDiskErasingInternal - disk {} operation status set to erasing", e->slot_id);
  }

  void OnDiskHotSpareUpdated(const std::any& v) {
    const auto* e = Record<DiskHotSpareUpdatedEvent>(v, log_, "onDiskHotSpareUpdated");
    if (e == nullptr) return;
    Refresh();
    log_.Infof("onDiskHotSpareUpdated: {}", Text(*e));
  }

  void OnDiskStateChanged(const std::any& v) {
    const auto* e = Record<DiskStateChangedEvent>(v, log_, "onDiskStateChanged");
    if (e == nullptr) return;
    auto d = s_.DiskCache().GetDisk(e->slot_id);
    if (!d) return log_.Warnf("onDiskStateChanged - disk {} not found in cache", e->slot_id);
    // An emptied bay cannot hold ZFS data any more, so the flag is dropped at once without a
    // check.
    if (e->new_state == kDiskStateEmpty) return d->UpdateHasZFSData(false, s_.Bus());
    // Only the step into optimal counts: at risk to optimal goes on to the check, while optimal to
    // optimal or optimal to failed stops here.
    if (e->new_state != kDiskStateOptimal || e->old_state == kDiskStateOptimal) return;
    log_.Debugf("onDiskStateChanged - disk {} transitioned to optimal, checking for ZFS data", e->slot_id);
    // The copy of the function is tested and then called, so nothing happens while no manager has
    // been installed. The check takes a list; here it holds the one disk.
    if (auto check = s_.Components().check_disk_zfs_data) check({d});
  }

  void OnCacheSlotStateChanged(const std::any& v) {
    // The record type is the same as for disks, but slot_id names a cache slot here, hence the
    // lookup in the cache-slot cache. The event name alone tells the two apart.
    const auto* e = Record<DiskStateChangedEvent>(v, log_, "onCacheSlotStateChanged");
    if (e == nullptr) return;
    auto slot = s_.CacheSlotCache().GetCacheSlot(e->slot_id);
    if (!slot) return log_.Warnf("onCacheSlotStateChanged - cache slot {} not found in cache", e->slot_id);
    if (e->new_state != kDiskStateOptimal || e->old_state == kDiskStateOptimal) return;
    log_.Debugf("onCacheSlotStateChanged - cache slot {} transitioned to optimal, checking for ZFS data", e->slot_id);
    if (auto check = s_.Components().check_cache_slot_zfs_data) check({slot});
  }

  void OnAnalyticsDiskStateChanged(const std::any& v) {
    const auto* e = Record<AnalyticsDiskStateChangedEvent>(v, log_, "onAnalyticsDiskStateChanged");
    if (e == nullptr) return;
    CollectDriveFailureAnalytics(*s_.DB(), log_, e->model, e->firmware_version, e->old_state, e->new_state);
    log_.Infof("onAnalyticsDiskStateChanged: {}", Text(*e));
  }

  // ---- Cache.

  // Sets (or clears) the operation status of the named cache slots and of
  // the caches of the named established pools.
  void MarkCache(const std::vector<std::string>& pool_ids, const std::vector<std::string>& slot_ids,
                 std::string_view slot_status, std::string_view cache_status, std::string_view label) {
    // Unknown slot IDs are dropped without a log line. The found slots are held by shared pointer,
    // so they stay alive through the updates below.
    std::vector<std::shared_ptr<ZfsCacheSlot>> slots;
    for (const auto& id : slot_ids) {
      if (auto slot = s_.CacheSlotCache().GetCacheSlot(id)) slots.push_back(std::move(slot));
    }
    for (const auto& slot : slots) {
      // Caught per slot, so a failure on one does not keep the other slots or the pools from being
      // marked.
      try {
        slot->UpdateOperationStatus(std::string(slot_status), s_.Bus());
      } catch (const std::exception& err) {
        log_.Errorf("{} - update cache slot {} to operation status {} err: {}", label, slot->slot_id, slot_status,
                    err.what());
      }
    }
    // Walks the established pools; temporary ones are not in Pools() and keep their cache status.
    // An empty pool_ids matches none.
    for (const auto& pool : s_.PoolCache().Pools()) {
      if (std::find(pool_ids.begin(), pool_ids.end(), pool->id) == pool_ids.end()) continue;
      // Exclusive, since a field is written. The lock covers one pool at a time and ends with the
      // loop step; nothing is published under it.
      std::unique_lock lock(pool->mu);
      pool->cache.operation_status = std::string(cache_status);
    }
  }

  template <typename T>
  void OnCacheChanging(const std::any& v, std::string_view label, std::string_view verb,
                       std::string_view cache_status) {
    const auto* e = Record<T>(v, log_, label);
    if (e == nullptr) return;
    log_.Infof("ZFS cache {} for pools: [{}], slots: [{}]", verb, fmt::join(e->pool_ids, " "),
               fmt::join(e->slot_ids, " "));
    MarkCache(e->pool_ids, e->slot_ids, kDiskOperationStatusInitializing, cache_status, label);
  }

  template <typename T>
  void OnCacheDone(const std::any& v, std::string_view label, std::string_view verb) {
    const auto* e = Record<T>(v, log_, label);
    if (e == nullptr) return;
    log_.Infof("cache {} event received, updating pools from zstgcore", verb);
    // Empty statuses clear the marks. This precedes the refresh, so the refresh already works on
    // slots and pools without them.
    MarkCache(e->pool_ids, e->slot_ids, {}, {}, label);
    Refresh();
  }

  // Does not look at the record, so a payload of any type leads to a refresh. It clears no marks,
  // unlike OnCacheDone.
  void OnCacheRemoved(const std::any&) {
    log_.Infof("cache removed event received, updating pools from zstgcore");
    Refresh();
  }

  // ---- Scrub.

  void OnScrubResuming(const std::any& v) {
    const auto* e = Record<ScrubResumingInternalEvent>(v, log_, "onScrubResumingInternal");
    if (e == nullptr) return;
    auto pool = s_.PoolCache().GetPool(e->pool_id);
    if (!pool) return log_.Errorf("onScrubResumingInternal - pool {} not found", e->pool_id);
    {
      // The block ends the exclusive lock before Refresh, which goes over the pools again. Calling
      // it with the lock held could make this thread wait for itself.
      std::unique_lock lock(pool->mu);
      // The cast brings the system clock's time to the field's own resolution; a conversion to a
      // coarser unit is not implicit. A resume at 12:00:00 holds the override until 12:00:10.
      pool->scrub_resuming_until =
          std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now() + kScrubResumeOverride);
    }
    log_.Infof("onScrubResumingInternal - scrub resume override set for pool {}", e->pool_id);
    Refresh();
  }

  template <typename T>
  void OnScrubMilestone(const std::any& v, std::string_view label, std::string_view what) {
    const auto* e = Record<T>(v, log_, label);
    if (e == nullptr) return;
    log_.Infof("{} - scrub {} for pool {}", label, what, e->pool_id);
    Refresh();
  }

  void OnPoolActionCompleted(const std::any& v) {
    const auto* e = Record<PoolActionCompletedEvent>(v, log_, "onPoolActionCompleted");
    if (e != nullptr) log_.Infof("pool action completed event received: {}", Text(*e));
  }

  // Held by reference, so the service must outlive every run of a callback. Both fields are public
  // because the lambdas in SubscribeZfsEvents log through log_.
  ZfsService& s_;
  vask::logger::Logger log_;
};

}  // namespace

void SubscribeZfsEvents(ZfsService& svc) {
  auto c = std::make_shared<Callbacks>(svc);
  const vask::logger::Logger logger = svc.Logger();
  // Wraps a handler and registers it under one event name. The subscriber shares ownership of the
  // Callbacks object and copies the logger and fn, so it does not depend on this function's
  // locals. The label is kept as a string_view and must therefore be a string with static
  // lifetime, as the literals below are. Since fn is a std::function, both member functions and
  // lambdas fit.
  auto on = [&](std::string_view name, std::string_view label, std::function<void(Callbacks&, const std::any&)> fn) {
    svc.Bus().Observable(name)->Register(vask::observer::subscriber::New([c, logger, label, fn](const std::any& v) {
      // The publisher is a sub-task, the engine or a cache: nothing a
      // callback meets may end its run.
      try {
        fn(*c, v);
      } catch (const std::exception& e) {
        logger.Errorf("{} - callback err: {}", label, e.what());
      }
    }));
  };
  on(kEventPoolAdded, "onPoolAdded", &Callbacks::OnPoolAdded);
  on(kEventPoolUpdated, "onPoolUpdated", &Callbacks::OnPoolUpdated);
  on(kEventPoolRemoved, "onPoolRemoved", &Callbacks::OnPoolRemoved);
  on(kEventPoolStatusChanged, "onPoolStatusChanged", [](Callbacks& cb, const std::any& v) {
    if (const auto* e = Record<PoolStatusChangedEvent>(v, cb.log_, "onPoolStatusChanged")) {
      cb.log_.Infof("onPoolStatusChanged: {}", Text(*e));
    }
  });
  on(kEventInternalPoolInitialized, "onPoolInitialized", &Callbacks::OnPoolInitialized);
  on(kEventInternalZfsPoolAdded, "onPoolAddedInternal", &Callbacks::OnPoolAddedInternal);
  // Handlers that are templates go through a lambda, which fixes the record type and passes the
  // label that their log lines use.
  on(kEventInternalVdevAdded, "onVdevAdded", [](Callbacks& cb, const std::any& v) {
    cb.OnGroupAdded<VdevAddedInternalEvent>(v, "onVdevAdded");
  });
  on(kEventInternalSpecialVdevAdded, "onSpecialVdevAdded", [](Callbacks& cb, const std::any& v) {
    cb.OnGroupAdded<SpecialVdevAddedInternalEvent>(v, "onSpecialVdevAdded");
  });
  on(kEventInternalDiskReplaced, "onDiskReplacedInternal", &Callbacks::OnDiskReplaced);
  on(kEventInternalDiskErasing, "onDiskErasingInternal", &Callbacks::OnDiskErasing);
  on(kEventDiskHotSpareUpdated, "onDiskHotSpareUpdated", &Callbacks::OnDiskHotSpareUpdated);
  on(kEventDiskStateChanged, "onDiskStateChanged", &Callbacks::OnDiskStateChanged);
  // Carries the same record type as the disk event above it, but under its own name, so a cache
  // slot's change does not reach OnDiskStateChanged.
  on(kEventCacheSlotStateChanged, "onCacheSlotStateChanged", &Callbacks::OnCacheSlotStateChanged);
  on(kEventAnalyticsDiskStateChanged, "onAnalyticsDiskStateChanged", &Callbacks::OnAnalyticsDiskStateChanged);
  on(kEventInternalRaidGroupAdding, "onRaidGroupAddingInternal", [](Callbacks& cb, const std::any& v) {
    cb.OnGroupAdding<RaidGroupAddingInternalEvent>(v, "onRaidGroupAddingInternal");
  });
  on(kEventInternalMetadataGroupAdding, "onMetadataGroupAddingInternal", [](Callbacks& cb, const std::any& v) {
    cb.OnGroupAdding<MetadataGroupAddingInternalEvent>(v, "onMetadataGroupAddingInternal");
  });
  on(kEventInternalRaidGroupExpanding, "onRaidGroupExpandingInternal", &Callbacks::OnRaidGroupExpanding);
  on(kEventInternalMetadataGroupExpanding, "onMetadataGroupExpandingInternal",
     &Callbacks::OnMetadataGroupExpanding);
  // Adding shows the pools' caches as formatting, updating as repairing.
  on(kEventInternalZfsCacheAdding, "onCacheAddingInternal", [](Callbacks& cb, const std::any& v) {
    cb.OnCacheChanging<ZfsCacheAddingInternalEvent>(v, "onCacheAddingInternal", "initializing",
                                                    kCacheOperationStatusFormatting);
  });
  on(kEventInternalZfsCacheUpdating, "onZfsCacheUpdatingInternal", [](Callbacks& cb, const std::any& v) {
    cb.OnCacheChanging<ZfsCacheUpdatingInternalEvent>(v, "onZfsCacheUpdatingInternal", "updating",
                                                      kCacheOperationStatusRepairing);
  });
  on(kEventInternalScrubResuming, "onScrubResumingInternal", &Callbacks::OnScrubResuming);
  on(kEventInternalScrubStarted, "onScrubStartedInternal", [](Callbacks& cb, const std::any& v) {
    cb.OnScrubMilestone<ScrubStartedInternalEvent>(v, "onScrubStartedInternal", "started");
  });
  on(kEventInternalScrubPaused, "onScrubPausedInternal", [](Callbacks& cb, const std::any& v) {
    cb.OnScrubMilestone<ScrubPausedInternalEvent>(v, "onScrubPausedInternal", "paused");
  });
  on(kEventInternalScrubCancelled, "onScrubCancelledInternal", [](Callbacks& cb, const std::any& v) {
    cb.OnScrubMilestone<ScrubCancelledInternalEvent>(v, "onScrubCancelledInternal", "cancelled");
  });
  on(kEventCacheAdded, "onCacheAdded",
     [](Callbacks& cb, const std::any& v) { cb.OnCacheDone<CacheAddedEvent>(v, "onCacheAdded", "added"); });
  on(kEventCacheRemoved, "onCacheRemoved", &Callbacks::OnCacheRemoved);
  on(kEventCacheUpdated, "onCacheUpdated",
     [](Callbacks& cb, const std::any& v) { cb.OnCacheDone<CacheUpdatedEvent>(v, "onCacheUpdated", "updated"); });
  on(kEventPoolActionCompleted, "onPoolActionCompleted", &Callbacks::OnPoolActionCompleted);
}

void PromotePool(ZfsService& svc, const std::string& tmp_pool_id, const std::string& pool_id) {
  // The temporary pool is looked for before anything is written: without this check the stored row
  // would be renamed for a pool that the cache cannot promote.
  bool found = false;
  for (const auto& p : svc.PoolCache().TmpPools()) found = found || p->id == tmp_pool_id;
  if (!found) throw vask::errors::NotFound(fmt::format("tmp pool {} not found", tmp_pool_id));
  // The row goes first. If the rename fails, the exception leaves before the cache is touched, and
  // the pool stays a temporary one under its old ID.
  try {
    NewStoragePoolRepository(svc.DB())->UpdateID(tmp_pool_id, pool_id);
  } catch (const std::exception& e) {
    throw vask::errors::Error(fmt::format("update pool id err: {}, tmp pool: {}, new pool: {}", e.what(), tmp_pool_id,
                                          pool_id),
                              e);
  }
  try {
    svc.PoolCache().PromotePool(tmp_pool_id, pool_id);
  } catch (const std::exception& e) {
    throw vask::errors::Error(fmt::format("promote pool err: {}, tmp pool: {}, new pool: {}", e.what(), tmp_pool_id,
                                          pool_id),
                              e);
  }
}

void HandleGroupExpanding(ZfsService& svc, const std::string& pool_id, const std::string& raid_group_id,
                          const std::string& metadata_group_id, const std::vector<std::string>& new_slot_ids) {
  const vask::logger::Logger& log = svc.Logger();
  auto pool = svc.PoolCache().GetPool(pool_id);
  // An unknown pool ends the call before any disk is marked.
  if (!pool) return log.Errorf("handleGroupExpanding - pool {} not found", pool_id);
  pool->UpdateOperationStatus(std::string(kPoolOperationStatusExpanding), svc.Bus());
  const std::string expanding(kDiskOperationStatusExpanding);
  for (const auto& d : svc.DiskCache().Disks()) {
    // Membership is read under the disk's shared lock, which is released before
    // UpdateOperationStatus publishes.
    bool member = false;
    {
      std::shared_lock lock(d->mu);
      // The tests for an empty ID are needed: with raid_group_id "5" and metadata_group_id "", a
      // disk of the pool that is in no metadata group would otherwise match "" and be marked as
      // well.
      member = d->pool_id == pool_id && ((!raid_group_id.empty() && d->raid_group_id == raid_group_id) ||
                                         (!metadata_group_id.empty() && d->metadata_group_id == metadata_group_id));
    }
    if (member) d->UpdateOperationStatus(expanding, svc.Bus());
  }
  // The new disks are named by slot because they need not belong to the group yet, so the loop
  // above may miss them.
  for (const auto& id : new_slot_ids) {
    if (auto d = svc.DiskCache().GetDisk(id)) {
      d->UpdateOperationStatus(expanding, svc.Bus());
    } else {
      log.Warnf("handleGroupExpanding - disk {} not found", id);
    }
  }
}

}  // namespace sundrel::storage
