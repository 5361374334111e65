#pragma once

// The ZFS backend's disks and cache slots in memory, merged from two
// sources: the firmware's slot records (kept raw in a SlotCache per kind)
// and the pool tool's membership of each device. The merges raise the disk
// events; the records turn into the public Disk and CacheSlot.
//
//   ZfsDiskCache disks;                                       // probe: smartctl
//   disks.UpdateDisks(fresh, *bus, pool_numbers, recommended_sizes, lookup);
//   auto d = disks.GetDisk("3");
//   d->BeginOperation(kDiskOperationStatusErasing, *bus);      // refuses a busy disk
//
// Lock order: a cache's lock before a record's; the pool cache before the
// disk cache. Every event of a merge is published after all locks are
// released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/storage/event_bus.h"
#include "internal/storage/model.h"

namespace sundrel::storage {

// RaidSyncAction "expanding" of the firmware, as PoolActionCompletedEvent
// carries it.
inline constexpr std::int32_t kZfsPoolActionExpanding = 4;

// The latest firmware record per slot ID (disk slots, or cache slots).
class SlotCache {
 public:
  // Stores each record that has a slot ID, replacing the previous one.
  void MergeSlots(const std::vector<SlotDisk>& slots);
  // Forgets the records of the slots, so that a later refresh does not
  // bring back the disks of an unplugged unit.
  void RemoveSlots(const std::vector<std::string>& slot_ids);
  // All stored records, in no defined order.
  std::vector<SlotDisk> GetAllSlots() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, SlotDisk> slots_;
};

// The latest SMART test of a slot (slot ID, cache-slot flag, serial), or none.
using SmartHistoryLookup =
    std::function<std::optional<SmartTestDB>(const std::string& slot_id, bool is_cache_slot, const std::string& serial)>;
// Whether a device can run SMART self-tests.
using SmartSupportProbe = std::function<bool(const std::string& device)>;

// A by-id name that may be read and replaced without the record's lock.
class AtomicText {
 public:
  AtomicText() = default;
  AtomicText(const AtomicText& other) : value_(other.Load()) {}
  AtomicText& operator=(const AtomicText& other) {
    Store(other.Load());
    return *this;
  }
  std::string Load() const;
  void Store(std::string value);
  bool operator==(const AtomicText& other) const { return Load() == other.Load(); }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// The fields the disk and cache-slot records share.
struct ZfsSlotFields : DiskFacts {
  SlotDisk slot_disk;  // the firmware record it was last built from
  std::string device;  // without "/dev/"
  AtomicText dev_id;   // the stable by-id name
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;
  std::string slot_id;
  std::uint32_t slot_index = 0;
  DiskOperationStatus operation_status;
  std::uint64_t read_errors = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t checksum_errors = 0;
  DiskStateFromSmart state_from_smart;
  std::int32_t assignment_state = 0;  // the firmware's DiskAssignmentState
  IOStat io_stat;
  PoolDiskState state_from_pool;
  bool has_zfs_data = false;  // foreign ZFS data found on it
  std::optional<SmartTestDB> latest_smart_test;
  bool smart_test_supported = false;

  // The remaining life of an SSD, from the firmware record.
  std::optional<std::uint32_t> LifeSpan() const;
};

struct ZfsDiskFields : ZfsSlotFields {
  std::string location;  // "main" or "exp-<index>"
  std::string pool_id;
  std::string raid_group_id;
  std::string metadata_group_id;
  bool is_global_hot_spare = false;
  bool is_local_hot_spare = false;
  std::string fault_aux;
  // The key the pool lists the disk under when it is not the by-id
  // partition name; read without the record's lock like dev_id.
  AtomicText special_preferred_device_key;
};

class ZfsDisk : public ZfsDiskFields {
 public:
  ZfsDisk() = default;
  explicit ZfsDisk(ZfsDiskFields fields) : ZfsDiskFields(std::move(fields)) {}
  ZfsDisk(const ZfsDisk&) = delete;
  ZfsDisk& operator=(const ZfsDisk&) = delete;

  // The key the pool tool knows the disk by: the special key when set, else
  // "<by-id>-part5", else empty. Safe without the lock.
  std::string PreferredDeviceKey() const;
  // The derived state; takes no lock (the caller holds mu).
  DiskState State() const;
  DiskName Name() const { return DiskName{type, slot_id, enclosure_type, enclosure_index}; }
  DiskLocation Location() const;
  // The public record, under the read lock.
  Disk ToDisk() const;
  bool SmartTestSupported() const { return !device.empty() && smart_test_supported; }
  bool IsGlobalHotSpare() const;

  // Stores the operation status; publishes "disk.state.changed" and
  // "analytics.disk.state.changed" when the state changed. Returns the
  // previous operation status.
  DiskOperationStatus UpdateOperationStatus(const DiskOperationStatus& status, EventBus& bus);
  // Like UpdateOperationStatus, refused with ErrTaskIsProcessing (wrapped,
  // nothing changed) while any operation status is set.
  DiskOperationStatus BeginOperation(const DiskOperationStatus& status, EventBus& bus);
  // Restores an operation status; only "disk.state.changed", only on change.
  void RollbackOperationStatus(const DiskOperationStatus& status, EventBus& bus);
  // Sets HasZFSData with the events of UpdateOperationStatus.
  void UpdateHasZFSData(bool has, EventBus& bus);

  mutable std::shared_mutex mu;
};

std::shared_ptr<ZfsDisk> NewZfsDisk(ZfsDiskFields fields = {});

class ZfsDiskCache {
 public:
  // `probe` defaults to the smartctl support check.
  explicit ZfsDiskCache(SmartSupportProbe probe = {});

  // Merges fresh records (built by ConvertSlotDisksToZFSDisks) and publishes
  // "pool.action.completed", "disk.state.changed",
  // "analytics.disk.state.changed" and "disk.stat.updated" afterwards.
  // Records cached but absent from `fresh` stay as they are.
  void UpdateDisks(const std::vector<std::shared_ptr<ZfsDisk>>& fresh, EventBus& bus,
                   const std::map<std::string, int>& pool_numbers,
                   const std::map<std::string, std::uint64_t>& recommended_sizes, const SmartHistoryLookup& lookup);

  std::shared_ptr<ZfsDisk> GetDisk(const std::string& slot_id) const;
  // One location per known slot, in the order given.
  std::vector<DiskLocation> GetDiskLocations(const std::vector<std::string>& slot_ids) const;
  // The disks of the main unit, by slot index.
  std::vector<Disk> GetMainHostDisks() const;
  // One name per slot ID; an unknown slot gives enclosure type "unknown".
  std::vector<DiskName> GetNames(const std::vector<std::string>& slot_ids) const;
  // Takes every disk of the pool out of it (pool and group IDs emptied).
  void ClearPoolDisks(const std::string& pool_id);
  std::vector<std::shared_ptr<ZfsDisk>> GetDisksByPoolID(const std::string& pool_id) const;
  // Preferred device key to size over all disks.
  std::map<std::string, std::uint64_t> GetDiskSizeMap() const;
  // Removes the slots' records and their keys from the device map.
  void CleanDisksBySlotIDs(const std::vector<std::string>& slot_ids);
  // The slot of a preferred device key.
  std::optional<std::string> SlotIDOfDevice(const std::string& device_key) const;
  std::optional<DiskName> DiskNameOfDevice(const std::string& device_key) const;
  // Every disk record, in slot ID order.
  std::vector<std::shared_ptr<ZfsDisk>> Disks() const;
  // Empties the three maps (start-up and restore).
  void Reset();

 private:
  // Maps the record's preferred device key to its slot and name, dropping
  // `old_key` when the key changed. The caller holds mu_.
  void FileDeviceKey(const ZfsDisk& d, const std::string& old_key);

  SmartSupportProbe probe_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ZfsDisk>> disks_;
  std::map<std::string, std::string> device_to_slot_id_;
  std::map<std::string, DiskName> device_to_disk_name_;
};

struct ZfsCacheSlotFields : ZfsSlotFields {
  std::vector<std::string> pool_ids;  // the pools whose read cache lives here
};

class ZfsCacheSlot : public ZfsCacheSlotFields {
 public:
  ZfsCacheSlot() = default;
  explicit ZfsCacheSlot(ZfsCacheSlotFields fields) : ZfsCacheSlotFields(std::move(fields)) {}
  ZfsCacheSlot(const ZfsCacheSlot&) = delete;
  ZfsCacheSlot& operator=(const ZfsCacheSlot&) = delete;

  // erasing / initializing, else offline from the pool, else the SMART word
  // as for disks. Takes no lock.
  DiskState State() const;
  CacheSlot ToCacheSlot() const;
  // Stores the operation status; "cacheslot.state.changed" and
  // "analytics.disk.state.changed" when the state changed.
  void UpdateOperationStatus(const DiskOperationStatus& status, EventBus& bus);
  // Like UpdateOperationStatus, refused with ErrTaskIsProcessing while any
  // operation status is set.
  void BeginOperation(const DiskOperationStatus& status, EventBus& bus);

  mutable std::shared_mutex mu;
};

std::shared_ptr<ZfsCacheSlot> NewZfsCacheSlot(ZfsCacheSlotFields fields = {});

class ZfsCacheSlotCache {
 public:
  explicit ZfsCacheSlotCache(SmartSupportProbe probe = {});

  struct Merged {
    std::vector<std::shared_ptr<ZfsCacheSlot>> added;
    std::vector<std::shared_ptr<ZfsCacheSlot>> updated;
  };
  // Merges fresh records; publishes "cacheslot.state.changed",
  // "analytics.disk.state.changed", "disk.stat.updated" afterwards.
  Merged UpdateCacheSlots(const std::vector<std::shared_ptr<ZfsCacheSlot>>& fresh, EventBus& bus,
                          const SmartHistoryLookup& lookup);
  std::shared_ptr<ZfsCacheSlot> GetCacheSlot(const std::string& slot_id) const;
  // Every cache slot's public record, by slot index.
  std::vector<CacheSlot> ToCacheSlots() const;
  std::vector<std::shared_ptr<ZfsCacheSlot>> CacheSlots() const;
  void Reset();

 private:
  SmartSupportProbe probe_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ZfsCacheSlot>> cache_slots_;
};

// The SMART-side state of a disk or cache slot from the firmware's words
// (slot state, health status, disk information): empty, scanning, failed,
// atRisk (unless the only risk is a failed SMART query, or a failed SMART
// check with failed SMART requests), foreign, optimal, or empty.
DiskStateFromSmart GetZFSDiskState(const FirmwareSlotDisk& slot);

// Membership of device keys, built from the cached pools by the disk refresh.
struct ZfsDiskMembership {
  std::map<std::string, std::string> pool_id;
  std::map<std::string, std::string> raid_group_id;
  std::map<std::string, std::string> metadata_group_id;
  std::map<std::string, bool> spare;
  std::map<std::string, PoolDiskState> pool_disk_state;
  std::map<std::string, std::string> fault_aux;
  std::map<std::string, std::vector<std::string>> incompatible_reasons;
  // Last element of a member's path (or a device name) to its device key,
  // for members whose path does not contain their key.
  std::map<std::string, std::string> special_key;
};

// New disk records, one per slot record with a firmware slot of non-zero
// index, sorted by slot index; membership by preferred device key.
std::vector<std::shared_ptr<ZfsDisk>> ConvertSlotDisksToZFSDisks(const std::vector<SlotDisk>& slots,
                                                                 const ZfsDiskMembership& membership);
// New cache-slot records, with the pool IDs of their slot ID.
std::vector<std::shared_ptr<ZfsCacheSlot>> ConvertSlotDisksToZFSCacheSlots(
    const std::vector<SlotDisk>& slots, const std::map<std::string, std::vector<std::string>>& pool_ids_by_slot);

}  // namespace sundrel::storage
