#include "internal/storage/zfs_util.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "internal/storage/zfs_tools.h"

namespace sundrel::storage {
namespace {

bool IsBadPoolDiskState(std::string_view s) {
  return s == kPoolDiskStateRemoved || s == kPoolDiskStateUnavail || s == kPoolDiskStateFaulted ||
         s == kPoolDiskStateOffline || s == kPoolDiskStateDegraded || s == kPoolDiskStateCannotOpen;
}

bool NeedsRepair(std::string_view smart) {
  return smart == kDiskStateFromSmartFailed || smart == kDiskStateFromSmartAtRisk || smart == kDiskStateFromSmartEmpty;
}

}  // namespace

std::string ZFSPoolIDFromBytes(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::uint8_t high = b[0] >> 4;
  if (high < 10) high = static_cast<std::uint8_t>(10 + high % 6);
  b[0] = static_cast<std::uint8_t>((high << 4) | (b[0] & 0x0f));
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::string NewZFSPoolID() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vask::errors::Internal(std::string("new zfs pool id: random source failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return ZFSPoolIDFromBytes(bytes);
}

std::vector<std::string> InitializeDisksAndGetPartitions(const vask::ctx::Context& ctx,
                                                         const std::vector<DiskLocation>& locations) {
  if (locations.empty()) throw vask::errors::Invalid("no disk location provided");
  const DiskLocation& first = locations.front();
  std::string slots;
  for (const auto& l : locations) {
    // One call names one enclosure; slots of another would be initialised
    // in the first one's.
    if (l.enclosure_type != first.enclosure_type || l.enclosure_index != first.enclosure_index) {
      throw vask::errors::Invalid(fmt::format("disk locations span more than one enclosure: slot {} is not in {}",
                                              l.slot_id, LocationOf(first.enclosure_type, first.enclosure_index)));
    }
    if (!slots.empty()) slots += ",";
    slots += std::to_string(l.slot_index);
  }
  std::optional<std::uint32_t> enclosure;
  if (first.enclosure_type == kEnclosureTypeExpansion) enclosure = first.enclosure_index;
  CommandResult r = firmware::StackDiskInitZFS(ctx, slots, enclosure).CombinedOutput();
  if (!r.Ok()) {
    throw vask::errors::Error(r.error->kind(), fmt::format("disk-init failed: {}, output: {}", r.error->what(), r.output),
                              r.error->code());
  }
  std::vector<std::string> keys;
  keys.reserve(locations.size());
  for (const auto& l : locations) keys.push_back(l.preferred_device_key);
  return keys;
}

std::vector<DiskName> CollectZFSFailedDisks(const ZfsPool& pool, const ZfsDiskCache& disks) {
  std::vector<std::pair<std::string, PoolDiskState>> members;
  {
    std::shared_lock lock(pool.mu);
    for (const auto* groups : {&pool.raid_groups, &pool.metadata_groups}) {
      for (const auto& [id, group] : *groups) {
        for (const auto& m : group.members) members.emplace_back(m.name, m.state);
      }
    }
  }
  std::vector<DiskName> failed;
  for (const auto& [key, state] : members) {
    auto name = disks.DiskNameOfDevice(key);
    if (!name) continue;
    if (IsBadPoolDiskState(state)) {
      failed.push_back(*name);
      continue;
    }
    auto disk = disks.GetDisk(name->slot_id);
    if (!disk) continue;
    std::shared_lock lock(disk->mu);
    if (NeedsRepair(disk->state_from_smart) || IsBadPoolDiskState(disk->state_from_pool)) failed.push_back(*name);
  }
  return failed;
}

bool IsZFSDiskNeedRepair(const ZfsDisk& disk) {
  std::shared_lock lock(disk.mu);
  return NeedsRepair(disk.state_from_smart);
}

std::vector<std::string> CollectRepairDevicePartitions(const std::vector<std::shared_ptr<ZfsDisk>>& disks,
                                                       const std::vector<ZfsRaidGroupMember>& members,
                                                       const std::string& group_id) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  auto add = [&](const std::string& key) {
    if (seen.insert(key).second) keys.push_back(key);
  };
  for (const auto& d : disks) {
    if (!d) continue;
    std::shared_lock lock(d->mu);
    if ((d->raid_group_id == group_id || d->metadata_group_id == group_id) && NeedsRepair(d->state_from_smart)) {
      add(d->PreferredDeviceKey());
    }
  }
  for (const auto& m : members) {
    if (m.state == kPoolDiskStateCannotOpen || m.state == kPoolDiskStateRemoved || m.state == kPoolDiskStateUnavail ||
        m.state == kPoolDiskStateFaulted || m.state == kPoolDiskStateDegraded) {
      add(m.name);
    }
  }
  return keys;
}

std::vector<std::uint64_t> SimplifyRatios(const std::vector<std::uint64_t>& values) {
  if (values.empty()) return {};
  std::uint64_t g = 0;
  for (auto v : values) {
    if (v == 0) continue;
    g = g == 0 ? v : std::gcd(g, v);
    if (g == 1) break;
  }
  if (g == 0) return std::vector<std::uint64_t>(values.size(), 1);
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (auto v : values) out.push_back(v / g);
  return out;
}

}  // namespace sundrel::storage
