#pragma once

// Small routines the ZFS backend's operations share: new pool IDs, the disk
// initialisation that prepares slots for a pool, the failed disks and the
// partitions to repair of a pool, and capacity ratios. None keeps state;
// the disk routines read the caches under their locks.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/storage/model.h"
#include "internal/storage/zfs_disk_cache.h"
#include "internal/storage/zfs_pool_cache.h"
#include "vask/ctx/context.h"

namespace sundrel::storage {

// A fresh pool ID: a random version-4 UUID in its 36-character lower-case
// form whose first hexadecimal digit is always a letter a to f (the pool
// tool takes it as the pool's name). Throws kind internal when the system's
// random source fails: a pool cannot be created without an ID.
std::string NewZFSPoolID();
// The same from 16 drawn bytes: version and variant bits set, and a first
// digit h below 10 replaced by 10 + h mod 6.
std::string ZFSPoolIDFromBytes(std::array<std::uint8_t, 16> bytes);

// Prepares the locations' disks for ZFS with the storage stack tool and
// returns each location's device key, in order. Refuses, with kind invalid
// and nothing run, an empty list ("no disk location provided") and a list
// whose disks sit in more than one enclosure (the tool takes one enclosure
// per call). A failed run: "disk-init failed: <cause>, output: <output>".
std::vector<std::string> InitializeDisksAndGetPartitions(const vask::ctx::Context& ctx,
                                                         const std::vector<DiskLocation>& locations);

// The disks of a pool in trouble: members whose pool state is bad
// ("removed", "unavail", "faulted", "offline", "degraded", "cannotOpen"),
// or whose disk is "atRisk", "failed" or "empty" by SMART or bad by the
// pool. Members the disk cache does not know are skipped; no fixed order.
std::vector<DiskName> CollectZFSFailedDisks(const ZfsPool& pool, const ZfsDiskCache& disks);

// True when the disk's SMART word is "failed", "atRisk" or "empty".
bool IsZFSDiskNeedRepair(const ZfsDisk& disk);

// The device keys to replace when a group is expanded: every disk of the
// group in need of repair, then every member whose pool state is
// "cannotOpen", "removed", "unavail", "faulted" or "degraded" (not
// "offline"); each key once, first occurrence first.
std::vector<std::string> CollectRepairDevicePartitions(const std::vector<std::shared_ptr<ZfsDisk>>& disks,
                                                       const std::vector<ZfsRaidGroupMember>& members,
                                                       const std::string& group_id);

// The values divided by the greatest common divisor of the non-zero ones
// (zeros stay 0); all zeros give all ones; an empty list an empty list.
std::vector<std::uint64_t> SimplifyRatios(const std::vector<std::uint64_t>& values);

}  // namespace sundrel::storage
