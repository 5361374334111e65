#pragma once

// The ZFS backend's expansion units: one record per unit the accessory
// service reported (units are never forgotten; an unplugged one stays as
// "offline"), the merge that tells connections and status changes apart,
// and the unit list of the storage overview.
//
//   auto merged = cache.UpdateExpansionInfo(ConvertZFSExpansionInfo(&msg));
//   if (merged.connected) ...;                          // absent or new before, present now
//   UpdateExpansions(refresh, cache, peripheral);       // the whole report, with its events
//
// Lock order: the expansion cache, then a unit.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/storage/model.h"
#include "internal/storage/zfs_disks.h"

namespace norvi::firmware::accessory::v1 {
class Peripheral;
class StorageExpansion;
}  // namespace norvi::firmware::accessory::v1

namespace sundrel::storage {

inline constexpr std::string_view kExpansionOperationalStateBooting = "booting";
inline constexpr std::string_view kExpansionOperationalStateRunning = "running";
inline constexpr std::string_view kExpansionOperationalStateUpgrading = "upgrading";
inline constexpr std::string_view kExpansionOperationalStateShutdown = "shutdown";
inline constexpr std::string_view kExpansionOperationalStateError = "error";
inline constexpr std::string_view kExpansionOperationalStateUnspecified = "unspecified";

struct ZfsExpansionInfoFields {
  std::uint32_t index = 0;
  bool is_present = false;
  ExpansionOperationalState operational_state;  // empty while absent
  ExpansionDeviceLayout device_layout;
};

class ZfsExpansionInfo : public ZfsExpansionInfoFields {
 public:
  ZfsExpansionInfo() = default;
  explicit ZfsExpansionInfo(ZfsExpansionInfoFields fields) : ZfsExpansionInfoFields(std::move(fields)) {}
  ZfsExpansionInfo(const ZfsExpansionInfo&) = delete;
  ZfsExpansionInfo& operator=(const ZfsExpansionInfo&) = delete;

  // "offline" while absent, "updating" while upgrading, else "online".
  // Takes no lock.
  ExpansionStatus Status() const;
  // The public record, under the read lock.
  ExpansionInfo ToExpansionInfo() const;

  mutable std::shared_mutex mu;
};

// A unit record from the accessory message (none: index 0, absent). A
// present unit gets the default layout of its index, an absent one the
// empty layout of version "unknown".
std::shared_ptr<ZfsExpansionInfo> ConvertZFSExpansionInfo(const norvi::firmware::accessory::v1::StorageExpansion* msg);

class ZfsExpansionCache {
 public:
  struct Merge {
    bool connected = false;
    bool disconnected = false;
    ExpansionStatus old_status;
    ExpansionStatus new_status;
  };
  // Stores the unit's presence, layout and state; a first report counts as
  // coming from "offline".
  Merge UpdateExpansionInfo(const std::shared_ptr<ZfsExpansionInfo>& info);
  // The slot IDs of the unit's layout; empty for an unknown unit.
  std::vector<std::string> GetSlotIDs(std::uint32_t index) const;
  // Every unit, by index.
  std::vector<std::shared_ptr<ZfsExpansionInfo>> Expansions() const;
  void Reset();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<ZfsExpansionInfo>> expansions_;
};

// Merges one accessory report: each present unit's slots join the raw disk
// slots and the disk records, then the unit record is merged, and
// "expansion.connected", "expansion.disconnected" and
// "expansion.status.changed" are published as it changed. An unplugged
// unit's disks leave the disk cache and the raw disk slots.
void UpdateExpansions(const ZfsDiskRefresh& r, ZfsExpansionCache& expansions,
                      const norvi::firmware::accessory::v1::Peripheral& report);
// The unit's firmware slots as expansion slots: into the raw slot cache and
// through UpdateZfsDisks.
void UpdateExpansionDisks(const ZfsDiskRefresh& r, std::uint32_t index, const std::vector<SlotDisk>& slots);

// The present units by index, each with the cached disks of its layout.
std::vector<Expansion> BuildExpansions(const ZfsExpansionCache& expansions, const ZfsDiskCache& disks);

}  // namespace sundrel::storage
