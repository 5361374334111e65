#pragma once

// The LVM/Btrfs backend's picture of its pools and disks: one pool cache and
// two disk caches (bays, and the SSD cache slots). Every read of the backend
// is answered from here; the firmware reports and the operations change it.
//
//   LvmPoolCache pools;
//   pools.AddTmpPool(pool);                 // numbered 1, 2, ... filling gaps
//   pools.PromotePool(pool->id);            // the firmware reported it
//   pools.UpdatePoolID(tmp_id, real_id);
//   pool->UpdateStatus(kPoolStatusUpdating, bus);   // guarded; publishes after unlocking
//
// Lock order: a cache's lock before a record's; the pool cache before a disk
// cache; never two pool or two disk locks at once (AddTmpPool reads the other
// pools one at a time while it holds the new one's). Errors are
// vask::errors::Error with the texts the callers log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/storage/event_bus.h"
#include "internal/storage/model.h"
#include "vask/workers/task_group.h"

namespace sundrel::storage {

// Firmware enumeration values kept as they come (RaidSyncAction,
// CachePolicy, DiskAssignmentState of the storage v2 messages).
inline constexpr std::int32_t kRaidSyncActionNone = 1;
inline constexpr std::int32_t kRaidSyncActionSyncing = 2;
inline constexpr std::int32_t kRaidSyncActionRepairing = 3;
inline constexpr std::int32_t kRaidSyncActionExpanding = 4;
inline constexpr std::int32_t kRaidSyncActionChecking = 5;
inline constexpr std::int32_t kDiskAssignmentAssigned = 3;

// The disk device of a RAID member name: "nvme0n1p2" gives "nvme0n1",
// "sda3" gives "sda". False when an nvme name has no partition "p".
std::pair<std::string, bool> ParseDeviceFromMember(const std::string& member);

// Waits `d`, or less when `stop` is asked to stop; false in that case.
bool SleepFor(const std::stop_token& stop, std::chrono::milliseconds d);

struct LvmRaidGroup {
  int number = 0;
  std::string id;
  std::string device;  // the md array
  RaidGroupRemnantReason remnant_reason;
  std::int32_t action = 0;  // RaidSyncAction
  bool is_ssd_cache = false;
  RaidLevel current_level;
  RaidLevel config_level;
  std::uint32_t current_protection = 0;
  std::uint32_t expected_protection = 0;
  std::uint64_t recommended_disk_size = 0;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
  std::vector<std::string> members;
};

struct LvmCache {
  CacheType type;
  CacheStatus status;
  CacheMode configured_mode;
  CacheMode mode;
  std::vector<std::string> devices;
  std::uint64_t size = 0;
  std::uint64_t used_size = 0;
  std::uint64_t dirty_size = 0;
  double read_hit_rate = 0;
  double write_hit_rate = 0;
  std::string active_raid_group_id;
  std::int32_t cache_policy = 0;  // CachePolicy
};

// One pool. Fields are read and written under `mu`.
struct LvmPool {
  mutable std::shared_mutex mu;
  int number = 0;
  std::string id;
  RaidLevel raid_level;  // the preferred level
  PoolType type;
  PoolStatus status;
  std::uint64_t capacity = 0;
  std::uint64_t usage = 0;
  std::string name;  // the firmware's volume name
  std::string device;
  std::string mount_point;
  MountStatus mount_status;
  std::string active_raid_group_id;
  std::map<std::string, LvmRaidGroup> raid_groups;
  bool is_executing = false;
  bool is_kelvo_storage_found = false;
  IOStat io_stat;
  std::optional<LvmCache> cache;
  CacheStatus override_cache_status;
  Time scrub_resuming_until{};
  bool cache_dirty_cleaning = false;
  std::shared_ptr<std::stop_source> cache_policy_revert_cancel;

  std::string ID() const;
  bool IsExecuting() const;
  bool IsKelvoStorageFound() const;
  std::uint64_t CacheDirtySize() const;
  void UpdateRaidLevel(const RaidLevel& level);
  void SetExecuting(bool executing);
  void SetRemnantReason(const RaidGroupRemnantReason& reason);
  // Empties the pool's device and name and every raid group's device.
  void ClearDevices();
  // A group without ID is ignored; a known ID changes nothing; a new group
  // gets the lowest number from 1 up that no group of the pool has.
  void AddRaidGroup(LvmRaidGroup group);
  void DeleteRaidGroup(const std::string& id);
  // The guarded status change; returns the old status. Refused changes
  // throw ("pool operation is currently in progress", "invalid status
  // transition from %s to %s", "skip status change from %s to %s") and
  // publish nothing; an accepted one publishes "pool.status.changed" after
  // the lock is released.
  PoolStatus UpdateStatus(const PoolStatus& status, EventBus& bus);
  std::pair<StoragePoolDB, std::vector<RaidGroupDB>> ToDBModels() const;
  std::optional<RaidGroupDB> GetRaidGroupDBModel(const std::string& raid_group_id) const;
  Pool ToPool() const;
};
using LvmPoolPtr = std::shared_ptr<LvmPool>;

class LegacyPool;

class LvmPoolCache {
 public:
  mutable std::shared_mutex mu;
  std::shared_ptr<LegacyPool> legacy_pool;
  std::map<std::string, LvmPoolPtr> tmp_pools;
  std::map<std::string, LvmPoolPtr> pools;
  std::map<std::string, std::string> device_pool_map;
  std::map<std::string, std::string> raid_pool_map;
  std::map<std::string, LvmPoolPtr> dangling_cache_pool;

  LvmPoolPtr GetPool(const std::string& id) const;
  LvmPoolPtr GetPoolByDevice(const std::string& device) const;
  LvmPoolPtr GetPoolByRaidGroupID(const std::string& raid_group_id) const;
  LvmPoolPtr GetPoolByName(const std::string& name) const;
  LvmPoolPtr GetPoolByRaidGroupDevice(const std::string& device) const;
  // Member device to pool ID, and member device to raid-group ID.
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> GetDiskMapping() const;
  std::vector<Pool> ToPools() const;
  void AddTmpPool(const LvmPoolPtr& pool);
  // Registers a reported volume as a pool found on the disks, in one step
  // with the checks that no pool creation is under way and that no pool
  // has meanwhile claimed the volume's ID, device or groups. A creation
  // ends through EndCreation, under the same lock, so none can end between
  // the checks and the entry. False, and nothing added, when a check fails.
  bool AddFoundPool(const LvmPoolPtr& pool);
  // The pool's creation is over: it stops executing.
  void EndCreation(const LvmPoolPtr& pool);
  void PromotePool(const std::string& tmp_id);
  void UpdatePoolID(const std::string& tmp_id, const std::string& id);
  void DeletePool(const std::string& id);
  void AddDevicePoolMap(const std::string& device, const std::string& pool_id);
  void DeleteDevicePoolMap(const std::string& device);
  void AddRaidPoolMap(const std::string& raid_group_id, const std::string& pool_id);
  void DeleteRaidPoolMap(const std::string& raid_group_id);
  void DeleteLegacyPool();
  std::shared_ptr<LegacyPool> GetLegacyPool() const;

 private:
  LvmPoolPtr GetPoolLocked(const std::string& id) const;
  void AddTmpPoolLocked(const LvmPoolPtr& pool);
};

// One bay or cache slot. Fields are read and written under `mu`.
struct LvmDisk : DiskFacts {
  mutable std::shared_mutex mu;
  std::shared_ptr<const FirmwareSlotDisk> slot_disk;
  std::string device;
  std::string slot_id;
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;
  std::string pool_id;
  std::string raid_group_id;
  bool is_global_hot_spare = false;
  bool is_local_hot_spare = false;
  bool is_executing = false;
  DiskState stored_state;
  std::int32_t assignment_state = 0;  // DiskAssignmentState
  IOStat io_stat;
  std::shared_ptr<std::stop_source> dangling_check_cancel;
  bool is_dangling_cache_slot = false;
  std::optional<SmartTestDB> latest_smart_test;
  bool smart_test_supported = false;
  bool repairing_missing_pool_id = false;
  DiskState repairing_missing_pool_id_old_state;

  // The state shown: a stored "optimal" reads "processing" while a
  // dangling-slot check is pending and "foreign" once the slot is dangling.
  // Call under the lock.
  DiskState State() const;
  std::optional<std::uint32_t> LifeSpan() const;
  bool SmartTestSupported() const { return smart_test_supported && !device.empty(); }
  DiskName Name() const { return DiskName{type, slot_id, enclosure_type, enclosure_index}; }
  void SetExecuting(bool executing);
  // Throws "disk %s is executing" while an operation owns the state.
  DiskState UpdateState(const DiskState& state, EventBus& bus);
  Disk ToDisk() const;
};
using LvmDiskPtr = std::shared_ptr<LvmDisk>;

// The newest SMART test of a slot and serial, or none.
using SmartTestLookup =
    std::function<std::optional<SmartTestDB>(const std::string& slot_id, bool is_cache_slots, const std::string& serial)>;
// Whether a device can run SMART self-tests.
using SmartSupportCheck = std::function<bool(const std::string& device)>;

class LvmDiskCache : public std::enable_shared_from_this<LvmDiskCache> {
 public:
  // How long an assigned cache slot without pool shows "processing" before
  // it counts as dangling ("foreign").
  static constexpr std::chrono::milliseconds kDanglingCheckDelay = std::chrono::minutes(10);

  explicit LvmDiskCache(bool is_cache_slots, SmartSupportCheck smart_check = {},
                        std::chrono::milliseconds dangling_delay = kDanglingCheckDelay);
  ~LvmDiskCache();

  const bool is_cache_slots;
  bool is_cache_removing = false;
  bool is_cache_adding = false;
  mutable std::shared_mutex mu;
  std::map<std::string, LvmDiskPtr> disks;
  std::map<std::string, DiskName> device_to_disk_name;

  LvmDiskPtr GetDisk(const std::string& slot_id) const;
  std::vector<DiskName> GetNames(const std::vector<std::string>& slot_ids) const;
  std::map<std::string, DiskName> GetDeviceNameMap() const;
  std::map<std::string, std::uint64_t> GetDiskSizeMap() const;
  std::vector<Disk> ToDisks() const;
  std::vector<CacheSlot> ToCacheSlots() const;
  // Merges the records of one firmware message (see the .cpp for the rules)
  // and publishes the state, analytics and statistics events under the
  // cache's lock.
  void UpdateDisks(std::vector<LvmDiskPtr> records, EventBus& bus, const std::map<std::string, int>& pool_numbers,
                   const std::map<std::string, std::uint64_t>& recommended_sizes, const SmartTestLookup& lookup);
  // Points every disk at its pool and raid group by device; on the
  // cache-slot cache also runs the dangling-slot check.
  void UpdatePools(const std::map<std::string, std::string>& device_pool,
                   const std::map<std::string, std::string>& device_raid_group, const std::shared_ptr<EventBus>& bus);
  void MarkCacheRemoving(bool flag);
  void MarkCacheAdding(bool flag);
  // Empties the maps (initCache).
  void Reset();
  // Ends pending dangling-slot checks and waits for them.
  void StopChecks();

 private:
  std::optional<DiskStateChangedEvent> CheckDanglingCacheSlot(const LvmDiskPtr& d, const std::shared_ptr<EventBus>& bus);
  void CheckDanglingCacheSlotAfter(std::stop_token stop, LvmDiskPtr d, std::shared_ptr<EventBus> bus);

  SmartSupportCheck smart_check_;
  std::chrono::milliseconds dangling_delay_;
  std::mutex checks_mu_;
  // The pending checks; a stop joins them and a fresh group takes the
  // later ones, as a cache is reset and filled again.
  std::unique_ptr<vask::workers::TaskGroup> checks_ = std::make_unique<vask::workers::TaskGroup>();
};

}  // namespace sundrel::storage
