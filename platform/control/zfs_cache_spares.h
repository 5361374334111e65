#pragma once

// The pool tool's verbs for members, hot spares, read caches, cache-disk
// partitions and disk labels, over the ZFS pool model's document (see
// zfs_pools.h):
//
//   "pool" "replace-disk" POOL OLD NEW      (a resilver onto NEW follows)
//   "pool" "deactivate-disk" POOL KEY ["-f"]  (refused "no valid replicas"
//                                            while the pool resilvers)
//   "pool" "activate-disk" POOL KEY
//   "pool" "add-spare"|"remove-spare" POOL KEY
//   "pool" "add-cache" POOL "--dev" PARTITION
//   "pool" "remove-cache" POOL "--dev" DEVICE ...
//   "cache-disk" "init" DEVICE "--part" "POOL:RATIO" ...
//   "cache-disk" "get-partition" DEVICE
//   "disk" "super" SLOT "--type" "disk" ["--enclosure" N]
//
// The document gains
//   "cache_disks": {by-id: {"partitions": {"<by-id>-partN":
//                   {"part_label", "size", "dev_name"}}}}
//   "labels": {slot ID: {"name", "hostname", "pool_guid"}}   (set by tests)
// A cache disk is split by the ratios of its size (from the cache-slot
// model); a disk's label is the one set for its slot, else the pool it is a
// member of, else none (the command fails).

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/disks.h"
#include "platform/control/zfs_pools.h"

namespace sundrel::platform::control {

// The answer when argv is one of the verbs above, else none.
// `now_ms` is the sandbox clock in Unix milliseconds.
std::optional<ZfsAnswer> ZfsSpareCacheVerb(nlohmann::json& doc, const std::vector<std::string>& argv, bool as_root,
                                           long long now_ms, const std::map<std::string, Disk>* disks,
                                           const std::map<std::string, Disk>* cache_slots);

// True when a cache disk's partition serves a pool, so that it may not be
// wiped.
bool ZfsCacheDiskInUse(const nlohmann::json& doc, const std::string& device);

}  // namespace sundrel::platform::control
