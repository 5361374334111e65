#pragma once

// The checks the ZFS backend runs over its caches before it queues a task
// for a pool, disk or cache request. Each routine throws the first rule the
// request breaks as a vask::errors::Error and changes nothing; it runs no
// command and holds no lock beyond reading a record, so a request that
// passed may still meet a changed state when its sub-tasks run.
//
//   ValidateCreatePool(svc.PoolCache(), svc.DiskCache(), opts);   // throws
//   catch (const vask::errors::Error& e) {
//     Is(e, ErrValidationFailed());  // every rule of its own; sentinels keep theirs
//   }
//
// A rule's own text carries the code of ErrValidationFailed; a rule that
// names a package error ("%w: slot 3", "pool 1: pool not found") carries
// that error's code instead, so ErrDiskNotFound, ErrPoolNotFound and their
// ErrNotFound test true through every wrapping prefix.

#include <cstddef>
#include <string>
#include <vector>

#include "internal/storage/model.h"
#include "internal/storage/service.h"
#include "internal/storage/zfs_disk_cache.h"
#include "internal/storage/zfs_pool_cache.h"

namespace sundrel::storage {

// At most this many slot IDs in one raid or metadata group.
inline constexpr std::size_t kZfsMaxDisksPerGroup = 9;
// At most this many metadata groups in one pool.
inline constexpr std::size_t kZfsMaxMetadataGroups = 1;

// ---------------------------------------------------------------------------
// Request routines.

void ValidateCreatePool(const ZfsPoolCache& pools, const ZfsDiskCache& disks, const PoolCreateOpts& opts);
// `pool` is the cached pool the caller found for opts.pool_id.
void ValidateUpdatePool(const ZfsPoolCache& pools, const ZfsPool& pool, const ZfsDiskCache& disks,
                        const PoolUpdateOpts& opts);
void ValidateReplaceDiskRequests(const ZfsPool& pool, const ZfsDiskCache& disks, const DiskReplacesOpts& opts);
void ValidateOfflineDiskRequest(const ZfsPool& pool, const ZfsDiskCache& disks, const std::string& slot_id);
// `pool` is the pool the disk belongs to.
void ValidateEraseDiskRequest(const ZfsPool& pool, const ZfsDiskCache& disks, const std::string& slot_id);
void ValidateDeletePool(const ZfsPool& pool);
void ValidateCreateCache(const ZfsCacheSlotCache& cache_slots, const ZfsPoolCache& pools, const CacheCreateOpts& opts);

// Every slot ID names a cached disk that belongs to no pool of this console
// (no pool or group of its record, no member or spare of a cached pool) and
// runs no operation; a disk holding foreign data passes.
void ValidateFreeDisks(const ZfsPoolCache& pools, const ZfsDiskCache& disks, const std::vector<std::string>& slot_ids);

// ---------------------------------------------------------------------------
// Rule helpers.

void ValidateRAIDConfiguration(const RaidLevel& level, std::size_t count);
void ValidateDiskCount(std::size_t count);
void ValidateDiskTypes(const std::vector<Disk>& disks);
void ValidateMetadataGroup(const std::vector<Disk>& disks);
void ValidateLocation(const std::vector<Disk>& disks);
void ValidateAddVdevDiskType(const std::vector<Disk>& new_disks, const std::vector<Disk>& pool_disks);
void ValidateExpandDiskSize(const std::vector<Disk>& group_disks, const Disk& new_disk);
void ValidateReplaceDiskSize(const ZfsPool& pool, const std::string& raid_group_id,
                             const std::string& metadata_group_id, const Disk& new_disk);
void ValidateReplaceSectorFormat(const Disk& new_disk, const Disk& old_disk);
void ValidateRaidGroupHasNoOfflineDisk(const std::vector<std::shared_ptr<ZfsDisk>>& pool_disks,
                                       const std::string& group_id);
void ValidateMetadataGroupHasNoOfflineDisk(const std::vector<std::shared_ptr<ZfsDisk>>& pool_disks,
                                           const std::string& group_id);
// No pool, established or temporary, is in one of the statuses.
void CheckNoPoolInStatus(const ZfsPoolCache& pools, const std::vector<std::string_view>& statuses);
void CheckPoolNotInStatus(const ZfsPool& pool, const std::vector<std::string_view>& statuses);
// Fails only when `group_id` is the pool's active group and the pool's
// status is one of the list.
void CheckRaidGroupNotInStatus(const ZfsPool& pool, const std::string& group_id,
                               const std::vector<std::string_view>& statuses);
void ValidateCacheSlotsNotAssigned(const ZfsCacheSlotCache& cache_slots);
void ValidateHasOptimalCacheSlot(const ZfsCacheSlotCache& cache_slots);

// ---------------------------------------------------------------------------
// Lookups.

// The public record of each slot ID's cached disk, in order; unknown slots
// are skipped.
std::vector<Disk> GetDisksBySlotIDs(const ZfsDiskCache& disks, const std::vector<std::string>& slot_ids);
// The slot of each device key, in order; unknown keys are skipped.
std::vector<std::string> ConvertPreferredDeviceKeysToSlotIDs(const ZfsDiskCache& disks,
                                                             const std::vector<std::string>& device_keys);

}  // namespace sundrel::storage
