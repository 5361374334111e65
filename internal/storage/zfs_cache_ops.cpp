// The ZFS backend's cache operations: creating, rebuilding and removing the
// pools' read cache (each checks and queues one task), and the cache-slot
// erase, which wipes a cache disk that serves no pool (typically one holding
// another console's data) with the pool tool and the disk tool, and clears
// its foreign-data mark.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/storage/errors.h"
#include "internal/storage/firmware_tools.h"
#include "internal/storage/zfs_cache_ops.h"
#include "internal/storage/zfs_validation.h"
#include "internal/storage/zfs_service.h"
#include "internal/storage/zfs_tools.h"

namespace sundrel::storage {

namespace {

// Runs one clean command with its lines in the log; throws "<what> <id>:
// <cause>, output: <output>" on failure.
void RunClean(const vask::logger::Logger& logger, const Command& command, std::string_view what,
              const std::string& id) {
  logger.Debugf("running: {}", fmt::join(command.Argv(), " "));
  CommandResult r = command.CombinedOutput();
  logger.Debugf("output: {}", r.output);
  if (!r.Ok()) {
    logger.Errorf("failed to clean {} {}: {}, output: {}", what, id, r.error->what(), r.output);
    throw vask::errors::Error(r.error->kind(),
                              fmt::format("failed to clean {} {}: {}, output: {}", what, id, r.error->what(), r.output),
                              r.error->code());
  }
  logger.Infof("successfully cleaned {} {}", what, id);
}

}  // namespace

void ZfsService::CreateCache(const CacheCreateOpts& opts) {
  ValidateCreateCache(cache_slot_cache_, pool_cache_, opts);
  auto step = std::make_shared<SubTaskZFSCreateCache>(ZfsSubTaskDeps{});
  step->pool_ids = opts.pool_ids;
  std::tie(step->cache_slot_ids, step->cache_slot_dev_ids) = ZfsOptimalCacheSlots(cache_slot_cache_);
  step->pool_parts = ZfsPoolPartitionSpecs(pool_cache_, opts.pool_ids);
  Task task{std::string(kTaskCreateCache), {step}, {}};
  task.metadata[std::string(kTaskMetaPoolNumbers)] = ZfsPoolNumbers(pool_cache_, opts.pool_ids);
  SubmitTask(std::move(task), kTaskCreateCache);
}

void ZfsService::UpdateCache(const CacheUpdateOpts& opts) {
  if (opts.pool_ids.empty()) throw vask::errors::Invalid("no pool IDs specified");
  auto step = std::make_shared<SubTaskZFSUpdateCache>(ZfsSubTaskDeps{});
  step->old_pool_ids = ZfsPoolsWithCache(pool_cache_);
  step->new_pool_ids = opts.pool_ids;
  std::tie(step->cache_slot_ids, step->cache_slot_dev_ids) = ZfsOptimalCacheSlots(cache_slot_cache_);
  step->pool_parts = ZfsPoolPartitionSpecs(pool_cache_, opts.pool_ids);
  Task task{std::string(kTaskUpdateCache), {step}, {}};
  task.metadata[std::string(kTaskMetaPoolNumbers)] = ZfsPoolNumbers(pool_cache_, opts.pool_ids);
  task.metadata[std::string(kTaskMetaCacheMode)] = CacheMode(kCacheModeReadOnly);
  SubmitTask(std::move(task), kTaskUpdateCache);
}

void ZfsService::RemoveCache(const CacheRemoveOpts&) {
  const auto pools = ZfsPoolsWithCache(pool_cache_);
  if (pools.empty()) {
    logger_.Infof("no pools with cache found");
    return;
  }
  logger_.Infof("found {} pools with cache: [{}]", pools.size(), fmt::join(pools, " "));
  CacheStatus status;
  if (auto first = pool_cache_.GetPool(pools.front())) {
    std::shared_lock r(first->mu);
    status = first->cache.Status();
  }
  auto step = std::make_shared<SubTaskZFSRemoveCache>(ZfsSubTaskDeps{});
  step->pool_ids = pools;
  Task task{std::string(kTaskRemoveCache), {step}, {}};
  task.metadata[std::string(kTaskMetaPoolNumbers)] = ZfsPoolNumbers(pool_cache_, pools);
  task.metadata[std::string(kTaskMetaCacheStatus)] = status;
  SubmitTask(std::move(task), kTaskRemoveCache);
}

void ZfsService::EraseCacheSlot(const vask::ctx::Context& ctx, const std::string& slot_id) {
  logger_.Infof("erasing cache slot: {}", slot_id);
  auto slot = cache_slot_cache_.GetCacheSlot(slot_id);
  if (!slot) throw WrapDetail(ErrCacheSlotNotFound(), slot_id);
  std::string dev_id = slot->dev_id.Load();
  {
    // A cache disk in use holds the read caches of its pools.
    std::shared_lock l(slot->mu);
    if (!slot->pool_ids.empty()) {
      throw WrapDetail(ErrValidationFailed(),
                       fmt::format("cache slot {} serves pools {}", slot_id, fmt::join(slot->pool_ids, ",")));
    }
  }
  // Refused while another operation works on the slot; shows "erasing".
  slot->BeginOperation(std::string(kDiskOperationStatusErasing), *bus_);
  logger_.Infof("erasing cache slot {} with device ID {}", slot_id, dev_id);
  try {
    try {
      RunClean(logger_, firmware::ZFSCacheDiskClean(ctx, dev_id), "cache disk", dev_id);
    } catch (const std::exception& e) {
      throw vask::errors::Error(fmt::format("failed to clean cache disk by device ID {}", dev_id), e);
    }
    try {
      RunClean(logger_, firmware::CacheDiskClean(ctx, slot_id), "cache disk slot", slot_id);
    } catch (const std::exception& e) {
      throw vask::errors::Error(fmt::format("failed to clean cache disk by slot number {}", slot_id), e);
    }
  } catch (...) {
    slot->UpdateOperationStatus({}, *bus_);
    throw;
  }
  {
    std::unique_lock l(slot->mu);
    slot->has_zfs_data = false;
  }
  // "erasing" gives way to the state without the foreign data.
  slot->UpdateOperationStatus({}, *bus_);
  logger_.Infof("successfully erased cache slot {}", slot_id);
}

}  // namespace sundrel::storage
