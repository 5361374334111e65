#pragma once

// The command lines of the firmware tools that the ZFS backend's sub-tasks
// start: the pool tool (zstgcore), the disk tool (zstorage) and the storage
// stack tool's disk initialisation (zstackctl). Every one but the status
// read runs as arguments of "sudo"; each builds its exact argument vector
// and binds it to the caller's context, whose deadline bounds the run.
//
//   auto r = ZFSPoolMount(ctx, pool).CombinedOutput();
//
// Values from a request (pool names, device keys, vdev specs, quotas) are
// passed as single arguments, never through a shell. A value that begins
// with "-" would read as an option, so every builder refuses it with kind
// invalid before anything starts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/command.h"
#include "internal/storage/firmware_tools.h"

namespace sundrel::storage::firmware {

// The status document of every pool, run directly, bounded by the caller's
// context alone (the refresh's own short limit is ZFSPoolStatusAll).
Command ZFSPoolStatusRead(const Ctx& ctx);

// "pool" "create" pool ["-f"] "-p" "dedup_table_quota=<quota>" "--vdev" spec.
Command ZFSPoolCreate(const Ctx& ctx, const std::string& pool, bool force, const std::string& dedup_table_quota,
                      const std::string& vdev_spec);
Command ZFSPoolMount(const Ctx& ctx, const std::string& pool);
Command ZFSPoolUnmount(const Ctx& ctx, const std::string& pool);
// "pool" "delete" pool "--force".
Command ZFSPoolDelete(const Ctx& ctx, const std::string& pool);
// "pool" "expand" pool "--vdev" spec "-f".
Command ZFSPoolExpand(const Ctx& ctx, const std::string& pool, const std::string& vdev_spec);
Command ZFSPoolAddSpecialVdev(const Ctx& ctx, const std::string& pool, const std::string& vdev_spec);
// "pool" "grow-vdev" pool "--vdev" target "--disk" key.
Command ZFSPoolGrowVdev(const Ctx& ctx, const std::string& pool, const std::string& target, const std::string& key);
// "pool" "set" pool "-o" "dedup_table_quota=<quota>".
Command ZFSPoolSetDedupTableQuota(const Ctx& ctx, const std::string& pool, const std::string& quota);
Command ZFSReplaceDisk(const Ctx& ctx, const std::string& pool, const std::string& old_key, const std::string& new_key);
Command ZFSRemoveSpare(const Ctx& ctx, const std::string& pool, const std::string& key);
// "pool" "deactivate-disk" / "activate-disk" pool key: a member out of and
// back into service.
// `force` adds "-f" (a member that is taken out for good).
Command ZFSPoolDeactivateDisk(const Ctx& ctx, const std::string& pool, const std::string& key, bool force = false);
Command ZFSPoolActivateDisk(const Ctx& ctx, const std::string& pool, const std::string& key);
// "pool" "scrub" pool, with "--pause" or "--stop"; start and resume have none.
enum class ZFSScrubVerb { kStart, kPause, kResume, kStop };
Command ZFSScrub(const Ctx& ctx, const std::string& pool, ZFSScrubVerb verb);
Command ZFSAddCache(const Ctx& ctx, const std::string& pool, const std::string& partition);
// "pool" "remove-cache" pool "--dev" device ... (one "--dev" per device).
Command ZFSRemoveCache(const Ctx& ctx, const std::string& pool, const std::vector<std::string>& devices);
// "cache-disk" "init" device "--part" spec ... (one "--part" per spec).
Command ZFSCacheDiskInit(const Ctx& ctx, const std::string& device, const std::vector<std::string>& part_specs);
Command ZFSCacheDiskClean(const Ctx& ctx, const std::string& device);

// Disk tool: "disk" "clean" with each slot index as its own argument, then
// "--enclosure" n for an expansion unit.
Command DiskCleanSlots(const Ctx& ctx, const std::vector<std::uint32_t>& slot_indexes,
                       std::optional<std::uint32_t> enclosure);

// Storage stack tool: "disk-init" "--type" "disk" "--slots" list "--feature"
// "zfs", then "--enclosure" n for an expansion unit. `slots` is the
// comma-separated list of slot indexes.
Command StackDiskInitZFS(const Ctx& ctx, const std::string& slots, std::optional<std::uint32_t> enclosure);

}  // namespace sundrel::storage::firmware
