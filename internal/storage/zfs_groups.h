#pragma once

// Raid groups and metadata groups built from the pool tool's vdev tree: one
// group per top-level data vdev (or special vdev), with its level,
// protection, members, spare replacements, progress and activity flags.
//
//   auto children = SortVdevsByName(root->vdevs);          // raidz1-2 before raidz1-10
//   auto g = CreateRaidGroupFromVdev(v.name, 1, p.raidz_expand_stats, p.scan_stats, health, v, sizes);
//
// Pure functions: they read only what they are handed.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/zfs_pool_cache.h"
#include "internal/storage/zfs_pool_status.h"

namespace sundrel::storage {

// Orders vdev names naturally: by the text before the last "-", then by
// the number after it as a number, so "raidz1-10" follows "raidz1-9".
// Names without a numeric suffix compare by bytes. A strict weak order.
bool VdevNameLess(std::string_view a, std::string_view b);

// The vdevs of a map as a list in VdevNameLess order of their "name".
std::vector<ZstgcoreVdev> SortVdevsByName(const std::map<std::string, ZstgcoreVdev>& vdevs);

// The members of a top-level vdev: its "disk" children, and the "disk"
// children of a "replacing" child; a "spare" child gives none.
std::vector<ZfsRaidGroupMember> ExtractMembersFromVdev(bool is_expanding, bool is_resilvering,
                                                       std::string_view pool_health, const ZstgcoreVdev& vdev);

// The expected protection, less the vdev's direct "disk" children that are
// not ONLINE when the vdev itself is not ONLINE; never below 0.
std::uint32_t CalculateCurrentProtection(std::uint32_t expected, const ZstgcoreVdev& vdev);

// The group of a top-level vdev, or none for a vdev of type "disk".
// `disk_sizes` maps preferred device keys to disk sizes (the disk cache's
// GetDiskSizeMap); `now` is the time estimates are computed against.
std::optional<ZfsRaidGroup> CreateRaidGroupFromVdev(const std::string& name, int number,
                                                    const std::optional<RaidzExpandStats>& expansion,
                                                    const std::optional<ScanStats>& scan,
                                                    std::string_view pool_health, const ZstgcoreVdev& vdev,
                                                    const std::map<std::string, std::uint64_t>& disk_sizes,
                                                    Time now = std::chrono::system_clock::now());
// The same for a special vdev.
std::optional<ZfsMetadataGroup> CreateMetadataGroupFromVdev(const std::string& name, int number,
                                                            const std::optional<RaidzExpandStats>& expansion,
                                                            const std::optional<ScanStats>& scan,
                                                            std::string_view pool_health, const ZstgcoreVdev& vdev,
                                                            const std::map<std::string, std::uint64_t>& disk_sizes,
                                                            Time now = std::chrono::system_clock::now());

}  // namespace sundrel::storage
