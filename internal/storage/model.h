#pragma once

// The public records of the storage service: what GetStorage returns, the
// smaller records operations and events carry, the three stored rows and the
// string enumerations with their complete value sets. Records are plain
// values; nothing in them points back into a backend's caches.
//
//   sundrel::storage::DiskName n{std::string(kDiskTypeHDD), "exp-1-3", std::string(kEnclosureTypeExpansion), 1};
//   n.String();                                  // "HDD 3"
//   vask::meta::Marshal(disk);                   // the client form of a Disk
//
// Enumerations are texts (the empty text means none or not known); their
// values are the constants below.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vask/meta/meta.h"
#include "vask/timeutil/time_json.h"

namespace norvi::firmware::storage::v2 {
class SlotDisk;
}  // namespace norvi::firmware::storage::v2

namespace sundrel::storage {

// Times in the records are wall-clock time points (JSON: vask/timeutil/time_json.h).
using Time = std::chrono::system_clock::time_point;

using FileSystemType = std::string;
inline constexpr std::string_view kFileSystemTypeZFS = "ZFS";
inline constexpr std::string_view kFileSystemTypeBtrfs = "Btrfs";

using PoolStatus = std::string;
inline constexpr std::string_view kPoolStatusFullyOperational = "fullyOperational";
inline constexpr std::string_view kPoolStatusNoDataProtectionYet = "noDataProtectionYet";
inline constexpr std::string_view kPoolStatusAtRisk = "atRisk";
inline constexpr std::string_view kPoolStatusFailed = "failed";
inline constexpr std::string_view kPoolStatusSuspended = "suspended";
inline constexpr std::string_view kPoolStatusSyncing = "syncing";
inline constexpr std::string_view kPoolStatusExpanding = "expanding";
inline constexpr std::string_view kPoolStatusRepairing = "repairing";
inline constexpr std::string_view kPoolStatusReplacing = "replacing";
inline constexpr std::string_view kPoolStatusScrubbing = "scrubbing";
inline constexpr std::string_view kPoolStatusScrubbingPaused = "scrubbingPaused";
inline constexpr std::string_view kPoolStatusMounting = "mounting";
inline constexpr std::string_view kPoolStatusCreating = "creating";
inline constexpr std::string_view kPoolStatusUpdating = "updating";
inline constexpr std::string_view kPoolStatusRemoving = "removing";
inline constexpr std::string_view kPoolStatusRemoved = "removed";
inline constexpr std::string_view kPoolStatusErasing = "erasing";
inline constexpr std::string_view kPoolStatusFormatting = "formatting";
inline constexpr std::string_view kPoolStatusFileSystemIssue = "fileSystemIssue";
inline constexpr std::string_view kPoolStatusStorageNotFound = "storageNotFound";
inline constexpr std::string_view kPoolStatusCannotSetup = "cannotSetup";
inline constexpr std::string_view kPoolStatusRemovalFailed = "removalFailed";
inline constexpr std::string_view kPoolStatusKelvoStorageFound = "kelvoStorageFound";
inline constexpr std::string_view kPoolStatusDorvoStorageFound = "dorvoStorageFound";

using PoolType = std::string;
inline constexpr std::string_view kPoolTypeLVM = "lvm";
inline constexpr std::string_view kPoolTypeZpool = "zpool";
inline constexpr std::string_view kPoolTypeNone = "none";  // loaded from the database, not yet reported

using PoolOperationStatus = std::string;
inline constexpr std::string_view kPoolOperationStatusCreating = "creating";
inline constexpr std::string_view kPoolOperationStatusMounting = "mounting";
inline constexpr std::string_view kPoolOperationStatusRemoving = "removing";
inline constexpr std::string_view kPoolOperationStatusExpanding = "expanding";
inline constexpr std::string_view kPoolOperationStatusRepairing = "repairing";
inline constexpr std::string_view kPoolOperationStatusReplacing = "replacing";
inline constexpr std::string_view kPoolOperationStatusFormatting = "formatting";
inline constexpr std::string_view kPoolOperationStatusCannotSetup = "cannotSetup";
inline constexpr std::string_view kPoolOperationStatusRemovalFailed = "removalFailed";

using PoolHealthStatus = std::string;
inline constexpr std::string_view kPoolHealthStatusOnline = "online";
inline constexpr std::string_view kPoolHealthStatusAtRisk = "atRisk";
inline constexpr std::string_view kPoolHealthStatusFailed = "failed";
inline constexpr std::string_view kPoolHealthStatusSuspended = "suspended";
inline constexpr std::string_view kPoolHealthStatusSyncing = "syncing";
inline constexpr std::string_view kPoolHealthStatusExpanding = "expanding";
inline constexpr std::string_view kPoolHealthStatusRepairing = "repairing";
inline constexpr std::string_view kPoolHealthStatusScrubbing = "scrubbing";
inline constexpr std::string_view kPoolHealthStatusScrubbingPaused = "scrubbingPaused";
inline constexpr std::string_view kPoolHealthStatusMounting = "mounting";
inline constexpr std::string_view kPoolHealthStatusNotFound = "notFound";
inline constexpr std::string_view kPoolHealthStatusDorvoStorageFound = "dorvoStorageFound";

// A member's state inside its pool.
using PoolDiskState = std::string;
inline constexpr std::string_view kPoolDiskStateOnline = "online";
inline constexpr std::string_view kPoolDiskStateDegraded = "degraded";
inline constexpr std::string_view kPoolDiskStateFaulted = "faulted";
inline constexpr std::string_view kPoolDiskStateOffline = "offline";
inline constexpr std::string_view kPoolDiskStateUnavail = "unavail";
inline constexpr std::string_view kPoolDiskStateRemoved = "removed";
inline constexpr std::string_view kPoolDiskStateCannotOpen = "cannotOpen";
inline constexpr std::string_view kPoolDiskStateSyncing = "syncing";
inline constexpr std::string_view kPoolDiskStateRepairing = "repairing";
inline constexpr std::string_view kPoolDiskStateExpanding = "expanding";

using PoolUpdatePartiallyType = std::string;
inline constexpr std::string_view kPoolUpdateLevelPartiallySuccessful = "levelPartiallySuccessful";
inline constexpr std::string_view kPoolUpdateExpandPartiallySuccessful = "expandPartiallySuccessful";
inline constexpr std::string_view kPoolUpdateLevelSuccessfulExpandPartiallySuccessful =
    "levelSuccessfulExpandPartiallySuccessful";

using MountStatus = std::string;
inline constexpr std::string_view kMountStatusMounted = "mounted";
inline constexpr std::string_view kMountStatusUnmounted = "unmounted";
inline constexpr std::string_view kMountStatusFailed = "failed";
inline constexpr std::string_view kMountStatusReadOnly = "readOnly";

using DiskState = std::string;
inline constexpr std::string_view kDiskStateEmpty = "empty";
inline constexpr std::string_view kDiskStateScanning = "scanning";
inline constexpr std::string_view kDiskStateInitializing = "initializing";
inline constexpr std::string_view kDiskStateOptimal = "optimal";
inline constexpr std::string_view kDiskStateAtRisk = "atRisk";
inline constexpr std::string_view kDiskStateFailed = "failed";
inline constexpr std::string_view kDiskStateForeign = "foreign";
inline constexpr std::string_view kDiskStateProcessing = "processing";
inline constexpr std::string_view kDiskStateRepairing = "repairing";
inline constexpr std::string_view kDiskStateExpanding = "expanding";
inline constexpr std::string_view kDiskStateAwaitingExpansion = "awaitingExpansion";
inline constexpr std::string_view kDiskStateConverting = "converting";
inline constexpr std::string_view kDiskStateReplacing = "replacing";
inline constexpr std::string_view kDiskStateErasing = "erasing";
inline constexpr std::string_view kDiskStateSyncing = "syncing";
inline constexpr std::string_view kDiskStateOffline = "offline";
inline constexpr std::string_view kDiskStateUnusable = "unusable";

using DiskStateFromSmart = std::string;
inline constexpr std::string_view kDiskStateFromSmartEmpty = "empty";
inline constexpr std::string_view kDiskStateFromSmartScanning = "scanning";
inline constexpr std::string_view kDiskStateFromSmartOptimal = "optimal";
inline constexpr std::string_view kDiskStateFromSmartAtRisk = "atRisk";
inline constexpr std::string_view kDiskStateFromSmartFailed = "failed";
inline constexpr std::string_view kDiskStateFromSmartForeign = "foreign";

using DiskOperationStatus = std::string;
inline constexpr std::string_view kDiskOperationStatusInitializing = "initializing";
inline constexpr std::string_view kDiskOperationStatusExpanding = "expanding";
inline constexpr std::string_view kDiskOperationStatusRepairing = "repairing";
inline constexpr std::string_view kDiskOperationStatusReplacing = "replacing";
inline constexpr std::string_view kDiskOperationStatusErasing = "erasing";

using DiskType = std::string;
inline constexpr std::string_view kDiskTypeHDD = "HDD";
inline constexpr std::string_view kDiskTypeSSD = "SSD";

using DiskSectorFormat = std::string;
inline constexpr std::string_view kDiskSectorFormat512E = "512E";
inline constexpr std::string_view kDiskSectorFormat512N = "512N";
inline constexpr std::string_view kDiskSectorFormat4KN = "4KN";

using DiskHotSpareAction = std::string;
inline constexpr std::string_view kDiskHotSpareActionAssigned = "assigned";
inline constexpr std::string_view kDiskHotSpareActionRemoved = "removed";
inline constexpr std::string_view kDiskHotSpareActionConverted = "converted";

using EnclosureType = std::string;
inline constexpr std::string_view kEnclosureTypeMain = "main";
inline constexpr std::string_view kEnclosureTypeExpansion = "expansion";

using LimitedGlobalHotSpareType = std::string;
inline constexpr std::string_view kLimitedGlobalHotSpareNone = "none";
inline constexpr std::string_view kLimitedGlobalHotSpareSmaller = "smaller";
inline constexpr std::string_view kLimitedGlobalHotSpareSectorNotSupported = "sectorNotSupported";

using CacheMode = std::string;
inline constexpr std::string_view kCacheModeReadOnly = "readOnly";
inline constexpr std::string_view kCacheModeReadWrite = "readWrite";

using CacheStatus = std::string;
inline constexpr std::string_view kCacheStatusCreating = "creating";
inline constexpr std::string_view kCacheStatusFormatting = "formatting";
inline constexpr std::string_view kCacheStatusRemoving = "removing";
inline constexpr std::string_view kCacheStatusTransferring = "transferring";
inline constexpr std::string_view kCacheStatusSyncing = "syncing";
inline constexpr std::string_view kCacheStatusExpanding = "expanding";
inline constexpr std::string_view kCacheStatusRepairing = "repairing";
inline constexpr std::string_view kCacheStatusFullyOperational = "fullyOperational";
inline constexpr std::string_view kCacheStatusAtRisk = "atRisk";
inline constexpr std::string_view kCacheStatusFailed = "failed";
inline constexpr std::string_view kCacheStatusStorageNotFound = "storageNotFound";

using CacheType = std::string;
inline constexpr std::string_view kCacheTypeLVM = "lvm";
inline constexpr std::string_view kCacheTypeL2ARC = "l2arc";

using CacheOperationStatus = std::string;
inline constexpr std::string_view kCacheOperationStatusFormatting = "formatting";
inline constexpr std::string_view kCacheOperationStatusRepairing = "repairing";

using CacheStateFromPool = std::string;
inline constexpr std::string_view kCacheStateFromPoolOnline = "online";
inline constexpr std::string_view kCacheStateFromPoolAtRisk = "atRisk";
inline constexpr std::string_view kCacheStateFromPoolFailed = "failed";
inline constexpr std::string_view kCacheStateFromPoolCannotOpen = "cannotOpen";

using RaidLevel = std::string;
inline constexpr std::string_view kRaidLevel0 = "raid0";
inline constexpr std::string_view kRaidLevel1 = "raid1";
inline constexpr std::string_view kRaidLevel4 = "raid4";
inline constexpr std::string_view kRaidLevel5 = "raid5";
inline constexpr std::string_view kRaidLevel6 = "raid6";
inline constexpr std::string_view kRaidLevel10 = "raid10";
inline constexpr std::string_view kRaidLevelZ1 = "raidz1";
inline constexpr std::string_view kRaidLevelZ2 = "raidz2";
inline constexpr std::string_view kRaidLevelZ3 = "raidz3";
inline constexpr std::string_view kRaidLevelMirror = "mirror";

using RaidGroupRemnantReason = std::string;
inline constexpr std::string_view kRemnantReasonCreation = "creation";
inline constexpr std::string_view kRemnantReasonRemoval = "removal";

using ExpansionStatus = std::string;
inline constexpr std::string_view kExpansionStatusOnline = "online";
inline constexpr std::string_view kExpansionStatusOffline = "offline";
inline constexpr std::string_view kExpansionStatusUpdating = "updating";

using ExpansionOperationalState = std::string;
inline constexpr std::string_view kExpansionStateBooting = "booting";
inline constexpr std::string_view kExpansionStateRunning = "running";
inline constexpr std::string_view kExpansionStateUpgrading = "upgrading";
inline constexpr std::string_view kExpansionStateShutdown = "shutdown";
inline constexpr std::string_view kExpansionStateError = "error";
inline constexpr std::string_view kExpansionStateUnspecified = "unspecified";

using SmartTestType = std::string;
inline constexpr std::string_view kSmartTestTypeQuick = "quick";
inline constexpr std::string_view kSmartTestTypeExtended = "extended";

using SmartTestStatus = std::string;
inline constexpr std::string_view kSmartTestStatusInProgress = "inProgress";
inline constexpr std::string_view kSmartTestStatusSuccessful = "successful";
inline constexpr std::string_view kSmartTestStatusFailed = "failed";
inline constexpr std::string_view kSmartTestStatusCancelled = "cancelled";

using SmartTestResult = std::string;
inline constexpr std::string_view kSmartTestResultOptimal = "optimal";
inline constexpr std::string_view kSmartTestResultAttentionRequired = "attentionRequired";
inline constexpr std::string_view kSmartTestResultExtendedTestRecommended = "extendedTestRecommended";
inline constexpr std::string_view kSmartTestResultInterrupted = "interrupted";
inline constexpr std::string_view kSmartTestResultAborted = "aborted";
// A start the tool refused, or a report that did not decode.
inline constexpr std::string_view kSmartTestResultFailed = "failed";

using OperationStatus = std::string;
inline constexpr std::string_view kOperationStatusSuccessful = "successful";
inline constexpr std::string_view kOperationStatusPartiallySuccessful = "partiallySuccessful";
inline constexpr std::string_view kOperationStatusFailed = "failed";

// Storage pool kinds in the storage_type column.
inline constexpr std::string_view kStorageTypeLVM = "lvm";
inline constexpr std::string_view kStorageTypeZFS = "zfs";
// Raid group kinds in the group_type column.
inline constexpr std::string_view kGroupTypeData = "data";
inline constexpr std::string_view kGroupTypeMetadata = "metadata";

// The location of the main unit; expansion units are "exp-<index>".
inline constexpr std::string_view kLocationMain = "main";

// ---------------------------------------------------------------------------
// Stored rows.

struct StoragePoolDB {
  std::string id;
  int number = 0;
  std::string prefer_raid_level;  // a RaidLevel
  std::string storage_type = std::string(kStorageTypeLVM);
  std::string id_for_migration;   // storage id of a legacy pool still to migrate
  Time created_at{};
  Time updated_at{};

  static constexpr std::string_view TableName() { return "storage_pools"; }
  bool operator==(const StoragePoolDB&) const = default;
};

struct RaidGroupDB {
  std::string id;
  int number = 0;
  std::string storage_pool_id;
  RaidGroupRemnantReason remnant_reason;
  std::string group_type = std::string(kGroupTypeData);
  Time created_at{};
  Time updated_at{};

  static constexpr std::string_view TableName() { return "raid_groups"; }
  bool operator==(const RaidGroupDB&) const = default;
};

// One SMART self-test; also sent to clients, without slot, serial and flag.
struct SmartTestDB {
  std::int64_t id = 0;
  std::string slot_id;
  std::string serial;
  bool is_cache_slots = false;
  SmartTestType type;
  SmartTestStatus status;
  SmartTestResult result;
  std::string error_code;
  std::string aborted_by;
  Time created_at{};
  std::optional<Time> finished_at;
  int progress = 0;  // not stored

  static constexpr std::string_view TableName() { return "disk_smart_test_histories"; }
  bool operator==(const SmartTestDB&) const = default;

  static constexpr auto Fields() {
    using vask::meta::F;
    using S = SmartTestDB;
    return vask::meta::Record("SmartTestDB", F("ID", "id", &S::id), F("SlotID", "-", &S::slot_id),
                              F("Serial", "-", &S::serial), F("IsCacheSlots", "-", &S::is_cache_slots),
                              F("Type", "type", &S::type), F("Status", "status", &S::status),
                              F("Result", "result", &S::result), F("ErrorCode", "errorCode,omitempty", &S::error_code),
                              F("AbortedBy", "abortedBy,omitempty", &S::aborted_by),
                              F("CreatedAt", "createdAt", &S::created_at), F("FinishedAt", "finishedAt", &S::finished_at),
                              F("Progress", "progress,omitempty", &S::progress));
  }
};

// ---------------------------------------------------------------------------
// The storage view.

struct Cache {
  CacheType type;
  CacheStatus status;
  CacheMode mode;             // in force
  CacheMode configured_mode;  // asked for
  std::uint64_t size = 0;
  std::uint64_t used_size = 0;
  std::uint64_t dirty_size = 0;
  double read_hit_rate = 0;
  double write_hit_rate = 0;

  bool operator==(const Cache&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using C = Cache;
    return vask::meta::Record("Cache", F("Type", "", &C::type), F("Status", "", &C::status), F("Mode", "", &C::mode),
                              F("ConfiguredMode", "", &C::configured_mode), F("Size", "", &C::size),
                              F("UsedSize", "", &C::used_size), F("DirtySize", "", &C::dirty_size),
                              F("ReadHitRate", "", &C::read_hit_rate), F("WriteHitRate", "", &C::write_hit_rate));
  }
};

// A RAID array; on ZFS a vdev.
struct RaidGroup {
  int number = 0;  // 1 upward within the pool
  std::string id;
  RaidGroupRemnantReason remnant_reason;
  bool is_ssd_cache = false;
  RaidLevel current_level;
  RaidLevel config_level;
  std::uint32_t current_protection = 0;
  std::uint32_t expected_protection = 0;
  std::uint64_t recommended_disk_size = 0;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
  std::string device;
  bool is_scrubbing_active = false;
  bool is_scrubbing_paused = false;

  bool operator==(const RaidGroup&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RaidGroup;
    return vask::meta::Record(
        "RaidGroup", F("Number", "number", &R::number), F("ID", "id", &R::id),
        F("RemnantReason", "remnantReason", &R::remnant_reason), F("IsSSDCache", "isSSDCache", &R::is_ssd_cache),
        F("CurrentLevel", "currentLevel", &R::current_level), F("ConfigLevel", "configLevel", &R::config_level),
        F("CurrentProtection", "currentProtection", &R::current_protection),
        F("ExpectedProtection", "expectedProtection", &R::expected_protection),
        F("RecommendedDiskSize", "recommendedDiskSize", &R::recommended_disk_size),
        F("Progress", "progress", &R::progress), F("Estimate", "estimate", &R::estimate),
        F("Device", "-", &R::device), F("IsScrubbingActive", "-", &R::is_scrubbing_active),
        F("IsScrubbingPaused", "-", &R::is_scrubbing_paused));
  }
};

// The fields every backend's group record shares with RaidGroup (the LVM
// array, the ZFS vdev); the backend fills the rest.
template <class Group>
RaidGroup CommonRaidGroupFields(const Group& g) {
  RaidGroup r;
  r.number = g.number;
  r.id = g.id;
  r.remnant_reason = g.remnant_reason;
  r.current_level = g.current_level;
  r.config_level = g.config_level;
  r.current_protection = g.current_protection;
  r.expected_protection = g.expected_protection;
  r.recommended_disk_size = g.recommended_disk_size;
  r.progress = g.progress;
  r.estimate = g.estimate;
  return r;
}

struct Pool {
  int number = 0;  // shown to users, 1 upward
  std::string id;
  RaidLevel prefer_level;
  PoolType type;
  PoolStatus status;
  std::uint64_t capacity = 0;
  std::uint64_t usage = 0;
  std::optional<Cache> cache;
  std::string active_cache_raid_group_id;  // never filled; sent as ""
  std::string active_raid_group_id;
  std::vector<RaidGroup> raid_groups;      // by number
  std::vector<RaidGroup> metadata_groups;  // ZFS special vdevs
  std::string mount_point;
  MountStatus mount_status;

  bool operator==(const Pool&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using P = Pool;
    return vask::meta::Record(
        "Pool", F("Number", "number", &P::number), F("ID", "id", &P::id),
        F("PreferLevel", "preferLevel", &P::prefer_level), F("Type", "type", &P::type),
        F("Status", "status", &P::status), F("Capacity", "capacity", &P::capacity), F("Usage", "usage", &P::usage),
        F("Cache", "cache,omitempty", &P::cache),
        F("ActiveCacheRaidGroupID", "activeCacheRaidGroupId", &P::active_cache_raid_group_id),
        F("ActiveRaidGroupID", "activeRaidGroupId", &P::active_raid_group_id),
        F("RaidGroups", "raidGroups", &P::raid_groups), F("MetadataGroups", "metadataGroups", &P::metadata_groups),
        F("MountPoint", "-", &P::mount_point), F("MountStatus", "-", &P::mount_status));
  }
};

// What a disk reports of itself through the firmware and its SMART data:
// the fields the record shown here and both slot caches hold alike, so that
// one record is filled from another in one assignment.
struct DiskFacts {
  DiskType type;
  std::uint32_t rpm = 0;
  std::string model;
  std::uint64_t size = 0;
  std::string sata;
  std::string ata;
  std::string nvme_version;
  std::string firmware;
  DiskSectorFormat sector_format;
  std::string serial;
  std::uint32_t temperature = 0;
  std::uint32_t power_on_hours = 0;
  std::uint32_t bad_sector_count = 0;
  std::uint32_t uncorrectable_sector_count = 0;
  std::uint32_t read_error_rate = 0;
  std::uint32_t smart_read_error_count = 0;
  std::vector<std::string> risk_reasons;
  std::vector<std::string> incompatible_reasons;

  bool operator==(const DiskFacts&) const = default;
};

// One bay or expansion slot.
struct Disk : DiskFacts {
  std::string slot_id;
  std::string location;  // "main" or "exp-<index>" (ZFS)
  std::string pool_id;
  std::string raid_group_id;
  std::string metadata_group_id;
  bool is_global_hot_spare = false;
  bool is_local_hot_spare = false;
  DiskState state;
  std::optional<std::uint32_t> life_span;  // percent left (SSDs)
  double read_kbps = 0;
  double write_kbps = 0;
  std::optional<SmartTestDB> smart_test;
  bool smart_test_supported = false;
  int health_score = 0;
  std::string device;

  bool operator==(const Disk&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using D = Disk;
    return vask::meta::Record<D>(
        "Disk", F("SlotID", "slotId", &D::slot_id), F("Location", "location", &D::location),
        F("PoolID", "poolId", &D::pool_id), F("RaidGroupID", "raidGroupId", &D::raid_group_id),
        F("MetadataGroupID", "metadataGroupId", &D::metadata_group_id),
        F("IsGlobalHotSpare", "isGlobalHotSpare", &D::is_global_hot_spare),
        F("IsLocalHotSpare", "isLocalHotSpare", &D::is_local_hot_spare), F("Type", "type", &D::type),
        F("State", "state", &D::state), F("RPM", "rpm", &D::rpm), F("Model", "model", &D::model),
        F("Size", "size", &D::size), F("Sata", "sata", &D::sata), F("Ata", "ata", &D::ata),
        F("NVMeVersion", "nvmeVersion", &D::nvme_version), F("Firmware", "firmware", &D::firmware),
        F("SectorFormat", "sectorFormat", &D::sector_format), F("Serial", "serial", &D::serial),
        F("Temperature", "temperature", &D::temperature), F("PowerOnHours", "powerOnHours", &D::power_on_hours),
        F("BadSectorCount", "badSectorCount", &D::bad_sector_count),
        F("UncorrectableSectorCount", "uncorrectableSectorCount", &D::uncorrectable_sector_count),
        F("LifeSpan", "lifeSpan,omitempty", &D::life_span), F("ReadErrorRate", "readErrorRate", &D::read_error_rate),
        F("SmartReadErrorCount", "smartReadErrorCount", &D::smart_read_error_count),
        F("RiskReasons", "riskReasons", &D::risk_reasons),
        F("IncompatibleReasons", "incompatibleReasons", &D::incompatible_reasons),
        F("ReadKBPS", "readKBPS", &D::read_kbps), F("WriteKBPS", "writeKBPS", &D::write_kbps),
        F("SmartTest", "smartTest,omitempty", &D::smart_test),
        F("SmartTestSupported", "smartTestSupported", &D::smart_test_supported),
        F("HealthScore", "healthScore", &D::health_score), F("Device", "-", &D::device));
  }
};

// A slot that takes a cache SSD: a Disk's fields at the same level, then its own.
struct CacheSlot : Disk {
  std::vector<std::string> pool_ids;  // the pools this cache device serves
  bool pair_format = false;

  bool operator==(const CacheSlot&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using C = CacheSlot;
    return vask::meta::Record<C>("CacheSlot", vask::meta::Base<Disk>(), F("PoolIDs", "poolIds,omitempty", &C::pool_ids),
                                 F("PairFormat", "pairFormat", &C::pair_format));
  }
};

struct Expansion {
  std::uint32_t index = 0;
  ExpansionStatus status;
  std::vector<Disk> disks;

  bool operator==(const Expansion&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Expansion", F("Index", "index", &Expansion::index),
                              F("Status", "status", &Expansion::status), F("Disks", "disks", &Expansion::disks));
  }
};

struct Storage {
  std::vector<Pool> pools;  // by number
  std::vector<Disk> disks;
  std::vector<CacheSlot> cache_slots;
  std::vector<Expansion> expansions;  // ZFS only

  bool operator==(const Storage&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using S = Storage;
    return vask::meta::Record("Storage", F("Pools", "pools", &S::pools), F("Disks", "disks", &S::disks),
                              F("CacheSlots", "cacheSlots", &S::cache_slots),
                              F("Expansions", "expansions", &S::expansions));
  }
};

struct ExpansionSlot {
  std::string slot_id;
  std::string type;

  bool operator==(const ExpansionSlot&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("ExpansionSlot", F("SlotId", "slotId", &ExpansionSlot::slot_id),
                              F("Type", "type", &ExpansionSlot::type));
  }
};

struct ExpansionDeviceLayout {
  std::string version;
  std::uint32_t slot_count = 0;
  std::vector<std::string> slot_ids;
  std::vector<std::vector<ExpansionSlot>> data;  // rows of slots

  bool operator==(const ExpansionDeviceLayout&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using L = ExpansionDeviceLayout;
    return vask::meta::Record("ExpansionDeviceLayout", F("Version", "", &L::version),
                              F("SlotCount", "", &L::slot_count), F("SlotIDs", "", &L::slot_ids),
                              F("Data", "", &L::data));
  }
};

struct ExpansionInfo {
  std::uint32_t index = 0;
  bool is_present = false;
  ExpansionStatus status;
  ExpansionDeviceLayout device_layout;

  bool operator==(const ExpansionInfo&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using E = ExpansionInfo;
    return vask::meta::Record("ExpansionInfo", F("Index", "", &E::index), F("IsPresent", "", &E::is_present),
                              F("Status", "", &E::status), F("DeviceLayout", "", &E::device_layout));
  }
};

struct IOStat {
  double read_kbps = 0;
  double write_kbps = 0;
  double cumulative_read_kb = 0;
  double cumulative_write_kb = 0;
  Time timestamp{};  // zero when there was no sample

  bool operator==(const IOStat&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("IOStat", F("ReadKBPS", "", &IOStat::read_kbps), F("WriteKBPS", "", &IOStat::write_kbps),
                              F("CumulativeReadKB", "", &IOStat::cumulative_read_kb),
                              F("CumulativeWriteKB", "", &IOStat::cumulative_write_kb),
                              F("Timestamp", "", &IOStat::timestamp));
  }
};

struct DedupInfo {
  std::uint64_t dedup_table_size = 0;
  std::int64_t dedup_table_quota = 0;
  double dedup_table_threshold_ratio = 0;
  std::optional<std::uint64_t> metadata_group_allocated;
  std::optional<std::uint64_t> metadata_group_size;
  std::optional<double> metadata_group_threshold_ratio;

  bool operator==(const DedupInfo&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using D = DedupInfo;
    return vask::meta::Record(
        "DedupInfo", F("DedupTableSize", "dedupTableSize", &D::dedup_table_size),
        F("DedupTableQuota", "dedupTableQuota", &D::dedup_table_quota),
        F("DedupTableThresholdRatio", "dedupTableThresholdRatio", &D::dedup_table_threshold_ratio),
        F("MetadataGroupAllocated", "metadataGroupAllocated,omitempty", &D::metadata_group_allocated),
        F("MetadataGroupSize", "metadataGroupSize,omitempty", &D::metadata_group_size),
        F("MetadataGroupThresholdRatio", "metadataGroupThresholdRatio,omitempty", &D::metadata_group_threshold_ratio));
  }
};

struct ZFSPoolErrors {
  std::int64_t error_count = 0;
  std::vector<std::string> error_list;

  bool operator==(const ZFSPoolErrors&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("ZFSPoolErrors", F("ErrorCount", "error_count", &ZFSPoolErrors::error_count),
                              F("ErrorList", "errlist", &ZFSPoolErrors::error_list));
  }
};

struct CachePartitionInfo {
  std::string part_label;
  std::uint64_t size = 0;
  std::string dev_name;

  bool operator==(const CachePartitionInfo&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using C = CachePartitionInfo;
    return vask::meta::Record("CachePartitionInfo", F("PartLabel", "part_label", &C::part_label),
                              F("Size", "size", &C::size), F("DevName", "dev_name", &C::dev_name));
  }
};

// How a disk is named in events and user texts.
struct DiskName {
  DiskType type;
  std::string slot_id;
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;

  // "<type> <slot>", "Bay" standing in for an unknown type; on an expansion
  // unit the slot loses its "exp-<index>-" prefix: "HDD 3", "Bay 2".
  std::string String() const;

  bool operator==(const DiskName&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using N = DiskName;
    return vask::meta::Record("DiskName", F("Type", "", &N::type), F("SlotID", "", &N::slot_id),
                              F("EnclosureType", "", &N::enclosure_type), F("EnclosureIndex", "", &N::enclosure_index));
  }
};

// Where a disk is, with the key its device is known by (ZFS).
struct DiskLocation {
  std::string preferred_device_key;
  DiskType disk_type;
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;
  std::string location;
  std::string slot_id;
  std::uint32_t slot_index = 0;

  bool operator==(const DiskLocation&) const = default;
  static constexpr auto Fields() {
    using vask::meta::F;
    using L = DiskLocation;
    return vask::meta::Record("DiskLocation", F("PreferredDeviceKey", "", &L::preferred_device_key),
                              F("DiskType", "", &L::disk_type), F("EnclosureType", "", &L::enclosure_type),
                              F("EnclosureIndex", "", &L::enclosure_index), F("Location", "", &L::location),
                              F("SlotID", "", &L::slot_id), F("SlotIndex", "", &L::slot_index));
  }
};

using FirmwareSlotDisk = norvi::firmware::storage::v2::SlotDisk;

// The firmware's record of one slot, with the enclosure it was reported for.
// The firmware record is shared and never changed after construction.
struct SlotDisk {
  EnclosureType enclosure_type;
  std::uint32_t enclosure_index = 0;
  std::shared_ptr<const FirmwareSlotDisk> slot;  // may be null

  // The slot number ("0" without a firmware record) on the main unit,
  // "exp-<index>-<number>" on an expansion unit.
  std::string GetSlotID() const;
  // "main", or "exp-<index>" on an expansion unit.
  std::string GetLocation() const;
  const EnclosureType& GetEnclosureType() const { return enclosure_type; }
  std::uint32_t GetEnclosureIndex() const { return enclosure_index; }
};

// The slot id of slot `number` in an enclosure: the number on the main unit,
// "exp-<index>-<number>" on an expansion unit.
std::string SlotIDOf(std::string_view enclosure_type, std::uint32_t enclosure_index, std::string_view number);
// "main", or "exp-<index>" for an expansion unit.
std::string LocationOf(std::string_view enclosure_type, std::uint32_t enclosure_index);

}  // namespace sundrel::storage
