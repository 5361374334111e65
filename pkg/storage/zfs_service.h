#pragma once

// The ZFS backend's service record, as far as the caches and the pool
// conversion need it: the settings, the caches, the two raw slot caches and
// the event bus. Building it loads the pools and groups from the database
// (InitCache); nothing runs in the background yet.
//
//   ZfsService svc(logger, db, bus, ZfsSettingsFrom(storage_section));
//   auto pool = svc.CreatePoolCache(std::string(kRaidLevelZ1));   // a temporary pool, "creating"
//   auto fresh = svc.ConvertZstgcoreToZFSPool(name, record, svc.GetL2ARCStatsIfNeeded(status));

#include <atomic>
#include <memory>
#include <string>

#include "pkg/storage/event_bus.h"
#include "pkg/storage/repository.h"
#include "pkg/storage/zfs_disk_cache.h"
#include "pkg/storage/zfs_pool_cache.h"
#include "pkg/storage/zfs_pool_record.h"
#include "pkg/storage/zfs_pool_status.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace vask::config {
class Section;
}  // namespace vask::config

namespace sundrel::storage {

struct ZfsSettings {
  // The kernel's ARC statistics; "zfs.arcstatsPath" of the "storage"
  // section, so that a test can point it at a file of its own.
  std::string arcstats_path = std::string(kDefaultArcstatsPath);
  std::string mounts_path = std::string(kDefaultMountsPath);
};

// The settings from the "storage" section; absent keys give the defaults.
ZfsSettings ZfsSettingsFrom(const vask::config::Section& storage_section);

class ZfsService {
 public:
  // Loads the caches from the database (InitCache). `probe` is the SMART
  // support check of the disk caches (smartctl when empty).
  ZfsService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, std::shared_ptr<EventBus> bus,
             ZfsSettings settings = {}, SmartSupportProbe probe = {});
  ZfsService(const ZfsService&) = delete;
  ZfsService& operator=(const ZfsService&) = delete;

  // Refills the pool cache from the stored pools and groups and empties the
  // disk and cache-slot caches. Database errors and groups without a pool
  // are logged and skipped.
  void InitCache();
  // A new temporary pool "creating" with a fresh pool ID as ID and name.
  std::shared_ptr<ZfsPool> CreatePoolCache(const RaidLevel& level);

  // The L2ARC counters for one refresh (see GetL2ARCStatsIfNeeded).
  L2ARCStats GetL2ARCStatsIfNeeded(const ZstgcorePoolStatus& status) const;
  // A fresh pool record; group sizes come from the disk cache.
  std::shared_ptr<ZfsPool> ConvertZstgcoreToZFSPool(const std::string& name, const ZstgcorePool& pool,
                                                    const L2ARCStats& stats) const;

  const vask::logger::Logger& Logger() const { return logger_; }
  const std::shared_ptr<vask::database::DB>& DB() const { return db_; }
  EventBus& Bus() const { return *bus_; }
  const ZfsSettings& Settings() const { return settings_; }
  ZfsPoolCache& PoolCache() { return pool_cache_; }
  ZfsDiskCache& DiskCache() { return disk_cache_; }
  ZfsCacheSlotCache& CacheSlotCache() { return cache_slot_cache_; }
  SlotCache& DiskSlotCache() { return disk_slot_cache_; }
  SlotCache& CacheSlotSlotCache() { return cache_slot_slot_cache_; }
  const ZfsPoolCache& PoolCache() const { return pool_cache_; }
  const ZfsDiskCache& DiskCache() const { return disk_cache_; }

  // Set once every stored pool was seen in the tool's output.
  std::atomic<bool> initial_pools_import_complete{false};
  // Set once the pool import service was seen active.
  std::atomic<bool> initial_storage_import_service_active{false};

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<EventBus> bus_;
  ZfsSettings settings_;
  ZfsPoolCache pool_cache_;
  ZfsDiskCache disk_cache_;
  ZfsCacheSlotCache cache_slot_cache_;
  SlotCache disk_slot_cache_;
  SlotCache cache_slot_slot_cache_;
};

}  // namespace sundrel::storage
