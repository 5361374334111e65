#pragma once

// Scrub facts of LVM/Btrfs pools: the stack tool's scrub statistics of a
// volume, and which md arrays of a pool have their resynchronisation frozen
// (a paused scrub). Stateless; one command or one file read per call.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/storage/lvm_cache.h"
#include "vask/ctx/context.h"

namespace sundrel::storage {

// The folder of the kernel's block devices; an md array's sync action is
// <root>/<device>/md/sync_action. Tests hand in a folder of their own.
inline constexpr std::string_view kSysBlockRoot = "/sys/block";

// The found and the uncorrectable mismatch bytes of a volume, and 0. Runs
// under `ctx` cut to the operation timeout. Throws "scrub-stat %s: %w, %s"
// when the tool fails and "parse scrub-stat output: %w" when its standard
// output is not the statistics JSON.
std::tuple<std::int64_t, std::int64_t, std::int64_t> RunScrubStat(const vask::ctx::Context& ctx,
                                                                  const std::string& volume);

// The trimmed content of the array's sync_action file; "" when unreadable.
std::string ReadMDSyncAction(const std::string& md_device, std::string_view sys_block = kSysBlockRoot);

// The devices of the pool's raid5/raid6 data groups whose sync action is
// "frozen"; cache groups and other levels are never read.
std::vector<std::string> FrozenDevicesForLvmPool(const LvmPool& pool, std::string_view sys_block = kSysBlockRoot);
std::vector<std::string> FrozenDevicesForPool(const Pool& pool, std::string_view sys_block = kSysBlockRoot);

}  // namespace sundrel::storage
