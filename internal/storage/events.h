#pragma once

// The names of the storage events and the record each carries. Public events
// are what the rest of the program subscribes to; "internal." events pass
// milestones of a running task to the backend's own callbacks. Timestamps
// are the time the event was built, so two such events never compare equal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/model.h"

namespace sundrel::storage {

using StorageEventName = std::string;

inline constexpr std::string_view kEventPoolAdded = "pool.added";
inline constexpr std::string_view kEventPoolUpdated = "pool.updated";
inline constexpr std::string_view kEventPoolRemoved = "pool.removed";
inline constexpr std::string_view kEventPoolStatusChanged = "pool.status.changed";
inline constexpr std::string_view kEventPoolMountStatusChanged = "pool.mount.status.changed";
inline constexpr std::string_view kEventPoolUsageChanged = "pool.usage.changed";
inline constexpr std::string_view kEventPoolActionCompleted = "pool.action.completed";
inline constexpr std::string_view kEventPoolIOStatUpdated = "pool.iostat.updated";
inline constexpr std::string_view kEventPoolScrubProgress = "pool.scrub.progress";
inline constexpr std::string_view kEventPoolScrubCompleted = "pool.scrub.completed";
inline constexpr std::string_view kEventPoolLegacyPoolMigrated = "pool.legacy.pool.migrated";
inline constexpr std::string_view kEventRaidGroupRemoved = "raidgroup.removed";
inline constexpr std::string_view kEventVdevAdded = "vdev.added";
inline constexpr std::string_view kEventDiskStateChanged = "disk.state.changed";
inline constexpr std::string_view kEventDiskStatUpdated = "disk.stat.updated";
inline constexpr std::string_view kEventDiskSmartTestUpdated = "disk.smart.test.updated";
inline constexpr std::string_view kEventDiskHotSpareUpdated = "disk.hotspare.updated";
inline constexpr std::string_view kEventDiskReplaced = "disk.replaced";
inline constexpr std::string_view kEventDiskOfflined = "disk.offlined";
inline constexpr std::string_view kEventDiskOnlined = "disk.onlined";
inline constexpr std::string_view kEventDiskRemovedFromPool = "disk.removed.from.pool";
inline constexpr std::string_view kEventAnalyticsDiskStateChanged = "analytics.disk.state.changed";
inline constexpr std::string_view kEventCacheAdded = "cache.added";
inline constexpr std::string_view kEventCacheUpdated = "cache.updated";
inline constexpr std::string_view kEventCacheRemoved = "cache.removed";
inline constexpr std::string_view kEventCacheStatusChanged = "cache.status.changed";
// Carries a DiskStateChangedEvent with the cache slot's id as SlotID.
inline constexpr std::string_view kEventCacheSlotStateChanged = "cacheslot.state.changed";
inline constexpr std::string_view kEventExpansionConnected = "expansion.connected";
inline constexpr std::string_view kEventExpansionDisconnected = "expansion.disconnected";
inline constexpr std::string_view kEventExpansionStatusChanged = "expansion.status.changed";

// Carries PoolInitializedInternalEvent, or ZfsPoolInitializedInternalEvent on ZFS.
inline constexpr std::string_view kEventInternalPoolInitialized = "internal.pool.initialized";
inline constexpr std::string_view kEventInternalPoolAdded = "internal.pool.added";
inline constexpr std::string_view kEventInternalZfsPoolAdded = "internal.zfs.pool.added";
inline constexpr std::string_view kEventInternalRaidGroupAdded = "internal.raidgroup.added";
inline constexpr std::string_view kEventInternalRaidGroupLevelUpdated = "internal.raidgroup.level.updated";
inline constexpr std::string_view kEventInternalRaidGroupAdding = "internal.raidgroup.adding";
inline constexpr std::string_view kEventInternalRaidGroupExpanding = "internal.raidgroup.expanding";
inline constexpr std::string_view kEventInternalMetadataGroupAdding = "internal.metadatagroup.adding";
inline constexpr std::string_view kEventInternalMetadataGroupExpanding = "internal.metadatagroup.expanding";
inline constexpr std::string_view kEventInternalVdevAdded = "internal.vdev.added";
inline constexpr std::string_view kEventInternalSpecialVdevAdded = "internal.specialvdev.added";
inline constexpr std::string_view kEventInternalDiskReplaced = "internal.disk.replaced";
inline constexpr std::string_view kEventInternalDiskErasing = "internal.disk.erasing";
inline constexpr std::string_view kEventInternalCacheAdded = "internal.cache.added";
inline constexpr std::string_view kEventInternalCacheInitializing = "internal.cache.initializing";
inline constexpr std::string_view kEventInternalCacheFormatting = "internal.cache.formatting";
inline constexpr std::string_view kEventInternalCacheRemoving = "internal.cache.removing";
inline constexpr std::string_view kEventInternalCacheDirtyCleaning = "internal.cache.dirty.cleaning";
inline constexpr std::string_view kEventInternalCacheDirtyCleaningFinished = "internal.cache.dirty.cleaning.finished";
inline constexpr std::string_view kEventInternalZfsCacheAdding = "internal.zfs.cache.adding";
inline constexpr std::string_view kEventInternalZfsCacheUpdating = "internal.zfs.cache.updating";
inline constexpr std::string_view kEventInternalScrubStarted = "internal.scrub.started";
inline constexpr std::string_view kEventInternalScrubPaused = "internal.scrub.paused";
inline constexpr std::string_view kEventInternalScrubResuming = "internal.scrub.resuming";
inline constexpr std::string_view kEventInternalScrubCancelled = "internal.scrub.cancelled";

// True for the names of internal events.
inline bool IsInternalEvent(std::string_view name) { return name.starts_with("internal."); }

// ---------------------------------------------------------------------------
// Public event records.

struct PoolAddedEvent {
  int pool_number = 0;
  std::string pool_id;
  std::vector<int> successful_raid_groups;
  std::vector<int> failed_raid_groups;
  std::vector<int> successful_metadata_groups;
  std::vector<int> failed_metadata_groups;
  OperationStatus status;
  std::vector<DiskName> disks;
  Time timestamp{};

  bool operator==(const PoolAddedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolAddedEvent;
    return vask::meta::Record(
        "PoolAddedEvent", F("PoolNumber", "poolNumber", &E::pool_number), F("PoolID", "poolId", &E::pool_id),
        F("SuccessfulRaidGroups", "successfulRaidGroups", &E::successful_raid_groups),
        F("FailedRaidGroups", "failedRaidGroups", &E::failed_raid_groups),
        F("SuccessfulMetadataGroups", "successfulMetadataGroups", &E::successful_metadata_groups),
        F("FailedMetadataGroups", "failedMetadataGroups", &E::failed_metadata_groups),
        F("Status", "status", &E::status), F("Disks", "-", &E::disks), F("Timestamp", "-", &E::timestamp));
  }
};

struct PoolUpdatedEvent {
  int pool_number = 0;
  std::string pool_id;
  std::vector<int> successful_raid_groups;
  std::vector<int> failed_raid_groups;
  std::vector<int> successful_metadata_groups;
  std::vector<int> failed_metadata_groups;
  OperationStatus status;
  PoolUpdatePartiallyType partially_successful_type;
  RaidLevel prefer_level;
  Time timestamp{};

  bool operator==(const PoolUpdatedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolUpdatedEvent;
    return vask::meta::Record(
        "PoolUpdatedEvent", F("PoolNumber", "poolNumber", &E::pool_number), F("PoolID", "poolId", &E::pool_id),
        F("SuccessfulRaidGroups", "successfulRaidGroups", &E::successful_raid_groups),
        F("FailedRaidGroups", "failedRaidGroups", &E::failed_raid_groups),
        F("SuccessfulMetadataGroups", "successfulMetadataGroups", &E::successful_metadata_groups),
        F("FailedMetadataGroups", "failedMetadataGroups", &E::failed_metadata_groups),
        F("Status", "status", &E::status),
        F("PartiallySuccessfulType", "partiallySuccessfulType", &E::partially_successful_type),
        F("PreferLevel", "preferLevel", &E::prefer_level), F("Timestamp", "-", &E::timestamp));
  }
};

struct PoolRemovedEvent {
  int pool_number = 0;
  std::string pool_id;
  PoolStatus pool_old_status;
  OperationStatus status;
  bool has_cache = false;
  Time timestamp{};

  bool operator==(const PoolRemovedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolRemovedEvent;
    return vask::meta::Record("PoolRemovedEvent", F("PoolNumber", "poolNumber", &E::pool_number),
                              F("PoolID", "poolId", &E::pool_id), F("PoolOldStatus", "poolOldStatus", &E::pool_old_status),
                              F("Status", "status", &E::status), F("HasCache", "-", &E::has_cache),
                              F("Timestamp", "-", &E::timestamp));
  }
};

struct PoolStatusChangedEvent {
  int pool_number = 0;
  std::string pool_id;
  PoolStatus old_status;
  PoolStatus status;  // the new one
  std::string mount_point;
  std::vector<DiskName> failed_disks;

  bool operator==(const PoolStatusChangedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolStatusChangedEvent;
    return vask::meta::Record("PoolStatusChangedEvent", F("PoolNumber", "", &E::pool_number),
                              F("PoolID", "", &E::pool_id), F("OldStatus", "", &E::old_status),
                              F("Status", "", &E::status), F("MountPoint", "", &E::mount_point),
                              F("FailedDisks", "", &E::failed_disks));
  }
};

struct PoolMountStatusChangedEvent {
  int pool_number = 0;
  std::string pool_id;
  MountStatus old_status;
  MountStatus status;
  std::string mount_point;

  bool operator==(const PoolMountStatusChangedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolMountStatusChangedEvent;
    return vask::meta::Record("PoolMountStatusChangedEvent", F("PoolNumber", "", &E::pool_number),
                              F("PoolID", "", &E::pool_id), F("OldStatus", "", &E::old_status),
                              F("Status", "", &E::status), F("MountPoint", "", &E::mount_point));
  }
};

struct PoolUsageChangedEvent {
  int pool_number = 0;
  std::string pool_id;
  std::uint64_t capacity = 0;
  std::uint64_t usage = 0;

  bool operator==(const PoolUsageChangedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolUsageChangedEvent;
    return vask::meta::Record("PoolUsageChangedEvent", F("PoolNumber", "", &E::pool_number),
                              F("PoolID", "", &E::pool_id), F("Capacity", "", &E::capacity),
                              F("Usage", "", &E::usage));
  }
};

struct PoolActionCompletedEvent {
  int pool_number = 0;
  std::string pool_id;
  std::int32_t pool_action = 0;  // the firmware's RaidSyncAction value that finished
  std::vector<DiskName> disks;

  bool operator==(const PoolActionCompletedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolActionCompletedEvent;
    return vask::meta::Record("PoolActionCompletedEvent", F("PoolNumber", "", &E::pool_number),
                              F("PoolID", "", &E::pool_id), F("PoolAction", "", &E::pool_action),
                              F("Disks", "", &E::disks));
  }
};

struct PoolIOStatUpdatedEvent {
  int number = 0;  // the pool's number
  std::string pool_id;
  IOStat io_stat;

  bool operator==(const PoolIOStatUpdatedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolIOStatUpdatedEvent;
    return vask::meta::Record("PoolIOStatUpdatedEvent", F("Number", "", &E::number), F("PoolID", "", &E::pool_id),
                              F("IOStat", "", &E::io_stat));
  }
};

struct PoolLegacyPoolMigratedEvent {
  std::string old_pool_id;
  std::string pool_id;

  bool operator==(const PoolLegacyPoolMigratedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolLegacyPoolMigratedEvent;
    return vask::meta::Record("PoolLegacyPoolMigratedEvent", F("OldPoolID", "", &E::old_pool_id),
                              F("PoolID", "", &E::pool_id));
  }
};

struct ScrubRaidGroupProgress {
  std::string id;
  std::string device;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;

  bool operator==(const ScrubRaidGroupProgress&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = ScrubRaidGroupProgress;
    return vask::meta::Record("ScrubRaidGroupProgress", F("ID", "", &E::id), F("Device", "", &E::device),
                              F("Progress", "", &E::progress), F("Estimate", "", &E::estimate));
  }
};

struct ScrubProgressEvent {
  std::string pool_id;
  std::vector<ScrubRaidGroupProgress> raid_groups;

  bool operator==(const ScrubProgressEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = ScrubProgressEvent;
    return vask::meta::Record("ScrubProgressEvent", F("PoolID", "", &E::pool_id), F("RaidGroups", "", &E::raid_groups));
  }
};

struct ScrubCompletedEvent {
  int pool_number = 0;
  std::string pool_id;
  std::vector<std::string> devices;
  std::vector<std::string> raid_group_ids;
  Time timestamp{};

  bool operator==(const ScrubCompletedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = ScrubCompletedEvent;
    return vask::meta::Record("ScrubCompletedEvent", F("PoolNumber", "", &E::pool_number),
                              F("PoolID", "", &E::pool_id), F("Devices", "", &E::devices),
                              F("RaidGroupIDs", "", &E::raid_group_ids), F("Timestamp", "", &E::timestamp));
  }
};

struct RaidGroupRemovedEvent {
  std::string pool_id;
  std::string raid_group_id;
  int raid_group_number = 0;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const RaidGroupRemovedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = RaidGroupRemovedEvent;
    return vask::meta::Record("RaidGroupRemovedEvent", F("PoolID", "", &E::pool_id),
                              F("RaidGroupID", "", &E::raid_group_id), F("RaidGroupNumber", "", &E::raid_group_number),
                              F("Status", "", &E::status), F("Timestamp", "", &E::timestamp));
  }
};

struct VdevAddedEvent {
  std::string pool_id;
  std::string vdev_id;
  std::string group_type;  // "data" or "metadata"
  OperationStatus status;
  Time timestamp{};

  bool operator==(const VdevAddedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = VdevAddedEvent;
    return vask::meta::Record("VdevAddedEvent", F("PoolID", "", &E::pool_id), F("VdevID", "", &E::vdev_id),
                              F("GroupType", "", &E::group_type), F("Status", "", &E::status),
                              F("Timestamp", "", &E::timestamp));
  }
};

struct DiskStateChangedEvent {
  std::string slot_id;
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;
  DiskState old_state;
  DiskState new_state;
  bool is_global_hot_spare = false;
  DiskType type;
  std::vector<std::string> risk_reasons;
  int pool_number = 0;
  std::uint64_t recommended_disk_size = 0;
  std::string pool_id;
  bool is_new_global_hot_spare = false;
  bool is_removed_global_hot_spare = false;
  LimitedGlobalHotSpareType limited_global_hot_spare_type;
  std::uint64_t size = 0;
  std::uint32_t rpm = 0;
  DiskSectorFormat sector_format;
  std::vector<DiskName> same_sector_format_disk_names;

  // The name of the disk the event is about.
  DiskName ToDiskName() const { return DiskName{type, slot_id, enclosure_type, enclosure_index}; }

  bool operator==(const DiskStateChangedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskStateChangedEvent;
    return vask::meta::Record(
        "DiskStateChangedEvent", F("SlotID", "", &E::slot_id), F("EnclosureType", "", &E::enclosure_type),
        F("EnclosureIndex", "", &E::enclosure_index), F("OldState", "", &E::old_state),
        F("NewState", "", &E::new_state), F("IsGlobalHotSpare", "", &E::is_global_hot_spare), F("Type", "", &E::type),
        F("RiskReasons", "", &E::risk_reasons), F("PoolNumber", "", &E::pool_number),
        F("RecommendedDiskSize", "", &E::recommended_disk_size), F("PoolID", "", &E::pool_id),
        F("IsNewGlobalHotSpare", "", &E::is_new_global_hot_spare),
        F("IsRemovedGlobalHotSpare", "", &E::is_removed_global_hot_spare),
        F("LimitedGlobalHotSpareType", "", &E::limited_global_hot_spare_type), F("Size", "", &E::size),
        F("RPM", "", &E::rpm), F("SectorFormat", "", &E::sector_format),
        F("SameSectorFormatDiskNames", "", &E::same_sector_format_disk_names));
  }
};

struct AnalyticsDiskStateChangedEvent {
  std::string model;
  std::string firmware_version;
  DiskState old_state;
  DiskState new_state;

  bool operator==(const AnalyticsDiskStateChangedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = AnalyticsDiskStateChangedEvent;
    return vask::meta::Record("AnalyticsDiskStateChangedEvent", F("Model", "", &E::model),
                              F("FirmwareVersion", "", &E::firmware_version), F("OldState", "", &E::old_state),
                              F("NewState", "", &E::new_state));
  }
};

struct DiskStatUpdatedEvent {
  std::vector<std::string> pool_ids;
  std::string slot_id;
  DiskType type;
  std::string serial;
  bool is_cache_slots = false;
  std::uint32_t temperature = 0;
  IOStat io_stat;
  std::uint32_t bad_sector_count = 0;
  std::optional<std::uint32_t> life_span;
  Time timestamp{};

  bool operator==(const DiskStatUpdatedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskStatUpdatedEvent;
    return vask::meta::Record("DiskStatUpdatedEvent", F("PoolIDs", "", &E::pool_ids), F("SlotID", "", &E::slot_id),
                              F("Type", "", &E::type), F("Serial", "", &E::serial),
                              F("IsCacheSlots", "", &E::is_cache_slots), F("Temperature", "", &E::temperature),
                              F("IOStat", "", &E::io_stat), F("BadSectorCount", "", &E::bad_sector_count),
                              F("LifeSpan", "", &E::life_span), F("Timestamp", "", &E::timestamp));
  }
};

struct DiskSmartTestUpdatedEvent {
  std::string slot_id;
  DiskType type;
  bool is_cache_slots = false;
  std::string serial;
  std::optional<SmartTestDB> smart_test;

  bool operator==(const DiskSmartTestUpdatedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskSmartTestUpdatedEvent;
    return vask::meta::Record("DiskSmartTestUpdatedEvent", F("SlotID", "", &E::slot_id), F("Type", "", &E::type),
                              F("IsCacheSlots", "", &E::is_cache_slots), F("Serial", "", &E::serial),
                              F("SmartTest", "", &E::smart_test));
  }
};

struct DiskHotSpareUpdatedEvent {
  std::string slot_id;
  DiskType type;
  OperationStatus status;
  DiskHotSpareAction action;
  Time timestamp{};

  bool operator==(const DiskHotSpareUpdatedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskHotSpareUpdatedEvent;
    return vask::meta::Record("DiskHotSpareUpdatedEvent", F("SlotID", "", &E::slot_id), F("Type", "", &E::type),
                              F("Status", "", &E::status), F("Action", "", &E::action),
                              F("Timestamp", "", &E::timestamp));
  }
};

struct DiskReplacedInfo {
  std::string pool_id;
  DiskName old_disk_name;
  DiskName new_disk_name;
  OperationStatus status;

  bool operator==(const DiskReplacedInfo&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskReplacedInfo;
    return vask::meta::Record("DiskReplacedInfo", F("PoolID", "", &E::pool_id),
                              F("OldDiskName", "", &E::old_disk_name), F("NewDiskName", "", &E::new_disk_name),
                              F("Status", "", &E::status));
  }
};

struct DiskReplacedEvent {
  std::vector<DiskReplacedInfo> replaces;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const DiskReplacedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskReplacedEvent;
    return vask::meta::Record("DiskReplacedEvent", F("Replaces", "", &E::replaces), F("Status", "", &E::status),
                              F("Timestamp", "", &E::timestamp));
  }
};

// The record of "disk.offlined" and "disk.onlined".
struct DiskPoolChangeEvent {
  std::string pool_id;
  DiskName disk_name;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const DiskPoolChangeEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskPoolChangeEvent;
    return vask::meta::Record("DiskPoolChangeEvent", F("PoolID", "", &E::pool_id), F("DiskName", "", &E::disk_name),
                              F("Status", "", &E::status), F("Timestamp", "", &E::timestamp));
  }
};
struct DiskOfflinedEvent : DiskPoolChangeEvent {
  bool operator==(const DiskOfflinedEvent&) const = default;
};
struct DiskOnlinedEvent : DiskPoolChangeEvent {
  bool operator==(const DiskOnlinedEvent&) const = default;
};

struct DiskRemovedFromPoolEvent {
  std::string pool_id;
  int pool_number = 0;
  DiskName disk_name;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const DiskRemovedFromPoolEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskRemovedFromPoolEvent;
    return vask::meta::Record("DiskRemovedFromPoolEvent", F("PoolID", "", &E::pool_id),
                              F("PoolNumber", "", &E::pool_number), F("DiskName", "", &E::disk_name),
                              F("Status", "", &E::status), F("Timestamp", "", &E::timestamp));
  }
};

struct CacheAddedEvent {
  int pool_number = 0;
  std::vector<int> pool_numbers;
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheMode mode;
  OperationStatus status;
  std::vector<std::string> slot_ids;
  Time timestamp{};

  bool operator==(const CacheAddedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = CacheAddedEvent;
    return vask::meta::Record("CacheAddedEvent", F("PoolNumber", "", &E::pool_number),
                              F("PoolNumbers", "", &E::pool_numbers), F("PoolID", "", &E::pool_id),
                              F("PoolIDs", "", &E::pool_ids), F("Mode", "", &E::mode), F("Status", "", &E::status),
                              F("SlotIDs", "", &E::slot_ids), F("Timestamp", "", &E::timestamp));
  }
};

struct CacheUpdatedEvent {
  int pool_number = 0;
  std::vector<int> pool_numbers;
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheMode old_mode;
  CacheMode mode;
  OperationStatus status;
  std::vector<std::string> slot_ids;
  Time timestamp{};

  bool operator==(const CacheUpdatedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = CacheUpdatedEvent;
    return vask::meta::Record("CacheUpdatedEvent", F("PoolNumber", "", &E::pool_number),
                              F("PoolNumbers", "", &E::pool_numbers), F("PoolID", "", &E::pool_id),
                              F("PoolIDs", "", &E::pool_ids), F("OldMode", "", &E::old_mode), F("Mode", "", &E::mode),
                              F("Status", "", &E::status), F("SlotIDs", "", &E::slot_ids),
                              F("Timestamp", "", &E::timestamp));
  }
};

struct CacheRemovedEvent {
  int pool_number = 0;
  std::vector<int> pool_numbers;
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheMode cache_old_mode;
  CacheStatus cache_old_status;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const CacheRemovedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = CacheRemovedEvent;
    return vask::meta::Record("CacheRemovedEvent", F("PoolNumber", "", &E::pool_number),
                              F("PoolNumbers", "", &E::pool_numbers), F("PoolID", "", &E::pool_id),
                              F("PoolIDs", "", &E::pool_ids), F("CacheOldMode", "", &E::cache_old_mode),
                              F("CacheOldStatus", "", &E::cache_old_status), F("Status", "", &E::status),
                              F("Timestamp", "", &E::timestamp));
  }
};

struct CacheStatusChangedEvent {
  int pool_number = 0;
  std::vector<int> pool_numbers;
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheStatus old_status;
  CacheStatus status;

  bool operator==(const CacheStatusChangedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = CacheStatusChangedEvent;
    return vask::meta::Record("CacheStatusChangedEvent", F("PoolNumber", "", &E::pool_number),
                              F("PoolNumbers", "", &E::pool_numbers), F("PoolID", "", &E::pool_id),
                              F("PoolIDs", "", &E::pool_ids), F("OldStatus", "", &E::old_status),
                              F("Status", "", &E::status));
  }
};

// The record of "expansion.connected" and "expansion.disconnected".
struct ExpansionPresenceEvent {
  std::uint32_t expansion_index = 0;
  Time timestamp{};

  bool operator==(const ExpansionPresenceEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = ExpansionPresenceEvent;
    return vask::meta::Record("ExpansionPresenceEvent", F("ExpansionIndex", "expansionIndex", &E::expansion_index),
                              F("Timestamp", "-", &E::timestamp));
  }
};
struct ExpansionConnectedEvent : ExpansionPresenceEvent {
  bool operator==(const ExpansionConnectedEvent&) const = default;
};
struct ExpansionDisconnectedEvent : ExpansionPresenceEvent {
  bool operator==(const ExpansionDisconnectedEvent&) const = default;
};

struct ExpansionStatusChangedEvent {
  std::uint32_t expansion_index = 0;
  ExpansionStatus old_status;
  ExpansionStatus new_status;
  Time timestamp{};

  bool operator==(const ExpansionStatusChangedEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = ExpansionStatusChangedEvent;
    return vask::meta::Record("ExpansionStatusChangedEvent",
                              F("ExpansionIndex", "expansionIndex", &E::expansion_index),
                              F("OldStatus", "oldStatus", &E::old_status), F("NewStatus", "newStatus", &E::new_status),
                              F("Timestamp", "Timestamp", &E::timestamp));
  }
};

// ---------------------------------------------------------------------------
// Internal event records.

struct PoolInitializedInternalEvent {
  int pool_number = 0;
  std::string tmp_pool_id;
  std::string pool_name;
  std::string pool_device;
  std::string raid_group_id;
  std::string raid_group_device;
  Time timestamp{};

  bool operator==(const PoolInitializedInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolInitializedInternalEvent;
    return vask::meta::Record("PoolInitializedInternalEvent", F("PoolNumber", "", &E::pool_number),
                              F("TmpPoolID", "", &E::tmp_pool_id), F("PoolName", "", &E::pool_name),
                              F("PoolDevice", "", &E::pool_device), F("RaidGroupID", "", &E::raid_group_id),
                              F("RaidGroupDevice", "", &E::raid_group_device), F("Timestamp", "", &E::timestamp));
  }
};

struct ZfsPoolInitializedInternalEvent {
  int pool_number = 0;
  std::string tmp_pool_id;
  std::string pool_name;
  std::string pool_device;
  std::string raid_group_id;
  std::string raid_group_device;
  std::vector<std::string> vdev_ids;
  Time timestamp{};

  bool operator==(const ZfsPoolInitializedInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = ZfsPoolInitializedInternalEvent;
    return vask::meta::Record("ZfsPoolInitializedInternalEvent", F("PoolNumber", "", &E::pool_number),
                              F("TmpPoolID", "", &E::tmp_pool_id), F("PoolName", "", &E::pool_name),
                              F("PoolDevice", "", &E::pool_device), F("RaidGroupID", "", &E::raid_group_id),
                              F("RaidGroupDevice", "", &E::raid_group_device), F("VdevIDs", "", &E::vdev_ids),
                              F("Timestamp", "", &E::timestamp));
  }
};

struct PoolAddedInternalEvent {
  int pool_number = 0;
  std::string tmp_pool_id;
  std::string pool_id;
  std::string raid_group_id;
  std::string raid_group_device;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const PoolAddedInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolAddedInternalEvent;
    return vask::meta::Record("PoolAddedInternalEvent", F("PoolNumber", "", &E::pool_number),
                              F("TmpPoolID", "", &E::tmp_pool_id), F("PoolID", "", &E::pool_id),
                              F("RaidGroupID", "", &E::raid_group_id), F("RaidGroupDevice", "", &E::raid_group_device),
                              F("Status", "", &E::status), F("Timestamp", "", &E::timestamp));
  }
};

struct ZfsPoolAddedInternalEvent {
  int pool_number = 0;
  std::string tmp_pool_id;
  std::string pool_id;
  std::string pool_name;
  std::vector<std::string> slot_ids;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const ZfsPoolAddedInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = ZfsPoolAddedInternalEvent;
    return vask::meta::Record("ZfsPoolAddedInternalEvent", F("PoolNumber", "", &E::pool_number),
                              F("TmpPoolID", "", &E::tmp_pool_id), F("PoolID", "", &E::pool_id),
                              F("PoolName", "", &E::pool_name), F("SlotIDs", "", &E::slot_ids),
                              F("Status", "", &E::status), F("Timestamp", "", &E::timestamp));
  }
};

struct RaidGroupAddedInternalEvent {
  std::string pool_id;
  std::string raid_group_id;
  std::string raid_group_device;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const RaidGroupAddedInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = RaidGroupAddedInternalEvent;
    return vask::meta::Record("RaidGroupAddedInternalEvent", F("PoolID", "", &E::pool_id),
                              F("RaidGroupID", "", &E::raid_group_id), F("RaidGroupDevice", "", &E::raid_group_device),
                              F("Status", "", &E::status), F("Timestamp", "", &E::timestamp));
  }
};

struct RaidGroupLevelUpdatedInternalEvent {
  std::string pool_id;
  RaidLevel raid_level;
  Time timestamp{};

  bool operator==(const RaidGroupLevelUpdatedInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = RaidGroupLevelUpdatedInternalEvent;
    return vask::meta::Record("RaidGroupLevelUpdatedInternalEvent", F("PoolID", "", &E::pool_id),
                              F("RaidLevel", "", &E::raid_level), F("Timestamp", "", &E::timestamp));
  }
};

// The record of "internal.raidgroup.adding" and "internal.metadatagroup.adding".
struct GroupAddingInternalEvent {
  std::string pool_id;
  std::vector<std::string> slot_ids;
  Time timestamp{};

  bool operator==(const GroupAddingInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = GroupAddingInternalEvent;
    return vask::meta::Record("GroupAddingInternalEvent", F("PoolID", "", &E::pool_id),
                              F("SlotIDs", "", &E::slot_ids), F("Timestamp", "", &E::timestamp));
  }
};
struct RaidGroupAddingInternalEvent : GroupAddingInternalEvent {
  bool operator==(const RaidGroupAddingInternalEvent&) const = default;
};
struct MetadataGroupAddingInternalEvent : GroupAddingInternalEvent {
  bool operator==(const MetadataGroupAddingInternalEvent&) const = default;
};

struct RaidGroupExpandingInternalEvent {
  std::string pool_id;
  std::string raid_group_id;
  std::vector<std::string> new_slot_ids;
  Time timestamp{};

  bool operator==(const RaidGroupExpandingInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = RaidGroupExpandingInternalEvent;
    return vask::meta::Record("RaidGroupExpandingInternalEvent", F("PoolID", "", &E::pool_id),
                              F("RaidGroupID", "", &E::raid_group_id), F("NewSlotIDs", "", &E::new_slot_ids),
                              F("Timestamp", "", &E::timestamp));
  }
};

struct MetadataGroupExpandingInternalEvent {
  std::string pool_id;
  std::string metadata_group_id;
  std::vector<std::string> new_slot_ids;
  Time timestamp{};

  bool operator==(const MetadataGroupExpandingInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = MetadataGroupExpandingInternalEvent;
    return vask::meta::Record("MetadataGroupExpandingInternalEvent", F("PoolID", "", &E::pool_id),
                              F("MetadataGroupID", "", &E::metadata_group_id), F("NewSlotIDs", "", &E::new_slot_ids),
                              F("Timestamp", "", &E::timestamp));
  }
};

// The record of "internal.vdev.added" and "internal.specialvdev.added".
struct VdevAddedRecord {
  std::string pool_id;
  std::string vdev_id;
  std::string vdev_name;
  std::vector<std::string> slot_ids;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const VdevAddedRecord&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = VdevAddedRecord;
    return vask::meta::Record("VdevAddedRecord", F("PoolID", "", &E::pool_id), F("VdevID", "", &E::vdev_id),
                              F("VdevName", "", &E::vdev_name), F("SlotIDs", "", &E::slot_ids),
                              F("Status", "", &E::status), F("Timestamp", "", &E::timestamp));
  }
};
struct VdevAddedInternalEvent : VdevAddedRecord {
  bool operator==(const VdevAddedInternalEvent&) const = default;
};
struct SpecialVdevAddedInternalEvent : VdevAddedRecord {
  bool operator==(const SpecialVdevAddedInternalEvent&) const = default;
};

struct DiskReplacedInternalEvent {
  std::string pool_id;
  std::string old_slot_id;
  std::string new_slot_id;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const DiskReplacedInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskReplacedInternalEvent;
    return vask::meta::Record("DiskReplacedInternalEvent", F("PoolID", "", &E::pool_id),
                              F("OldSlotID", "", &E::old_slot_id), F("NewSlotID", "", &E::new_slot_id),
                              F("Status", "", &E::status), F("Timestamp", "", &E::timestamp));
  }
};

struct DiskErasingInternalEvent {
  std::string slot_id;
  Time timestamp{};

  bool operator==(const DiskErasingInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = DiskErasingInternalEvent;
    return vask::meta::Record("DiskErasingInternalEvent", F("SlotID", "", &E::slot_id),
                              F("Timestamp", "", &E::timestamp));
  }
};

struct CacheAddedInternalEvent {
  std::string pool_id;
  CacheMode mode;
  OperationStatus status;
  Time timestamp{};

  bool operator==(const CacheAddedInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = CacheAddedInternalEvent;
    return vask::meta::Record("CacheAddedInternalEvent", F("PoolID", "", &E::pool_id), F("Mode", "", &E::mode),
                              F("Status", "", &E::status), F("Timestamp", "", &E::timestamp));
  }
};

struct CacheInitializingInternalEvent {
  std::string pool_id;
  CacheMode mode;
  Time timestamp{};

  bool operator==(const CacheInitializingInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = CacheInitializingInternalEvent;
    return vask::meta::Record("CacheInitializingInternalEvent", F("PoolID", "", &E::pool_id),
                              F("Mode", "", &E::mode), F("Timestamp", "", &E::timestamp));
  }
};

// A pool id and a time: the record of the cache milestones and of the scrub
// milestones below.
struct PoolMilestoneInternalEvent {
  std::string pool_id;
  Time timestamp{};

  bool operator==(const PoolMilestoneInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = PoolMilestoneInternalEvent;
    return vask::meta::Record("PoolMilestoneInternalEvent", F("PoolID", "", &E::pool_id),
                              F("Timestamp", "", &E::timestamp));
  }
};
struct CacheFormattingInternalEvent : PoolMilestoneInternalEvent {
  bool operator==(const CacheFormattingInternalEvent&) const = default;
};
struct CacheRemovingInternalEvent : PoolMilestoneInternalEvent {
  bool operator==(const CacheRemovingInternalEvent&) const = default;
};
struct CacheDirtyCleaningInternalEvent : PoolMilestoneInternalEvent {
  bool operator==(const CacheDirtyCleaningInternalEvent&) const = default;
};
struct CacheDirtyCleaningFinishedInternalEvent : PoolMilestoneInternalEvent {
  bool operator==(const CacheDirtyCleaningFinishedInternalEvent&) const = default;
};
struct ScrubStartedInternalEvent : PoolMilestoneInternalEvent {
  bool operator==(const ScrubStartedInternalEvent&) const = default;
};
struct ScrubPausedInternalEvent : PoolMilestoneInternalEvent {
  bool operator==(const ScrubPausedInternalEvent&) const = default;
};
struct ScrubResumingInternalEvent : PoolMilestoneInternalEvent {
  bool operator==(const ScrubResumingInternalEvent&) const = default;
};
struct ScrubCancelledInternalEvent : PoolMilestoneInternalEvent {
  bool operator==(const ScrubCancelledInternalEvent&) const = default;
};

// The record of "internal.zfs.cache.adding" and "internal.zfs.cache.updating".
struct ZfsCacheInternalEvent {
  std::vector<std::string> pool_ids;
  std::vector<std::string> slot_ids;
  Time timestamp{};

  bool operator==(const ZfsCacheInternalEvent&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = ZfsCacheInternalEvent;
    return vask::meta::Record("ZfsCacheInternalEvent", F("PoolIDs", "", &E::pool_ids), F("SlotIDs", "", &E::slot_ids),
                              F("Timestamp", "", &E::timestamp));
  }
};
struct ZfsCacheAddingInternalEvent : ZfsCacheInternalEvent {
  bool operator==(const ZfsCacheAddingInternalEvent&) const = default;
};
struct ZfsCacheUpdatingInternalEvent : ZfsCacheInternalEvent {
  bool operator==(const ZfsCacheUpdatingInternalEvent&) const = default;
};

}  // namespace sundrel::storage
