// The LVM/Btrfs disk, hot-spare and SSD-cache operations, the four this
// backend refuses, and the dirty-size watcher of the cache flush.

#include <set>

#include <fmt/format.h>

#include "internal/storage/errors.h"
#include "internal/storage/firmware_tools.h"
#include "internal/storage/lvm_service.h"
#include "internal/storage/lvm_subtask.h"

namespace sundrel::storage {

namespace errors = vask::errors;
using Lock = std::unique_lock<std::shared_mutex>;
using RLock = std::shared_lock<std::shared_mutex>;
using CtxClock = vask::ctx::Context::Clock;

namespace {

constexpr std::chrono::seconds kDiskToolLimit{120};

// The disk of a hot-spare operation and its type, refused with `refusal`
// ("disk <slot> ...") unless `fits` holds for it.
std::pair<LvmDiskPtr, DiskType> SpareDisk(const LvmDiskCache& disks, const std::string& slot_id,
                                          bool (*fits)(const LvmDisk&), std::string_view refusal) {
  LvmDiskPtr d = disks.GetDisk(slot_id);
  if (!d) throw WrapDetail(ErrDiskNotFound(), slot_id);
  RLock l(d->mu);
  // Refused as the other backend refuses a disk that is (or is not) a spare.
  if (!fits(*d)) throw errors::Invalid(fmt::format("disk {} {}", slot_id, refusal));
  return {d, d->type};
}

Task HotSpareTask(std::string_view name, const std::string& slot_id, const DiskType& type,
                  std::vector<std::shared_ptr<SubTask>> steps) {
  Task t{std::string(name), std::move(steps), {}};
  t.metadata[std::string(kTaskMetaSlotID)] = slot_id;
  t.metadata[std::string(kTaskMetaDiskType)] = type;
  return t;
}

template <typename T>
std::shared_ptr<SubTask> SlotStep(const std::string& slot_id, const StorageErrorSender& send_error) {
  auto s = std::make_shared<T>();
  s->slot_id = slot_id;
  s->send_error = send_error;
  return s;
}

std::shared_ptr<SubTask> CreateCacheStep(const std::string& pool_id, const std::string& volume, const CacheMode& mode,
                                         const StorageErrorSender& send_error) {
  auto create = std::make_shared<SubTaskCreateCache>();
  create->pool_id = pool_id;
  create->volume = volume;
  create->mode = mode;
  create->send_error = send_error;
  return create;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hot spares and disks.

void LvmService::AssignHotspare(const Context&, const std::string& slot_id) {
  logger_.Infof("assigning hotspare: {}", slot_id);
  auto [d, type] = SpareDisk(*DiskCache(), slot_id, [](const LvmDisk& x) { return !x.is_global_hot_spare; },
                             "is already a global hotspare");
  auto hold = HoldSlots({slot_id});
  CheckSlotsFree({slot_id});
  QueueTask(HotSpareTask(kTaskAssignHotspare, slot_id, type,
                         {SlotStep<SubTaskAssignHotSpare>(slot_id, options_.send_error)}),
            std::move(hold));
}

void LvmService::RemoveHotspare(const Context&, const std::string& slot_id) {
  logger_.Infof("removing hotspare: {}", slot_id);
  auto [d, type] = SpareDisk(*DiskCache(), slot_id, [](const LvmDisk& x) { return x.is_global_hot_spare; },
                             "is not a global hotspare");
  auto hold = HoldSlots({slot_id});
  QueueTask(HotSpareTask(kTaskRemoveHotspare, slot_id, type,
                         {SlotStep<SubTaskRemoveHotSpare>(slot_id, options_.send_error)}),
            std::move(hold));
}

void LvmService::ConvertHotspare(const Context&, const std::string& slot_id) {
  logger_.Infof("converting hotspare: {}", slot_id);
  auto [d, type] = SpareDisk(*DiskCache(), slot_id, [](const LvmDisk& x) { return x.is_local_hot_spare; },
                             "is not a local hotspare");
  auto hold = HoldSlots({slot_id});
  DiskState previous;
  try {
    previous = d->UpdateState(std::string(kDiskStateConverting), *bus_);
  } catch (const std::exception& e) {
    throw errors::Error("failed to update disk state to converting", e);
  }
  try {
    QueueTask(HotSpareTask(kTaskConvertHotspare, slot_id, type,
                           {SlotStep<SubTaskEraseDisk>(slot_id, options_.send_error),
                            SlotStep<SubTaskAssignHotSpare>(slot_id, options_.send_error)}),
              std::move(hold));
  } catch (...) {
    d->SetExecuting(false);
    try {
      d->UpdateState(previous, *bus_);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to restore disk state to {}: {}", previous, e.what());
    }
    throw;
  }
}

void LvmService::EraseDisk(const Context& ctx, const std::string& slot_id) {
  logger_.Infof("erasing disk: {}", slot_id);
  LvmDiskPtr d = DiskCache()->GetDisk(slot_id);
  if (!d) throw WrapDetail(ErrDiskNotFound(), slot_id);
  auto refuse = [&](std::string_view why) {
    return WrapDetail(ErrValidationFailed(), fmt::format("disk {} {}", slot_id, why));
  };
  // The disk stays marked until its clean has ended, so no pool creation,
  // update or hot-spare task takes it meanwhile, nor another erase.
  auto hold = HoldSlots({slot_id});
  std::string pool_id;
  DiskState state;
  {
    RLock l(d->mu);
    if (d->is_executing) throw refuse("is in an operation");
    if (d->is_global_hot_spare || d->is_local_hot_spare) throw refuse("is a hot spare");
    pool_id = d->pool_id;
    state = d->State();
  }
  // A member of one of this console's pools is erased only once it is at
  // risk or failed, and never while its pool is in an operation.
  if (LvmPoolPtr p = pool_id.empty() ? nullptr : PoolCache()->GetPool(pool_id)) {
    RLock pl(p->mu);
    bool found_on_disks = p->is_kelvo_storage_found || p->status == kPoolStatusKelvoStorageFound ||
                          p->status == kPoolStatusDorvoStorageFound;
    if (!found_on_disks) {
      if (p->is_executing) throw refuse("belongs to a pool in an operation");
      if (state != kDiskStateAtRisk && state != kDiskStateFailed) throw refuse("is a member of a pool");
    }
  }
  CommandResult r = firmware::DiskClean(ctx.WithTimeout(kDiskToolLimit), slot_id).CombinedOutput();
  if (!r.Ok()) {
    ReportToolError(fmt::format("erase disk err: {}, {}", r.error->what(), r.output));
    throw errors::Error(r.error->kind(), fmt::format("erase disk err: {}, {}", r.error->what(), r.output));
  }
}

// ---------------------------------------------------------------------------
// SSD caches.

std::function<void()> LvmService::WatchCacheDirtySize(LvmPoolPtr pool) {
  return [this, pool = std::move(pool)] {
    BackgroundTasks::Hold hold(background_);
    const vask::ctx::Context ctx = ServiceContext();
    std::uint64_t lowest = pool->CacheDirtySize();
    auto last_progress = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 5; ++pass) {
      for (;;) {
        std::uint64_t size = pool->CacheDirtySize();
        if (size == 0) break;
        if (size < lowest) {
          lowest = size;
          last_progress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_progress >= options_.dirty_size_stall_limit) {
          // The size reported no longer falls: give up before the cache is
          // removed, so no dirty block is lost and the engine is freed.
          throw errors::Newf(errors::Kind::kTimeout, "dirty size stuck at {} bytes for {} ms", size,
                             options_.dirty_size_stall_limit.count());
        }
        if (!SleepFor(ctx.StopToken(), options_.dirty_size_poll)) {
          throw errors::Error(errors::Kind::kCanceled, "context canceled");
        }
      }
    }
  };
}

void LvmService::AddCacheRemoval(Task& task, const LvmPoolPtr& pool, const LvmCache& cache, const std::string& volume,
                                 bool formatting) {
  const std::string pool_id = pool->ID();
  // Whatever may still hold dirty blocks is flushed before the cache goes.
  if (cache.mode == kCacheModeReadWrite || cache.configured_mode == kCacheModeReadWrite || cache.dirty_size > 0) {
    auto flush = std::make_shared<SubTaskClearCacheDirtyBlock>();
    flush->pool_id = pool_id;
    flush->volume = volume;
    flush->dirty_size_watcher = WatchCacheDirtySize(pool);
    flush->send_error = options_.send_error;
    task.sub_tasks.push_back(flush);
  }
  auto remove = std::make_shared<SubTaskRemoveCache>();
  remove->pool_id = pool_id;
  remove->volume = volume;
  remove->formatting = formatting;
  remove->send_error = options_.send_error;
  task.sub_tasks.push_back(remove);
}

void LvmService::CreateCache(const CacheCreateOpts& opts) {
  bool any_cache = false;
  bool found = false;
  std::string device;
  int number = 0;
  {
    auto pools = PoolCache();
    RLock l(pools->mu);
    for (const auto& [_, p] : pools->pools) {
      RLock pl(p->mu);
      if (p->cache) any_cache = true;
      if (p->id == opts.pool_id && p->type == kPoolTypeLVM) {
        found = true;
        device = p->device;
        number = p->number;
      }
    }
  }
  if (any_cache) throw ErrCacheAlreadyExist();
  if (!found) throw ErrCacheNotApplicable();
  Task task{std::string(kTaskCreateCache), {CreateCacheStep(opts.pool_id, device, opts.mode, options_.send_error)}, {}};
  task.metadata[std::string(kTaskMetaPoolNumber)] = number;
  QueueTask(std::move(task));
}

void LvmService::UpdateCache(const CacheUpdateOpts& opts) {
  LvmPoolPtr pool = PoolCache()->GetPool(opts.pool_id);
  if (!pool) throw ErrPoolNotFound();
  std::string device;
  int number = 0;
  std::optional<LvmCache> cache;
  bool degraded = false;
  {
    RLock l(pool->mu);
    device = pool->device;
    number = pool->number;
    cache = pool->cache;
    if (cache) {
      auto it = pool->raid_groups.find(cache->active_raid_group_id);
      degraded = it != pool->raid_groups.end() && it->second.current_level == "raid1" && it->second.members.size() == 1;
    }
  }
  std::string free_slot;
  {
    auto slots = CacheSlotCache();
    RLock l(slots->mu);
    for (const auto& [id, d] : slots->disks) {
      RLock dl(d->mu);
      if (d->pool_id.empty()) {
        free_slot = id;
        break;
      }
    }
  }
  if (!cache) throw ErrCacheNotExist();
  const CacheMode current = cache->mode;
  if (opts.mode == current && free_slot.empty()) throw ErrSameCacheMode();
  Task task{std::string(kTaskUpdateCache), {}, {}};
  if (opts.mode == current && degraded) {
    auto repair = std::make_shared<SubTaskRepairCache>();
    repair->pool_id = opts.pool_id;
    repair->slot_id = free_slot;
    repair->send_error = options_.send_error;
    task.sub_tasks.push_back(repair);
  } else {
    AddCacheRemoval(task, pool, *cache, device, true);
    task.sub_tasks.push_back(CreateCacheStep(opts.pool_id, device, opts.mode, options_.send_error));
  }
  task.metadata[std::string(kTaskMetaPoolNumber)] = number;
  task.metadata[std::string(kTaskMetaCacheMode)] = current;
  QueueTask(std::move(task));
}

void LvmService::RemoveCache(const CacheRemoveOpts& opts) {
  LvmPoolPtr pool = PoolCache()->GetPool(opts.pool_id);
  if (!pool) throw ErrPoolNotFound();
  std::string device;
  int number = 0;
  std::optional<LvmCache> cache;
  {
    RLock l(pool->mu);
    device = pool->device;
    number = pool->number;
    cache = pool->cache;
  }
  if (!cache) throw ErrCacheNotExist();
  Task task{std::string(kTaskRemoveCache), {}, {}};
  AddCacheRemoval(task, pool, *cache, device, false);
  task.metadata[std::string(kTaskMetaPoolNumber)] = number;
  task.metadata[std::string(kTaskMetaCacheMode)] = cache->mode;
  task.metadata[std::string(kTaskMetaCacheStatus)] = cache->status;
  QueueTask(std::move(task));
}

void LvmService::EraseCacheSlot(const Context& ctx, const std::string& slot_id) {
  logger_.Infof("erasing cache slot: {}", slot_id);
  auto slots = CacheSlotCache();
  LvmDiskPtr d = slots->GetDisk(slot_id);
  if (!d) throw WrapDetail(ErrCacheSlotNotFound(), slot_id);
  std::string slot_device;
  bool dangling = false;
  std::string slot_pool;
  {
    Lock l(d->mu);
    slot_device = d->device;
    dangling = d->is_dangling_cache_slot;
    slot_pool = d->pool_id;
  }
  {
    RLock l(slots->mu);
    if (slots->is_cache_adding || slots->is_cache_removing) {
      throw WrapDetail(ErrValidationFailed(), fmt::format("cache slot {}: a cache operation is running", slot_id));
    }
  }
  // A slot that serves a pool's cache may hold blocks not yet written back.
  if (!dangling && !slot_pool.empty()) {
    throw WrapDetail(ErrValidationFailed(), fmt::format("cache slot {} serves a pool", slot_id));
  }

  std::string clean_device;
  std::set<std::string> members;
  if (dangling) {
    auto pools = PoolCache();
    Lock l(pools->mu);
    auto it = pools->dangling_cache_pool.find(slot_device);
    if (it != pools->dangling_cache_pool.end()) {
      RLock pl(it->second->mu);
      clean_device = it->second->device;
      for (const auto& [_, g] : it->second->raid_groups) {
        if (clean_device.empty() && !g.device.empty()) clean_device = g.device;
        for (const auto& m : g.members) {
          auto [disk, ok] = ParseDeviceFromMember(m);
          if (ok) members.insert(disk);
        }
      }
    }
  }

  vask::ctx::Context run = ctx.WithTimeout(kDiskToolLimit);
  slots->MarkCacheRemoving(true);
  struct Unmark {
    std::shared_ptr<LvmDiskCache> c;
    ~Unmark() { c->MarkCacheRemoving(false); }
  } unmark{slots};

  if (!clean_device.empty()) {
    CommandResult r = firmware::SpaceClean(run, clean_device).CombinedOutput();
    if (!r.Ok()) {
      ReportToolError(fmt::format("erase space {} containing cache slot {} err: {}, {}", clean_device, slot_id,
                                  r.error->what(), r.output));
      throw errors::Error(r.error->kind(),
                          fmt::format("erase space {} err: {}, {}", clean_device, r.error->what(), r.output));
    }
    {
      auto pools = PoolCache();
      Lock l(pools->mu);
      pools->dangling_cache_pool.erase(slot_device);
    }
    std::vector<DiskStateChangedEvent> events;
    {
      Lock l(slots->mu);
      for (const auto& [_, disk] : slots->disks) {
        Lock dl(disk->mu);
        if (!members.count(disk->device)) continue;
        DiskState old_state = disk->State();
        disk->is_dangling_cache_slot = false;
        if (disk->dangling_check_cancel) {
          disk->dangling_check_cancel->request_stop();
          disk->dangling_check_cancel.reset();
        }
        DiskStateChangedEvent e;
        e.slot_id = disk->slot_id;
        e.enclosure_type = disk->enclosure_type;
        e.enclosure_index = disk->enclosure_index;
        e.old_state = old_state;
        e.new_state = disk->State();
        e.is_global_hot_spare = disk->is_global_hot_spare;
        e.type = disk->type;
        e.risk_reasons = disk->risk_reasons;
        e.size = disk->size;
        e.rpm = disk->rpm;
        e.sector_format = disk->sector_format;
        events.push_back(std::move(e));
      }
    }
    for (auto& e : events) bus_->Publish(kEventCacheSlotStateChanged, std::move(e));
    return;
  }
  CommandResult r = firmware::CacheDiskClean(run, slot_id).CombinedOutput();
  if (!r.Ok()) {
    ReportToolError(fmt::format("erase cache slot err: {}, {}", r.error->what(), r.output));
    throw errors::Error(r.error->kind(), fmt::format("erase slot err: {}, {}", r.error->what(), r.output));
  }
}

// ---------------------------------------------------------------------------
// What this backend does not do.

void LvmService::ReplaceDisk(const Context&, const std::string&, const DiskReplacesOpts&) {
  // What this backend cannot do is refused as the request's, as the other
  // backend refuses what it cannot do.
  throw errors::Error(errors::Kind::kInvalid, "disk replacement not supported in LVM storage");
}
void LvmService::OfflineDisk(const Context&, const std::string&, const std::string&) {
  throw errors::Error(errors::Kind::kInvalid, "disk offline not supported in LVM storage");
}
void LvmService::OnlineDisk(const Context&, const std::string&, const std::string&) {
  throw errors::Error(errors::Kind::kInvalid, "disk online not supported in LVM storage");
}
std::vector<ExpansionInfo> LvmService::GetExpansionInfos() {
  throw errors::Error(errors::Kind::kUnsupported, "get expansion infos not supported in LVM storage");
}

}  // namespace sundrel::storage
