#include "internal/storage/zfs_cache_slots.h"

#include "internal/storage/firmware_tools.h"
#include "internal/storage/zfs_service.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "vask/errors/error.h"

namespace sundrel::storage {

std::map<std::string, std::vector<std::string>> CacheSlotPoolIDs(const std::vector<SlotDisk>& slots,
                                                                  const ZstgcorePoolStatus& status) {
  // By-id name to slot ID, in slot order.
  std::vector<std::pair<std::string, std::string>> by_id;
  for (const auto& sd : slots) {
    if (!sd.slot || sd.slot->index() == 0 || !sd.slot->has_disk() || !sd.slot->disk().has_identifier()) continue;
    const std::string& id = sd.slot->disk().identifier().by_id();
    if (!id.empty()) by_id.emplace_back(id, sd.GetSlotID());
  }
  std::map<std::string, std::vector<std::string>> pools;
  for (const auto& [name, pool] : status) {
    for (const auto& [device, vdev] : pool.l2cache) {
      for (const auto& [id, slot_id] : by_id) {
        // The device is the disk itself or one of its partitions; a name
        // that merely contains another disk's by-id name is not that disk.
        if (device != id && !device.starts_with(id + "-part")) continue;
        pools[slot_id].push_back(name);
        break;
      }
    }
  }
  return pools;
}

void ZfsService::UpdateCacheSlots(const std::vector<SlotDisk>& slots) {
  ZstgcorePoolStatus status;
  try {
    const CommandResult r = firmware::ZFSPoolStatusAll(ServiceContext()).Output();
    if (r.error) throw vask::errors::Error("failed to get pool status", *r.error);
    try {
      status = ParseZstgcorePoolStatus(r.output);
    } catch (const std::exception& e) {
      throw vask::errors::Error("failed to parse pool status", e);
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get pool status for cache slot update: {}", e.what());
    return;
  }
  const auto merged = cache_slot_cache_.UpdateCacheSlots(
      ConvertSlotDisksToZFSCacheSlots(slots, CacheSlotPoolIDs(slots, status)), *bus_, SmartLookup());
  std::function<void(const std::vector<std::shared_ptr<ZfsCacheSlot>>&)> check;
  {
    std::lock_guard l(conn_mu_);
    check = components_.check_cache_slot_zfs_data;
  }
  if (check && !merged.added.empty()) check(merged.added);
}

}  // namespace sundrel::storage
