/*
 * Connects three background managers to a ZfsService and supplies the functions through which they
 * read its caches and store pool rates. AttachZfsManagers builds the managers around callbacks
 * that capture the service by reference, then places them and their hooks in the service's
 * components, so the service has to outlive them. Data flows out through the spare, location and
 * ID queries, and back in through the refresh callback and the rate update. The queries take one
 * pool or disk lock at a time and release it before the next.
 */
#include "internal/storage/zfs_managers.h"

#include <set>

#include "internal/storage/events.h"

namespace sundrel::storage {

ZfsPoolSpareMap ZfsPoolSpares(ZfsService& svc) {
  // The optimal keys are gathered before any pool is locked, so a disk lock and a pool lock are
  // not held together here.
  std::set<std::string> optimal;
  for (const auto& d : svc.DiskCache().Disks()) {
    const std::string key = d->PreferredDeviceKey();
    std::shared_lock r(d->mu);
    if (d->State() == kDiskStateOptimal && !key.empty()) optimal.insert(key);
  }
  ZfsPoolSpareMap out;
  for (const auto& p : svc.PoolCache().Pools()) {
    std::shared_lock r(p->mu);
    if (p->Status() == kPoolStatusStorageNotFound) continue;
    // Indexing creates the entry even when no spare qualifies. The hot spare sync needs such empty
    // pools, since they are the ones that may lack a spare.
    auto& spares = out[p->name];
    for (const auto& [name, spare] : p->spares) {
      if (optimal.count(name)) spares[name] = spare;
    }
  }
  return out;
}

std::string ZfsPoolLocation(ZfsService& svc, const std::string& pool_name) {
  // Member names are copied under the pool lock and looked up after its release. Raid group
  // members come before metadata group members, which decides whose location wins.
  std::vector<std::string> members;
  for (const auto& p : svc.PoolCache().Pools()) {
    std::shared_lock r(p->mu);
    if (p->name != pool_name) continue;
    for (const auto* groups : {&p->raid_groups, &p->metadata_groups}) {
      for (const auto& [id, g] : *groups) {
        for (const auto& m : g.members) members.push_back(m.name);
      }
    }
  }
  for (const auto& key : members) {
    auto slot = svc.DiskCache().SlotIDOfDevice(key);
    // A member without a known slot is passed over, so one missing disk does not hide the location
    // of the others.
    if (!slot) continue;
    if (auto disk = svc.DiskCache().GetDisk(*slot)) {
      std::shared_lock r(disk->mu);
      return disk->location;
    }
  }
  throw vask::errors::NotFound("no disks found in pool " + pool_name);
}

std::vector<std::string> ZfsPoolIDs(ZfsService& svc) {
  std::vector<std::string> out;
  for (const auto& p : svc.PoolCache().Pools()) {
    std::shared_lock r(p->mu);
    out.push_back(p->id);
  }
  return out;
}

void UpdateZfsPoolIOStat(ZfsService& svc, const std::string& pool_id, double read_kbps, double write_kbps) {
  auto pool = svc.PoolCache().GetPool(pool_id);
  if (!pool) {
    svc.Logger().Warnf("pool not found for IO stat update: poolID={}", pool_id);
    return;
  }
  PoolIOStatUpdatedEvent e;
  bool same = false;
  {
    std::unique_lock w(pool->mu);
    const IOStat previous = pool->io_stat;
    // A zero timestamp means no sample yet, so a first sample of 0 and 0 still counts as new.
    same = previous.timestamp != Time{} && previous.read_kbps == read_kbps && previous.write_kbps == write_kbps;
    // The sample is stored even when the rates are unchanged, which keeps its timestamp current.
    pool->io_stat = IOStat{};
    pool->io_stat.read_kbps = read_kbps;
    pool->io_stat.write_kbps = write_kbps;
    pool->io_stat.timestamp = std::chrono::system_clock::now();
    e.number = pool->number;
    e.io_stat = pool->io_stat;
  }
  // From here on the pool lock is free, so a subscriber that locks the same pool while handling
  // the event does not deadlock.
  if (same) return;
  e.pool_id = pool_id;
  svc.Bus().Publish(kEventPoolIOStatUpdated, e);
  svc.Logger().Debugf("emitted PoolIOStatUpdatedEvent for pool {}: read={:.2f} KB/s, write={:.2f} KB/s", pool_id,
                      read_kbps, write_kbps);
}

ZfsManagers AttachZfsManagers(ZfsService& svc, const ZfsManagerOptions& options) {
  ZfsManagers m;
  auto refresh = [&svc] { svc.UpdatePoolsFromZstgcore(); };
  m.hot_spares = std::make_shared<ZfsHotSpareManager>(
      svc.Logger(),
      ZfsHotSpareDeps{[&svc] { return ZfsPoolSpares(svc); },
                      [&svc](const std::string& pool) { return ZfsPoolLocation(svc, pool); }, refresh},
      options.hot_spare_interval);
  m.foreign_disks =
      std::make_shared<ZfsForeignDiskDetector>(svc.Logger(), svc.DiskCache(), svc.PoolCache(), refresh, svc.Bus(),
                                               options.detection_retry, options.max_detection_checks);
  m.iostat = std::make_shared<ZfsIOStatMonitor>(
      svc.Logger(), [&svc](const std::string& id, double r, double w) { UpdateZfsPoolIOStat(svc, id, r, w); },
      [&svc] { return ZfsPoolIDs(svc); }, options.iostat_health_interval);

  ZfsComponents c = svc.Components();
  c.hot_spare_manager = m.hot_spares;
  c.foreign_disk_detector = m.foreign_disks;
  c.iostat_monitor = m.iostat;
  // The hooks hold weak pointers: a copied hook does not prolong a manager's life, and it does
  // nothing once the manager is gone.
  std::weak_ptr<ZfsHotSpareManager> spares = m.hot_spares;
  std::weak_ptr<ZfsForeignDiskDetector> detector = m.foreign_disks;
  std::weak_ptr<ZfsIOStatMonitor> iostat = m.iostat;
  c.sync_hot_spares = [spares] {
    if (auto s = spares.lock()) s->TriggerSyncGlobalHotSpare();
  };
  c.start_pool_iostat = [iostat](const std::string& id) {
    if (auto s = iostat.lock()) s->StartPoolMonitor(id);
  };
  c.stop_pool_iostat = [iostat](const std::string& id) {
    if (auto s = iostat.lock()) s->StopPoolMonitor(id);
  };
  c.check_disk_zfs_data = [detector](const std::vector<std::shared_ptr<ZfsDisk>>& disks) {
    if (auto d = detector.lock()) d->CheckDisks(disks);
  };
  c.check_cache_slot_zfs_data = [detector](const std::vector<std::shared_ptr<ZfsCacheSlot>>& slots) {
    if (auto d = detector.lock()) d->CheckCacheDisks(slots);
  };
  svc.SetComponents(std::move(c));
  return m;
}

}  // namespace sundrel::storage
