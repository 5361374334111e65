// The read-cache steps of the ZFS backend, the pool tool's cache commands
// they run, and the queries that prepare them.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <numeric>

#include "internal/storage/service.h"
#include "internal/storage/zfs_cache_ops.h"
#include "internal/storage/zfs_tools.h"
#include "internal/storage/zfs_util.h"

namespace sundrel::storage {

using vask::ctx::Context;
using vask::errors::Error;

namespace {

const SubTaskStatus kSuccessful(kSubTaskStatusSuccessful);
const SubTaskStatus kFailed(kSubTaskStatusFailed);

// "<head>: <cause><tail>", keeping the cause's kind and code.
Error Wrap(const std::exception& cause, std::string_view head, std::string_view tail = {}) {
  const auto* e = dynamic_cast<const Error*>(&cause);
  return Error(e ? e->kind() : vask::errors::Kind::kInternal, fmt::format("{}: {}{}", head, cause.what(), tail),
               e ? e->code() : std::string());
}

Context WithOperationDeadline(const Context& ctx) {
  return ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(OperationTimeout()));
}

// A device name from outside, refused when it would read as an option.
const std::string& Device(const std::string& v) {
  if (v.empty() || v[0] == '-') throw vask::errors::Invalid("invalid cache device \"" + v + "\"");
  return v;
}

// Runs `command` with standard output and error together; throws
// "<head>: <cause>, output: <output>" on failure.
std::string RunOrThrow(const Command& command, std::string_view head) {
  CommandResult r = command.CombinedOutput();
  if (!r.Ok()) throw Wrap(*r.error, head, ", output: " + r.output);
  return r.output;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries.

std::vector<int> ZfsPoolNumbers(const ZfsPoolCache& pools, const std::vector<std::string>& pool_ids) {
  const auto established = pools.Pools();
  std::vector<int> out;
  for (const auto& id : pool_ids) {
    for (const auto& p : established) {
      std::shared_lock l(p->mu);
      if (p->id == id) out.push_back(p->number);
    }
  }
  return out;
}

std::vector<std::string> ZfsPoolsWithCache(const ZfsPoolCache& pools) {
  std::vector<std::string> out;
  for (const auto& p : pools.Pools()) {
    std::shared_lock l(p->mu);
    if (p->cache.Present()) out.push_back(p->id);
  }
  return out;
}

std::vector<std::string> ZfsCacheSlotsServingOnly(const ZfsCacheSlotCache& slots, const std::string& pool_id) {
  std::vector<std::string> out;
  for (const auto& s : slots.CacheSlots()) {
    std::string dev = s->dev_id.Load();
    std::shared_lock l(s->mu);
    if (s->pool_ids == std::vector<std::string>{pool_id} && !dev.empty()) out.push_back(std::move(dev));
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> ZfsOptimalCacheSlots(const ZfsCacheSlotCache& slots) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& s : slots.CacheSlots()) {
    std::string dev = s->dev_id.Load();
    std::shared_lock l(s->mu);
    if (s->State() != kDiskStateOptimal) continue;
    out.first.push_back(s->slot_id);
    out.second.push_back(std::move(dev));
  }
  return out;
}

std::vector<std::string> ZfsPoolPartitionSpecs(const ZfsPoolCache& pools, const std::vector<std::string>& pool_ids) {
  const auto established = pools.Pools();
  std::vector<std::string> names;
  std::vector<std::uint64_t> capacities;
  for (const auto& id : pool_ids) {
    for (const auto& p : established) {
      std::shared_lock l(p->mu);
      if (p->id != id) continue;
      names.push_back(p->name);
      capacities.push_back(p->capacity);
    }
  }
  const auto ratios = SimplifyRatios(capacities);
  std::vector<std::string> specs;
  for (std::size_t i = 0; i < names.size(); ++i) specs.push_back(fmt::format("{}:{}", names[i], ratios[i]));
  return specs;
}

// ---------------------------------------------------------------------------
// Commands.

CachePartitions GetZfsCachePartitions(const Context& ctx, const std::string& device,
                                      const std::vector<std::string>& expected) {
  CommandResult r = BuildCommand(ctx, std::string(firmware::kSudo),
                                 {std::string(firmware::kZFSPoolTool), "cache-disk", "get-partition", Device(device)})
                        .CombinedOutput();
  if (!r.Ok()) throw Wrap(*r.error, fmt::format("failed to get cache disk partitions {}", device));
  CachePartitions parts;
  try {
    parts = ParseCachePartitions(r.output);
  } catch (const std::exception& e) {
    throw Wrap(e, fmt::format("failed to parse cache disk partitions {}", device));
  }
  if (parts.empty()) throw vask::errors::NotFound(fmt::format("no partitions found on cache disk {}", device));
  for (const auto& [name, info] : parts) {
    if (std::find(expected.begin(), expected.end(), info.part_label) == expected.end()) {
      throw vask::errors::Invalid(fmt::format("partition {} has pool ID {} not in expected pools [{}]", name,
                                              info.part_label, fmt::join(expected, " ")));
    }
  }
  return parts;
}

void AddZfsCachePartitionsToPools(const Context& ctx, const CachePartitions& partitions) {
  for (const auto& [name, info] : partitions) {
    CommandResult r = firmware::ZFSAddCache(ctx, info.part_label, name).CombinedOutput();
    if (!r.Ok()) {
      throw Wrap(*r.error, fmt::format("failed to add cache {} to pool {}", name, info.part_label),
                 ", output: " + r.output);
    }
  }
}

void RemoveZfsCacheFromPool(const Context& ctx, const std::string& pool, std::set<std::string>& disks) {
  CommandResult r = firmware::ZFSPoolStatusRead(ctx).Output();
  if (!r.Ok()) throw Wrap(*r.error, "failed to get pool status");
  ZstgcorePoolStatus status;
  try {
    status = ParseZstgcorePoolStatus(r.output);
  } catch (const std::exception& e) {
    throw Wrap(e, "failed to parse pool status");
  }
  auto it = status.find(pool);
  if (it == status.end()) throw vask::errors::NotFound(fmt::format("pool {} not found in zstgcore", pool));
  if (it->second.l2cache.empty()) return;
  std::vector<std::string> devices;
  for (const auto& [name, vdev] : it->second.l2cache) {
    devices.push_back(name);
    const auto cut = name.rfind("-part");
    std::string disk = cut != std::string::npos && cut != 0 ? name.substr(0, cut) : name;
    if (!disk.empty()) disks.insert(std::move(disk));
  }
  RunOrThrow(firmware::ZFSRemoveCache(ctx, pool, devices), fmt::format("failed to remove cache from pool {}", pool));
}

// ---------------------------------------------------------------------------
// Steps.

namespace {

// Partitions each cache disk for `pools` and adds the partitions; the
// first failure is reported and returned.
std::optional<Error> PartitionAndAdd(const Context& ctx, const std::vector<std::string>& devices,
                                     const std::vector<std::string>& specs, const std::vector<std::string>& pools,
                                     const std::function<void(std::string_view)>& report) {
  for (const auto& device : devices) {
    try {
      RunOrThrow(firmware::ZFSCacheDiskInit(ctx, device, specs), fmt::format("failed to init cache disk {}", device));
    } catch (const std::exception& e) {
      report(fmt::format("failed to initialize cache disk {}: {}", device, e.what()));
      return Wrap(e, fmt::format("failed to initialize cache disk {}", device));
    }
    CachePartitions parts;
    try {
      parts = GetZfsCachePartitions(ctx, device, pools);
    } catch (const std::exception& e) {
      report(fmt::format("failed to get cache partitions for {}: {}", device, e.what()));
      return Wrap(e, fmt::format("failed to get cache partitions for {}", device));
    }
    try {
      AddZfsCachePartitionsToPools(ctx, parts);
    } catch (const std::exception& e) {
      report(fmt::format("failed to add cache partitions to pools: {}", e.what()));
      return Wrap(e, "failed to add cache partitions to pools");
    }
  }
  return std::nullopt;
}

// Removes the cache of each pool, then wipes each disk it lived on once
// (a failed wipe is passed over).
std::optional<Error> RemoveAndWipe(const Context& ctx, const std::vector<std::string>& pools,
                                   const std::function<void(std::string_view)>& report) {
  std::set<std::string> disks;
  for (const auto& pool : pools) {
    try {
      RemoveZfsCacheFromPool(ctx, pool, disks);
    } catch (const std::exception& e) {
      report(fmt::format("failed to remove cache from pool {}: {}", pool, e.what()));
      return Wrap(e, fmt::format("failed to remove cache from pool {}", pool));
    }
  }
  for (const auto& disk : disks) {
    try {
      (void)firmware::ZFSCacheDiskClean(ctx, disk).CombinedOutput();
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

ZfsCacheInternalEvent CacheEvent(const std::vector<std::string>& pools, const std::vector<std::string>& slots) {
  return ZfsCacheInternalEvent{pools, slots, std::chrono::system_clock::now()};
}

}  // namespace

SubTaskOutcome SubTaskZFSCreateCache::Execute(const Context& ctx, const std::any&, EventBus& bus) {
  SubTaskZFSCreateCacheResult result{pool_ids, cache_slot_ids, kSuccessful};
  const Context run = WithOperationDeadline(ctx);
  bus.Publish(kEventInternalZfsCacheAdding, ZfsCacheAddingInternalEvent{CacheEvent(pool_ids, cache_slot_ids)});
  auto error =
      PartitionAndAdd(run, cache_slot_dev_ids, pool_parts, pool_ids, [this](std::string_view t) { Report(t); });
  if (error) result.status = kFailed;
  return {result, std::move(error)};
}

std::optional<Error> SubTaskZFSUpdateCache::Rebuild(const Context& ctx, EventBus& bus) const {
  const Context run = WithOperationDeadline(ctx);
  bus.Publish(kEventInternalZfsCacheUpdating, ZfsCacheUpdatingInternalEvent{CacheEvent(new_pool_ids, cache_slot_ids)});
  auto report = [this](std::string_view t) { Report(t); };
  if (auto error = RemoveAndWipe(run, old_pool_ids, report)) return error;
  return PartitionAndAdd(run, cache_slot_dev_ids, pool_parts, new_pool_ids, report);
}

SubTaskOutcome SubTaskZFSUpdateCache::Execute(const Context& ctx, const std::any&, EventBus& bus) {
  SubTaskZFSUpdateCacheResult result{new_pool_ids, cache_slot_ids, kSuccessful};
  auto error = Rebuild(ctx, bus);
  if (error) result.status = kFailed;
  return {result, std::move(error)};
}

SubTaskOutcome SubTaskZFSReassignCache::Execute(const Context& ctx, const std::any&, EventBus& bus) {
  SubTaskZFSReassignCacheResult result{new_pool_ids, cache_slot_ids, kSuccessful};
  CacheUpdatedEvent updated;
  updated.pool_numbers = pool_numbers;
  updated.pool_ids = new_pool_ids;
  updated.old_mode = std::string(kCacheModeReadOnly);
  updated.mode = std::string(kCacheModeReadOnly);
  updated.status = std::string(kOperationStatusSuccessful);
  updated.slot_ids = cache_slot_ids;
  updated.timestamp = std::chrono::system_clock::now();
  auto error = Rebuild(ctx, bus);
  if (error) {
    result.status = kFailed;
    updated.status = std::string(kOperationStatusFailed);
  }
  bus.Publish(kEventCacheUpdated, updated);
  return {result, std::move(error)};
}

SubTaskOutcome SubTaskZFSRemoveCache::Execute(const Context& ctx, const std::any&, EventBus&) {
  SubTaskZFSRemoveCacheResult result{pool_ids, {}, {}, kSuccessful};
  if (pool_ids.empty()) return {result, std::nullopt};
  auto error = RemoveAndWipe(WithOperationDeadline(ctx), pool_ids, [this](std::string_view t) { Report(t); });
  if (error) result.status = kFailed;
  return {result, std::move(error)};
}

std::shared_ptr<SubTaskZFSReassignCache> ZfsReassignCacheAfterDeletion(const ZfsPoolCache& pools,
                                                                       const ZfsCacheSlotCache& slots,
                                                                       const std::string& deleted_pool_id,
                                                                       bool had_cache) {
  if (!had_cache) return nullptr;
  std::vector<std::string> remaining;
  for (auto& id : ZfsPoolsWithCache(pools)) {
    if (id != deleted_pool_id) remaining.push_back(std::move(id));
  }
  if (remaining.empty()) return nullptr;
  auto step = std::make_shared<SubTaskZFSReassignCache>(ZfsSubTaskDeps{});
  step->old_pool_ids = remaining;
  step->new_pool_ids = remaining;
  step->pool_numbers = ZfsPoolNumbers(pools, remaining);
  std::tie(step->cache_slot_ids, step->cache_slot_dev_ids) = ZfsOptimalCacheSlots(slots);
  step->pool_parts = ZfsPoolPartitionSpecs(pools, remaining);
  return step;
}

}  // namespace sundrel::storage
