#pragma once

// Which pools keep their read cache on which cache slot: the pool tool lists
// each pool's cache partitions by name, and a partition belongs to the slot
// whose disk's by-id name it contains.
//
//   auto pools = CacheSlotPoolIDs(slots, status);   // slot ID -> pool names
//   svc.UpdateCacheSlots(slots);                    // the whole refresh

#include <map>
#include <string>
#include <vector>

#include "internal/storage/model.h"
#include "internal/storage/zfs_pool_status.h"

namespace sundrel::storage {

// Slot ID to the names of the pools with a cache partition on that slot's
// disk, for the slots of non-zero index whose disk has a by-id name.
std::map<std::string, std::vector<std::string>> CacheSlotPoolIDs(const std::vector<SlotDisk>& slots,
                                                                  const ZstgcorePoolStatus& status);

}  // namespace sundrel::storage
