/*
 * Computes the raid and metadata group records of a pool from its vdevs, and orders vdevs by name.
 * Both Create functions go through BuildGroup, which derives the activity flags first, then
 * progress and estimate from those flags, then protection, members, spares and the recommended
 * disk size. The flags also feed ExtractMembersFromVdev, so they must be set before the members
 * are read. Nothing is kept between calls; the current time comes in as a parameter.
 */
#include "internal/storage/zfs_groups.h"

#include <algorithm>
#include <cctype>

#include "vask/strings/strings.h"

namespace sundrel::storage {
namespace {

// A name split for natural order: the text before the last "-" and the
// digits after it, or the whole name and no digits.
struct NameKey {
  std::string_view prefix;
  std::string_view digits;  // without leading zeros; empty when not numeric
  bool numeric = false;
  std::string_view whole;
};

// "raidz1-10" gives prefix "raidz1" and digits "10"; "mirror-007" gives "7" and "mirror-0" keeps
// its "0"; "mirror-" and "sda" stay whole and non-numeric. The views point into name, which must
// outlive the key.
NameKey KeyOf(std::string_view name) {
  NameKey k{name, {}, false, name};
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return k;
  std::string_view suffix = name.substr(dash + 1);
  if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return k;
  }
  while (suffix.size() > 1 && suffix.front() == '0') suffix.remove_prefix(1);
  k.prefix = name.substr(0, dash);
  k.digits = suffix;
  k.numeric = true;
  return k;
}

std::int64_t Clamp100(double v) {
  // Written as !(v > 0) so that NaN gives 0 too. Fractions are cut off below: 99.9 becomes 99.
  if (!(v > 0)) return 0;
  if (v > 100) return 100;
  return static_cast<std::int64_t>(v);
}

// Lets the subtractions in BuildGroup go negative, where unsigned ones would wrap to huge values.
std::int64_t Signed(std::uint64_t v) { return static_cast<std::int64_t>(v); }

std::optional<ZfsGroup> BuildGroup(const std::string& name, int number,
                                   const std::optional<RaidzExpandStats>& expansion,
                                   const std::optional<ScanStats>& scan, std::string_view pool_health,
                                   const ZstgcoreVdev& vdev, const std::map<std::string, std::uint64_t>& disk_sizes,
                                   Time now) {
  if (vdev.vdev_type == kVdevTypeDisk) return std::nullopt;
  ZfsGroup g;
  // An expansion is matched to this group by vdev name; a running scan is not matched, so it marks
  // every group built with it.
  g.is_expanding = expansion && expansion->name == name && expansion->state == kScanStateScanning;
  const bool scanning = scan && scan->state == kScanStateScanning;
  g.is_resilver = scanning && scan->function == kScanFunctionResilver;
  g.is_scrubbing_active = scanning && scan->function == kScanFunctionScrub && scan->scrub_pause == 0;
  g.is_scrubbing_paused = scanning && scan->function == kScanFunctionScrub && scan->scrub_pause != 0;

  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A scan takes precedence over an expansion. With to_examine 1000, skipped 200 and issued 400,
  // 800 are to scan, so progress is 50; after 100 s, the 400 remaining give an estimate of 400 *
  // 100 / 400 = 100 s.
  if (g.is_resilver || g.is_scrubbing_active || g.is_scrubbing_paused) {
    const std::int64_t to_scan = Signed(scan->to_examine) - Signed(scan->skipped);
    if (to_scan > 0) g.progress = Clamp100(static_cast<double>(scan->issued) / static_cast<double>(to_scan) * 100);
    // A paused scrub keeps its progress but gets no estimate.
    if ((g.is_resilver || g.is_scrubbing_active) && scan->issued != 0 && scan->pass_start != 0) {
      const std::int64_t remaining = Signed(scan->to_examine) - Signed(scan->issued) - Signed(scan->skipped);
      const std::int64_t elapsed = now_s - Signed(scan->pass_start) - Signed(scan->scrub_spent_paused);
      if (remaining > 0 && elapsed > 0) {
        // Multiplied as doubles, since the product of the two could overflow std::int64_t.
        g.estimate = static_cast<std::int64_t>(static_cast<double>(remaining) * static_cast<double>(elapsed) /
                                               static_cast<double>(scan->issued));
      }
    }
  } else if (g.is_expanding) {
    // At 250 of 1000 reflowed after 60 s, progress is 25 and the estimate 60 * 750 / 250 = 180 s.
    if (expansion->to_reflow != 0) {
      g.progress =
          Clamp100(static_cast<double>(expansion->reflowed) / static_cast<double>(expansion->to_reflow) * 100);
    }
    if (expansion->reflowed != 0 && expansion->start_time != 0) {
      const std::int64_t remaining = Signed(expansion->to_reflow) - Signed(expansion->reflowed);
      const std::int64_t elapsed = now_s - Signed(expansion->start_time);
      if (remaining > 0 && elapsed > 0) {
        g.estimate = static_cast<std::int64_t>(static_cast<double>(elapsed) * static_cast<double>(remaining) /
                                               static_cast<double>(expansion->reflowed));
      }
    }
  }

  const std::string_view type = vdev.vdev_type;
  if (type == kVdevTypeMirror || type == kVdevTypeRaidz1 || type == kVdevTypeRaidz2 || type == kVdevTypeRaidz3) {
    g.current_level = vdev.vdev_type;
    g.config_level = vdev.vdev_type;
  }
  if (type == kVdevTypeMirror) {
    // A mirror survives the loss of all but one child: three children give 2. The size test keeps
    // an empty mirror from wrapping below zero.
    g.expected_protection = vdev.vdevs.size() > 1 ? static_cast<std::uint32_t>(vdev.vdevs.size() - 1) : 0;
  } else if (type == kVdevTypeRaidz1) {
    g.expected_protection = 1;
  } else if (type == kVdevTypeRaidz2) {
    g.expected_protection = 2;
  } else if (type == kVdevTypeRaidz3) {
    g.expected_protection = 3;
  }
  if (pool_health != kPoolHealthStatusFailed && pool_health != kPoolHealthStatusSuspended) {
    g.current_protection = CalculateCurrentProtection(g.expected_protection, vdev);
  }

  g.members = ExtractMembersFromVdev(g.is_expanding, g.is_resilver, pool_health, vdev);
  // A pair needs both sides: the child of class spare is the replacement, another child the disk
  // to detach. A spare vdev with only one of them is left out.
  for (const auto& [key, child] : vdev.vdevs) {
    if (child.vdev_type != kVdevTypeSpare) continue;
    std::string detach, replacement;
    for (const auto& [k, c] : child.vdevs) {
      (c.vdev_class == kVdevClassSpare ? replacement : detach) = k;
    }
    if (!detach.empty() && !replacement.empty()) g.spares.push_back({detach, replacement});
  }

  // An optional, so that a member with no known size is passed over rather than counted as 0.
  // Sizes 8, 4 and unknown give 4; no known size at all gives 0.
  std::optional<std::uint64_t> smallest;
  for (const auto& m : g.members) {
    auto it = disk_sizes.find(m.name);
    if (it == disk_sizes.end()) continue;
    smallest = smallest ? std::min(*smallest, it->second) : it->second;
  }
  g.recommended_disk_size = smallest.value_or(0);

  g.id = std::to_string(vdev.guid);
  g.name = name;
  g.state = vdev.state;
  g.alloc_space = vdev.alloc_space;
  g.capacity = vdev.def_space;
  g.number = number;
  return g;
}

}  // namespace

bool VdevNameLess(std::string_view a, std::string_view b) {
  const NameKey ka = KeyOf(a);
  const NameKey kb = KeyOf(b);
  if (ka.prefix != kb.prefix) return ka.prefix < kb.prefix;
  // With equal prefixes the name without a number comes first: "mirror" before "mirror-0".
  if (ka.numeric != kb.numeric) return !ka.numeric;
  // Without leading zeros a longer run of digits is the larger number, so "mirror-2" sorts before
  // "mirror-10" and no conversion can overflow.
  if (ka.digits.size() != kb.digits.size()) return ka.digits.size() < kb.digits.size();
  if (ka.digits != kb.digits) return ka.digits < kb.digits;
  // "mirror-7" and "mirror-07" are equal up to here; the full text decides, so only identical
  // names compare as equal.
  return ka.whole < kb.whole;
}

std::vector<ZstgcoreVdev> SortVdevsByName(const std::map<std::string, ZstgcoreVdev>& vdevs) {
  std::vector<ZstgcoreVdev> out;
  out.reserve(vdevs.size());
  for (const auto& [key, v] : vdevs) out.push_back(v);
  // Sorts by the vdev's own name, not the map key; equal names keep key order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ZstgcoreVdev& a, const ZstgcoreVdev& b) { return VdevNameLess(a.name, b.name); });
  return out;
}

std::vector<ZfsRaidGroupMember> ExtractMembersFromVdev(bool is_expanding, bool is_resilvering,
                                                       std::string_view pool_health, const ZstgcoreVdev& vdev) {
  std::vector<ZfsRaidGroupMember> out;
  auto add = [&](const std::string& key, const ZstgcoreVdev& disk) {
    out.push_back({key, disk.path, MapZFSDiskStateToPoolDiskState(disk.state, is_expanding, is_resilvering, pool_health),
                   disk.aux});
  };
  for (const auto& [key, child] : vdev.vdevs) {
    if (child.vdev_type == kVdevTypeDisk) {
      add(key, child);
    } else if (child.vdev_type == kVdevTypeReplacing) {
      // While a disk is being replaced, the old and the new one are both members.
      for (const auto& [k, c] : child.vdevs) {
        if (c.vdev_type == kVdevTypeDisk) add(k, c);
      }
    }
  }
  return out;
}

std::uint32_t CalculateCurrentProtection(std::uint32_t expected, const ZstgcoreVdev& vdev) {
  if (vask::strings::EqualFoldAscii(vdev.state, kVdevStateOnline)) return expected;
  std::uint32_t not_online = 0;
  for (const auto& [key, child] : vdev.vdevs) {
    if (child.vdev_type == kVdevTypeDisk && !vask::strings::EqualFoldAscii(child.state, kVdevStateOnline)) ++not_online;
  }
  // The test keeps the unsigned subtraction from wrapping: with 2 expected, one disk not online
  // leaves 1, and three leave 0.
  return not_online >= expected ? 0 : expected - not_online;
}

std::optional<ZfsRaidGroup> CreateRaidGroupFromVdev(const std::string& name, int number,
                                                    const std::optional<RaidzExpandStats>& expansion,
                                                    const std::optional<ScanStats>& scan,
                                                    std::string_view pool_health, const ZstgcoreVdev& vdev,
                                                    const std::map<std::string, std::uint64_t>& disk_sizes, Time now) {
  return BuildGroup(name, number, expansion, scan, pool_health, vdev, disk_sizes, now);
}

std::optional<ZfsMetadataGroup> CreateMetadataGroupFromVdev(const std::string& name, int number,
                                                            const std::optional<RaidzExpandStats>& expansion,
                                                            const std::optional<ScanStats>& scan,
                                                            std::string_view pool_health, const ZstgcoreVdev& vdev,
                                                            const std::map<std::string, std::uint64_t>& disk_sizes,
                                                            Time now) {
  return BuildGroup(name, number, expansion, scan, pool_health, vdev, disk_sizes, now);
}

}  // namespace sundrel::storage
