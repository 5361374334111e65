#pragma once

// The fixed calls of the firmware's storage stack tool (zstackctl), disk
// tool (zstorage) and ZFS pool tool (zstgcore). Each builds the command with
// its exact argument vector; tools that need root rights run as arguments
// of "sudo". The caller's context bounds a run, except where a call names a
// limit of its own, which is then the earlier of the two. A call relies on
// exit status zero for success; the callers read the output they need.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/storage/command.h"

namespace sundrel::storage::firmware {

inline constexpr std::string_view kSudo = "sudo";
inline constexpr std::string_view kStackTool = "zstackctl";
inline constexpr std::string_view kDiskTool = "zstorage";
inline constexpr std::string_view kZFSPoolTool = "zstgcore";
// The limit of the pool status read and of detaching a disk.
inline constexpr std::chrono::seconds kZFSShortCallTimeout{3};

using Ctx = vask::ctx::Context;

// Storage stack tool. Slot lists are passed on as one argument.
Command StackDeploy(const Ctx& ctx, const std::string& slots, const std::string& level);
Command StackExtendPool(const Ctx& ctx, const std::string& slots, const std::string& level,
                        const std::string& volume_group);
Command StackUpdateRaid(const Ctx& ctx, const std::string& level, const std::string& md_device);
Command StackGrowRaid(const Ctx& ctx, const std::string& md_device, const std::string& slots);
Command StackAssignHotSpare(const Ctx& ctx, const std::string& slot);
Command StackRemoveHotSpare(const Ctx& ctx, const std::string& slot);
// `write_back` chooses "writeback", otherwise "writethrough".
Command StackAddCache(const Ctx& ctx, const std::string& volume, bool write_back);
Command StackRepairCache(const Ctx& ctx, const std::string& cache_slot);
Command StackRemoveCache(const Ctx& ctx, const std::string& volume);
// `policy` is "cleaner" or "smq".
Command StackChangeCachePolicy(const Ctx& ctx, const std::string& volume, const std::string& policy);
enum class ScrubVerb { kStart, kPause, kResume, kStop };
Command StackScrub(const Ctx& ctx, ScrubVerb verb, const std::string& device);
Command StackScrubStat(const Ctx& ctx, const std::string& volume);

// Disk tool.
Command DiskClean(const Ctx& ctx, const std::string& slot, std::optional<std::uint32_t> enclosure = std::nullopt);
Command CacheDiskClean(const Ctx& ctx, const std::string& slot);
Command SpaceClean(const Ctx& ctx, const std::string& device);

// ZFS pool tool. PoolStatusAll runs the tool directly; the rest via sudo.
Command ZFSPoolStatusAll(const Ctx& ctx);
Command ZFSPoolStatus(const Ctx& ctx, const std::string& pool);
Command ZFSPoolErrors(const Ctx& ctx, const std::string& pool);
// Direct; runs until its context ends.
Command ZFSPoolIOStat(const Ctx& ctx, const std::string& pool);
Command ZFSAddSpare(const Ctx& ctx, const std::string& pool, const std::string& spare);
Command ZFSDeactivateDisk(const Ctx& ctx, const std::string& pool, const std::string& device, const std::string& key,
                          bool force);
Command ZFSActivateDisk(const Ctx& ctx, const std::string& pool, const std::string& device, const std::string& key);
Command ZFSDetachDisk(const Ctx& ctx, const std::string& pool, const std::string& device);
Command ZFSDiskSuper(const Ctx& ctx, const std::string& slot, std::optional<std::uint32_t> enclosure = std::nullopt);
Command ZFSCacheDiskGetPartition(const Ctx& ctx, const std::string& device, const std::string& id);

}  // namespace sundrel::storage::firmware
