/*
 * Builds the argument vectors for the pool, disk and storage stack tools and starts none of them
 * itself. Outside text that forms an argument of its own goes through Value, then Pool or Run puts
 * the fixed leading words in front and BuildCommand binds the result to the context. The status
 * read skips these helpers and runs without sudo.
 */
#include "internal/storage/zfs_tools.h"

#include <utility>

namespace sundrel::storage::firmware {
namespace {

// One argument taken from outside; refused when it would read as an option.
const std::string& Value(const std::string& v) {
  // Looks at the first character only: "-f" is refused, "tank-1" passes, and so does an empty
  // string, which stays in the vector as an empty argument.
  if (!v.empty() && v[0] == '-') {
    throw vask::errors::Invalid("tool argument \"" + v + "\" may not begin with \"-\"");
  }
  // Hands back the caller's own string by reference, so it has to be copied while that string is
  // alive; the builders do so at once by placing it in their vector.
  return v;
}

// The tool becomes the first argument and sudo the program.
Command Run(const Ctx& ctx, std::string_view tool, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(tool));
  return BuildCommand(ctx, std::string(kSudo), std::move(args));
}

// Adds the "pool" word before Run adds the tool, so {"mount", "tank"} ends up as sudo, the pool
// tool, "pool", "mount", "tank". Subcommands outside "pool" have to call Run directly.
Command Pool(const Ctx& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), "pool");
  return Run(ctx, kZFSPoolTool, std::move(args));
}

}  // namespace

Command ZFSPoolStatusRead(const Ctx& ctx) { return BuildCommand(ctx, std::string(kZFSPoolTool), {"pool", "status"}); }

Command ZFSPoolCreate(const Ctx& ctx, const std::string& pool, bool force, const std::string& dedup_table_quota,
                      const std::string& vdev_spec) {
  std::vector<std::string> args{"create", Value(pool)};
  if (force) args.emplace_back("-f");
  // The quota skips Value because it is joined to its property name: the argument begins with
  // "dedup_table_quota=" whatever the quota holds.
  args.insert(args.end(), {"-p", "dedup_table_quota=" + dedup_table_quota, "--vdev", Value(vdev_spec)});
  return Pool(ctx, std::move(args));
}
Command ZFSPoolMount(const Ctx& ctx, const std::string& pool) { return Pool(ctx, {"mount", Value(pool)}); }
Command ZFSPoolUnmount(const Ctx& ctx, const std::string& pool) { return Pool(ctx, {"unmount", Value(pool)}); }
Command ZFSPoolDelete(const Ctx& ctx, const std::string& pool) { return Pool(ctx, {"delete", Value(pool), "--force"}); }
Command ZFSPoolExpand(const Ctx& ctx, const std::string& pool, const std::string& vdev_spec) {
  // "-f" is fixed here, unlike in ZFSPoolCreate, where the caller decides.
  return Pool(ctx, {"expand", Value(pool), "--vdev", Value(vdev_spec), "-f"});
}
Command ZFSPoolAddSpecialVdev(const Ctx& ctx, const std::string& pool, const std::string& vdev_spec) {
  return Pool(ctx, {"add-special-vdev", Value(pool), "--vdev", Value(vdev_spec)});
}
// Takes one disk per command, so growing a group by two disks needs two commands.
Command ZFSPoolGrowVdev(const Ctx& ctx, const std::string& pool, const std::string& target, const std::string& key) {
  return Pool(ctx, {"grow-vdev", Value(pool), "--vdev", Value(target), "--disk", Value(key)});
}
Command ZFSPoolSetDedupTableQuota(const Ctx& ctx, const std::string& pool, const std::string& quota) {
  return Pool(ctx, {"set", Value(pool), "-o", "dedup_table_quota=" + quota});
}
Command ZFSReplaceDisk(const Ctx& ctx, const std::string& pool, const std::string& old_key,
                       const std::string& new_key) {
  return Pool(ctx, {"replace-disk", Value(pool), Value(old_key), Value(new_key)});
}
Command ZFSPoolDeactivateDisk(const Ctx& ctx, const std::string& pool, const std::string& key, bool force) {
  std::vector<std::string> args{"deactivate-disk", Value(pool), Value(key)};
  if (force) args.push_back("-f");
  return Pool(ctx, std::move(args));
}
Command ZFSPoolActivateDisk(const Ctx& ctx, const std::string& pool, const std::string& key) {
  return Pool(ctx, {"activate-disk", Value(pool), Value(key)});
}
Command ZFSRemoveSpare(const Ctx& ctx, const std::string& pool, const std::string& key) {
  return Pool(ctx, {"remove-spare", Value(pool), Value(key)});
}
// Start and resume build the same command, so the verb alone can't tell the tool which of the two
// was meant.
Command ZFSScrub(const Ctx& ctx, const std::string& pool, ZFSScrubVerb verb) {
  std::vector<std::string> args{"scrub", Value(pool)};
  if (verb == ZFSScrubVerb::kPause) args.emplace_back("--pause");
  if (verb == ZFSScrubVerb::kStop) args.emplace_back("--stop");
  return Pool(ctx, std::move(args));
}
Command ZFSAddCache(const Ctx& ctx, const std::string& pool, const std::string& partition) {
  return Pool(ctx, {"add-cache", Value(pool), "--dev", Value(partition)});
}
Command ZFSRemoveCache(const Ctx& ctx, const std::string& pool, const std::vector<std::string>& devices) {
  std::vector<std::string> args{"remove-cache", Value(pool)};
  // Each device gets its own "--dev" in the order given. An empty list still yields a command,
  // just without any device.
  for (const auto& d : devices) args.insert(args.end(), {"--dev", Value(d)});
  return Pool(ctx, std::move(args));
}
Command ZFSCacheDiskInit(const Ctx& ctx, const std::string& device, const std::vector<std::string>& part_specs) {
  std::vector<std::string> args{"cache-disk", "init", Value(device)};
  for (const auto& p : part_specs) args.insert(args.end(), {"--part", Value(p)});
  // Run rather than Pool, since "cache-disk" stands in the place of "pool".
  return Run(ctx, kZFSPoolTool, std::move(args));
}
Command ZFSCacheDiskClean(const Ctx& ctx, const std::string& device) {
  return Run(ctx, kZFSPoolTool, {"cache-disk", "clean", Value(device)});
}

Command DiskCleanSlots(const Ctx& ctx, const std::vector<std::uint32_t>& slot_indexes,
                       std::optional<std::uint32_t> enclosure) {
  std::vector<std::string> args{"disk", "clean"};
  // The indexes are unsigned, so their text can't begin with "-" and needs no check.
  for (auto i : slot_indexes) args.push_back(std::to_string(i));
  // Tests whether an enclosure is given, not its value, so enclosure 0 is still passed as
  // "--enclosure" "0".
  if (enclosure) args.insert(args.end(), {"--enclosure", std::to_string(*enclosure)});
  return Run(ctx, kDiskTool, std::move(args));
}

Command StackDiskInitZFS(const Ctx& ctx, const std::string& slots, std::optional<std::uint32_t> enclosure) {
  // Unlike DiskCleanSlots, the slots arrive as one ready-made text such as "1,2" and stay a single
  // argument, which is why they go through Value.
  std::vector<std::string> args{"disk-init", "--type", "disk", "--slots", Value(slots), "--feature", "zfs"};
  if (enclosure) args.insert(args.end(), {"--enclosure", std::to_string(*enclosure)});
  return Run(ctx, kStackTool, std::move(args));
}

}  // namespace sundrel::storage::firmware
