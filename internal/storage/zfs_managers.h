#pragma once

// The three background managers of the ZFS service, built over its caches
// and handed to it as components: Connect starts them (after its own lock is
// released: the detector's first refresh needs it), Disconnect closes them,
// and the event callbacks reach them through the component hooks (a new
// pool's spares and io statistics, newly seen disks and cache slots).
//
//   auto svc = NewZFSService(logger, db, storage_section, unit_state);
//   AttachZfsManagers(*svc);
//   svc->Connect();

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/storage/zfs_foreign_disk.h"
#include "internal/storage/zfs_hot_spare.h"
#include "internal/storage/zfs_iostat.h"
#include "internal/storage/zfs_service.h"

namespace sundrel::storage {

struct ZfsManagerOptions {
  std::chrono::nanoseconds hot_spare_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds iostat_health_interval = std::chrono::seconds(30);
  ZfsRetrySchedule detection_retry;
  int max_detection_checks = 4;
};

struct ZfsManagers {
  std::shared_ptr<ZfsHotSpareManager> hot_spares;
  std::shared_ptr<ZfsForeignDiskDetector> foreign_disks;
  std::shared_ptr<ZfsIOStatMonitor> iostat;
};

// Builds the managers and sets them, with their hooks, as the service's
// components (the task mappings already set stay).
ZfsManagers AttachZfsManagers(ZfsService& svc, const ZfsManagerOptions& options = {});

// What the managers read of the service.
// Established pools not "storageNotFound", by name, each with its spares
// whose disk is optimal (an empty map at least).
ZfsPoolSpareMap ZfsPoolSpares(ZfsService& svc);
// The location of the first of the pool's members that is a known disk;
// "no disks found in pool <name>" otherwise.
std::string ZfsPoolLocation(ZfsService& svc, const std::string& pool);
// The IDs of the established pools.
std::vector<std::string> ZfsPoolIDs(ZfsService& svc);
// Stores a pool's rates and publishes "pool.iostat.updated" unless both are
// what the previous sample said.
void UpdateZfsPoolIOStat(ZfsService& svc, const std::string& pool_id, double read_kbps, double write_kbps);

}  // namespace sundrel::storage
