#pragma once

// The pool refresh as a merge: one parsed status document of the pool tool
// goes into the pool cache, and the events the change calls for come back in
// the order they are to be published. Reading the tool, running the detach
// commands and publishing are the caller's; nothing here publishes or runs a
// tool, so that a caller can hold the refresh serialiser around the whole
// read-merge-publish sequence.
//
//   auto result = MergeZfsPoolStatus(svc, ParseZstgcorePoolStatus(out), std::chrono::system_clock::now());
//   for (const auto& d : result.detaches) ...;          // "zstgcore pool detach-disk"
//   for (const auto& e : result.events) e.PublishOn(svc.Bus());

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "internal/storage/event_bus.h"
#include "internal/storage/model.h"
#include "internal/storage/zfs_disk_cache.h"
#include "internal/storage/zfs_pool_cache.h"
#include "internal/storage/zfs_pool_record.h"
#include "internal/storage/zfs_pool_status.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

class ZfsService;

// How long a resumed scrub shows as scrubbing before the tool reports it.
inline constexpr std::chrono::seconds kZfsScrubResumingHold{10};

// A disk a hot spare has stepped in for, still listed under the spare vdev.
struct ZfsDiskDetach {
  std::string pool_name;
  std::string disk;  // the device key of the replaced disk

  bool operator==(const ZfsDiskDetach&) const = default;
};

// Merges the fresh record of a pool into the cached one under the cached
// record's lock and returns, in publishing order, "pool.status.changed"
// (failed disks filled from the fresh record when the new status is "failed"
// or "atRisk"), "pool.mount.status.changed", "pool.usage.changed",
// "pool.scrub.completed" and "pool.scrub.progress", each only when due.
// Groups keep their number, ID, remnant reason, error counters and spare
// replacements; groups the fresh record lacks stay. `now` decides the hold
// of a resumed scrub and stamps a finished scrub.
std::vector<Event> MergeZfsPool(ZfsPool& cached, const ZfsPool& fresh, const ZfsDiskCache& disks, Time now);

// Every established pool still "mounting" becomes "notFound". Temporary
// pools are left alone; nothing is published.
void CheckPoolsNotFound(ZfsPoolCache& pools);

// What one document merge works on.
struct ZfsRefreshInputs {
  ZfsPoolCache& pools;
  const ZfsDiskCache& disks;
  // Set here once every established pool is in a document; never cleared.
  std::atomic<bool>& initial_pools_import_complete;
  // Set by the import-service watch; read here.
  const std::atomic<bool>& initial_storage_import_service_active;
  std::string arcstats_path = std::string(kDefaultArcstatsPath);
  std::string mounts_path = std::string(kDefaultMountsPath);
  const vask::logger::Logger& logger;
};

struct ZfsRefreshResult {
  std::vector<Event> events;          // in publishing order
  std::vector<ZfsDiskDetach> detaches;  // in document order
};

// One status document into the caches: marks the initial import complete,
// reads the L2ARC counters when some pool has cache devices, adds a pool the
// cache does not know as a temporary "dorvoStorageFound" pool (never merged
// afterwards), merges every other reported pool, reports one
// "cache.status.changed" for the pools whose cache status moved (once the
// initial import is complete) and, once the import service was seen active,
// turns pools still "mounting" into "notFound".
ZfsRefreshResult MergeZfsPoolStatus(const ZfsRefreshInputs& in, const ZstgcorePoolStatus& status, Time now);
// The same over the service's caches, flags and settings.
ZfsRefreshResult MergeZfsPoolStatus(ZfsService& svc, const ZstgcorePoolStatus& status, Time now);

}  // namespace sundrel::storage
