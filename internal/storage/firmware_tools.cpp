#include "internal/storage/firmware_tools.h"

#include <initializer_list>
#include <vector>

namespace sundrel::storage::firmware {
namespace {

Command Sudo(const Ctx& ctx, std::string_view tool, std::initializer_list<std::string> args) {
  std::vector<std::string> argv{std::string(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  return BuildCommand(ctx, std::string(kSudo), std::move(argv));
}

Ctx Short(const Ctx& ctx) { return ctx.WithTimeout(kZFSShortCallTimeout); }

}  // namespace

Command StackDeploy(const Ctx& ctx, const std::string& slots, const std::string& level) {
  return Sudo(ctx, kStackTool, {"deploy", "--disks", slots, "--level", level});
}
Command StackExtendPool(const Ctx& ctx, const std::string& slots, const std::string& level,
                        const std::string& volume_group) {
  return Sudo(ctx, kStackTool, {"extend-pool", "--disks", slots, "--level", level, "--pool", volume_group});
}
Command StackUpdateRaid(const Ctx& ctx, const std::string& level, const std::string& md_device) {
  return Sudo(ctx, kStackTool, {"update-raid", "--level", level, "--raid", md_device});
}
Command StackGrowRaid(const Ctx& ctx, const std::string& md_device, const std::string& slots) {
  return Sudo(ctx, kStackTool, {"grow-raid", "--raid", md_device, "--disks", slots});
}
Command StackAssignHotSpare(const Ctx& ctx, const std::string& slot) {
  return Sudo(ctx, kStackTool, {"assign-hotspare", "--disk", slot});
}
Command StackRemoveHotSpare(const Ctx& ctx, const std::string& slot) {
  return Sudo(ctx, kStackTool, {"remove-hotspare", "--disk", slot});
}
Command StackAddCache(const Ctx& ctx, const std::string& volume, bool write_back) {
  return Sudo(ctx, kStackTool, {"add-cache", "--volume", volume, "--cache-mode", write_back ? "writeback" : "writethrough"});
}
Command StackRepairCache(const Ctx& ctx, const std::string& cache_slot) {
  return Sudo(ctx, kStackTool, {"repair-cache", "--cache_disk", cache_slot});
}
Command StackRemoveCache(const Ctx& ctx, const std::string& volume) {
  return Sudo(ctx, kStackTool, {"remove-cache", "--volume", volume});
}
Command StackChangeCachePolicy(const Ctx& ctx, const std::string& volume, const std::string& policy) {
  return Sudo(ctx, kStackTool, {"change-cache-policy", "--volume", volume, "--policy", policy});
}
Command StackScrub(const Ctx& ctx, ScrubVerb verb, const std::string& device) {
  const char* name = "scrub-start";
  switch (verb) {
    case ScrubVerb::kStart: name = "scrub-start"; break;
    case ScrubVerb::kPause: name = "scrub-pause"; break;
    case ScrubVerb::kResume: name = "scrub-resume"; break;
    case ScrubVerb::kStop: name = "scrub-stop"; break;
  }
  return Sudo(ctx, kStackTool, {name, "--volume", device});
}
Command StackScrubStat(const Ctx& ctx, const std::string& volume) {
  return Sudo(ctx, kStackTool, {"scrub-stat", "--volume", volume});
}

Command DiskClean(const Ctx& ctx, const std::string& slot, std::optional<std::uint32_t> enclosure) {
  if (enclosure) return Sudo(ctx, kDiskTool, {"disk", "clean", slot, "--enclosure", std::to_string(*enclosure)});
  return Sudo(ctx, kDiskTool, {"disk", "clean", slot});
}
Command CacheDiskClean(const Ctx& ctx, const std::string& slot) {
  return Sudo(ctx, kDiskTool, {"cache_disk", "clean", slot});
}
Command SpaceClean(const Ctx& ctx, const std::string& device) {
  return Sudo(ctx, kDiskTool, {"space", "clean", device});
}

Command ZFSPoolStatusAll(const Ctx& ctx) {
  return BuildCommand(Short(ctx), std::string(kZFSPoolTool), {"pool", "status"});
}
Command ZFSPoolStatus(const Ctx& ctx, const std::string& pool) {
  return Sudo(ctx, kZFSPoolTool, {"pool", "status", pool});
}
Command ZFSPoolErrors(const Ctx& ctx, const std::string& pool) {
  return Sudo(ctx, kZFSPoolTool, {"pool", "errors", pool});
}
Command ZFSPoolIOStat(const Ctx& ctx, const std::string& pool) {
  return BuildCommand(ctx, std::string(kZFSPoolTool), {"pool", "iostat", "-p", pool, "60"});
}
Command ZFSAddSpare(const Ctx& ctx, const std::string& pool, const std::string& spare) {
  return Sudo(ctx, kZFSPoolTool, {"pool", "add-spare", pool, spare});
}
Command ZFSDeactivateDisk(const Ctx& ctx, const std::string& pool, const std::string& device, const std::string& key,
                          bool force) {
  if (force) return Sudo(ctx, kZFSPoolTool, {"pool", "deactivate-disk", pool, device, key, "-f"});
  return Sudo(ctx, kZFSPoolTool, {"pool", "deactivate-disk", pool, device, key});
}
Command ZFSActivateDisk(const Ctx& ctx, const std::string& pool, const std::string& device, const std::string& key) {
  return Sudo(ctx, kZFSPoolTool, {"pool", "activate-disk", pool, device, key});
}
Command ZFSDetachDisk(const Ctx& ctx, const std::string& pool, const std::string& device) {
  return Sudo(Short(ctx), kZFSPoolTool, {"pool", "detach-disk", pool, device});
}
Command ZFSDiskSuper(const Ctx& ctx, const std::string& slot, std::optional<std::uint32_t> enclosure) {
  if (enclosure) {
    return Sudo(ctx, kZFSPoolTool, {"disk", "super", slot, "--type", "disk", "--enclosure", std::to_string(*enclosure)});
  }
  return Sudo(ctx, kZFSPoolTool, {"disk", "super", slot, "--type", "disk"});
}
Command ZFSCacheDiskGetPartition(const Ctx& ctx, const std::string& device, const std::string& id) {
  return Sudo(ctx, kZFSPoolTool, {"cache-disk", "get-partition", device, id});
}

}  // namespace sundrel::storage::firmware
