#pragma once

// Pure conversions from the firmware's space and slot reports (storage v2
// messages) into the LVM/Btrfs backend's pool and disk records, with the
// status words they derive. Nothing here keeps state or takes a lock.
//
//   auto reported = ConvertSpacesToPools(logger, msg.space(), cache_slot_names, disk_sizes, cache_slot_sizes);
//   auto disks = ConvertSlotDisksToDisks(msg.slot(), device_pool, device_raid_group);   // ordered by slot ID as text

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/storage/lvm_cache.h"
#include "internal/storage/lvm_pb_fwd.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

std::vector<LvmPoolPtr> ConvertSpacesToPools(const vask::logger::Logger& logger, const PbList<fwv2::Space>& spaces,
                                             const std::map<std::string, DiskName>& cache_slot_names,
                                             const std::map<std::string, std::uint64_t>* disk_sizes,
                                             const std::map<std::string, std::uint64_t>& cache_slot_sizes);

// The smallest known size of the members' disks, or 0.
std::uint64_t GetRecommendedDiskSize(const std::vector<std::string>& members,
                                     const std::map<std::string, std::uint64_t>* disk_sizes,
                                     const std::map<std::string, std::uint64_t>& cache_slot_sizes);

// The data group whose action matters most (repairing, syncing, expanding,
// then the rest; the lower number between equals), or "".
std::string GetHighestPriorityRaidGroupID(const std::map<std::string, LvmRaidGroup>& groups);

PoolStatus GetSpaceStatus(fwv2::SpaceState state, fwv2::FilesystemMountStatus mount, std::int32_t action,
                          bool single_member, bool only_cache_missing);

CacheStatus GetCacheStatus(fwv2::CacheState state, fwv2::RaidState raid_state, std::int32_t action,
                           const std::vector<fwv2::SpaceIssueType>& issue_types, fwv2::CachePolicy policy);

std::vector<LvmDiskPtr> ConvertSlotDisksToDisks(const PbList<fwv2::SlotDisk>& slots,
                                                const std::map<std::string, std::string>& device_pool,
                                                const std::map<std::string, std::string>& device_raid_group);

DiskState GetDiskState(fwv2::SlotState slot_state, fwv2::DeviceHealthStatus health, const fwv2::DiskInfo* info);

}  // namespace sundrel::storage
