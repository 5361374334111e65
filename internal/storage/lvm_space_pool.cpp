#include "internal/storage/lvm_space_pool.h"

#include <algorithm>
#include <limits>

#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "proto/norvi/firmware/storage/v2/space.pb.h"

namespace sundrel::storage {

namespace {

PoolType PoolTypeWord(fwv2::PoolType t) {
  switch (t) {
    case fwv2::POOL_TYPE_LVM: return std::string(kPoolTypeLVM);
    case fwv2::POOL_TYPE_ZPOOL: return std::string(kPoolTypeZpool);
    default: return std::string(kPoolTypeNone);
  }
}

MountStatus MountWord(fwv2::FilesystemMountStatus m) {
  switch (m) {
    case fwv2::FILESYSTEM_MOUNT_STATUS_MOUNTED: return std::string(kMountStatusMounted);
    case fwv2::FILESYSTEM_MOUNT_STATUS_UNMOUNTED: return std::string(kMountStatusUnmounted);
    case fwv2::FILESYSTEM_MOUNT_STATUS_MOUNT_FAILED: return std::string(kMountStatusFailed);
    case fwv2::FILESYSTEM_MOUNT_STATUS_MOUNT_READ_ONLY: return std::string(kMountStatusReadOnly);
    default: return {};
  }
}

CacheMode CacheModeWord(fwv2::CacheMode m) {
  switch (m) {
    case fwv2::CACHE_MODE_WRITE_THROUGH: return std::string(kCacheModeReadOnly);
    case fwv2::CACHE_MODE_WRITE_BACK:
    case fwv2::CACHE_MODE_PASSTHROUGH: return std::string(kCacheModeReadWrite);
    default: return {};
  }
}

RaidLevel RaidLevelWord(fwv2::RaidLevel l) {
  switch (l) {
    case fwv2::RAID_LEVEL_0: return std::string(kRaidLevel0);
    case fwv2::RAID_LEVEL_1: return std::string(kRaidLevel1);
    case fwv2::RAID_LEVEL_4: return std::string(kRaidLevel4);
    case fwv2::RAID_LEVEL_5: return std::string(kRaidLevel5);
    case fwv2::RAID_LEVEL_6: return std::string(kRaidLevel6);
    case fwv2::RAID_LEVEL_10: return std::string(kRaidLevel10);
    default: return {};
  }
}

DiskType DiskTypeWord(fwv2::DiskType t) {
  switch (t) {
    case fwv2::DISK_TYPE_HDD: return std::string(kDiskTypeHDD);
    case fwv2::DISK_TYPE_SSD: return std::string(kDiskTypeSSD);
    default: return {};
  }
}

DiskSectorFormat SectorWord(fwv2::DiskSectorFormat f) {
  switch (f) {
    case fwv2::DISK_SECTOR_FORMAT_512E: return std::string(kDiskSectorFormat512E);
    case fwv2::DISK_SECTOR_FORMAT_512N: return std::string(kDiskSectorFormat512N);
    case fwv2::DISK_SECTOR_FORMAT_4KN: return std::string(kDiskSectorFormat4KN);
    default: return {};
  }
}

IOStat IOStatOf(const fwv2::IOStat& io) {
  return IOStat{io.read_speed_kilobytes_per_second(), io.write_speed_kilobytes_per_second(),
                io.accumulative_read_kilobytes(), io.accumulative_write_kilobytes(), std::chrono::system_clock::now()};
}

}  // namespace

std::uint64_t GetRecommendedDiskSize(const std::vector<std::string>& members,
                                     const std::map<std::string, std::uint64_t>* disk_sizes,
                                     const std::map<std::string, std::uint64_t>& cache_slot_sizes) {
  if (members.empty() || disk_sizes == nullptr) return 0;
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  bool found = false;
  for (const auto& m : members) {
    auto [dev, ok] = ParseDeviceFromMember(m);
    if (!ok) continue;
    auto it = disk_sizes->find(dev);
    if (it == disk_sizes->end()) {
      it = cache_slot_sizes.find(dev);
      if (it == cache_slot_sizes.end()) continue;
    }
    smallest = std::min(smallest, it->second);
    found = true;
  }
  return found ? smallest : 0;
}

std::string GetHighestPriorityRaidGroupID(const std::map<std::string, LvmRaidGroup>& groups) {
  auto rank = [](std::int32_t action) {
    switch (action) {
      case kRaidSyncActionRepairing: return 0;
      case kRaidSyncActionSyncing: return 1;
      case kRaidSyncActionExpanding: return 2;
      default: return 3;
    }
  };
  const LvmRaidGroup* best = nullptr;
  for (const auto& [_, g] : groups) {
    if (g.is_ssd_cache) continue;
    if (!best || rank(g.action) < rank(best->action) ||
        (rank(g.action) == rank(best->action) && g.number < best->number))
      best = &g;
  }
  return best ? best->id : "";
}

PoolStatus GetSpaceStatus(fwv2::SpaceState state, fwv2::FilesystemMountStatus mount, std::int32_t action,
                          bool single_member, bool only_cache_missing) {
  auto w = [](std::string_view s) { return std::string(s); };
  if (state == fwv2::SPACE_STATE_REMOVED) return w(kPoolStatusRemoved);
  if (state == fwv2::SPACE_STATE_ERASING) return w(kPoolStatusErasing);
  if (action == kRaidSyncActionRepairing) return w(kPoolStatusRepairing);
  if (state == fwv2::SPACE_STATE_FAILED && mount == fwv2::FILESYSTEM_MOUNT_STATUS_MOUNT_FAILED)
    return w(kPoolStatusFileSystemIssue);
  if (state == fwv2::SPACE_STATE_READ_ONLY) return w(kPoolStatusFailed);
  if (only_cache_missing) return w(kPoolStatusFileSystemIssue);
  if (state == fwv2::SPACE_STATE_FAILED) return w(kPoolStatusFailed);
  if (state == fwv2::SPACE_STATE_AT_RISK) return w(kPoolStatusAtRisk);
  if (state == fwv2::SPACE_STATE_FORMATTING) return w(kPoolStatusFormatting);
  if (mount != fwv2::FILESYSTEM_MOUNT_STATUS_MOUNTED) return w(kPoolStatusMounting);
  if (action == kRaidSyncActionSyncing) return w(kPoolStatusSyncing);
  if (action == kRaidSyncActionExpanding) return w(kPoolStatusExpanding);
  if (single_member) return w(kPoolStatusNoDataProtectionYet);
  if (state == fwv2::SPACE_STATE_HEALTHY) return w(kPoolStatusFullyOperational);
  return {};
}

CacheStatus GetCacheStatus(fwv2::CacheState state, fwv2::RaidState raid_state, std::int32_t action,
                           const std::vector<fwv2::SpaceIssueType>& issue_types, fwv2::CachePolicy policy) {
  auto w = [](std::string_view s) { return std::string(s); };
  auto has = [&](fwv2::SpaceIssueType t) { return std::find(issue_types.begin(), issue_types.end(), t) != issue_types.end(); };
  if (action == kRaidSyncActionRepairing) return w(kCacheStatusRepairing);
  if (state == fwv2::CACHE_STATE_INACTIVE || has(fwv2::SPACE_ISSUE_TYPE_CACHE_MISSING)) return w(kCacheStatusStorageNotFound);
  if (state == fwv2::CACHE_STATE_FAILED) return w(kCacheStatusFailed);
  if (policy == fwv2::CACHE_POLICY_LVM_CLEANER) return w(kCacheStatusTransferring);
  if (raid_state == fwv2::RAID_STATE_DEGRADED || has(fwv2::SPACE_ISSUE_TYPE_CACHE_DEGRADED)) return w(kCacheStatusAtRisk);
  if (state == fwv2::CACHE_STATE_CREATING) return w(kCacheStatusCreating);
  if (state == fwv2::CACHE_STATE_REMOVING) return w(kCacheStatusRemoving);
  if (action == kRaidSyncActionSyncing) return w(kCacheStatusSyncing);
  if (action == kRaidSyncActionExpanding) return w(kCacheStatusExpanding);
  if (state == fwv2::CACHE_STATE_ACTIVE) return w(kCacheStatusFullyOperational);
  return {};
}

std::vector<LvmPoolPtr> ConvertSpacesToPools(const vask::logger::Logger& logger, const PbList<fwv2::Space>& spaces,
                                             const std::map<std::string, DiskName>& cache_slot_names,
                                             const std::map<std::string, std::uint64_t>* disk_sizes,
                                             const std::map<std::string, std::uint64_t>& cache_slot_sizes) {
  std::vector<LvmPoolPtr> out;
  for (const auto& space : spaces) {
    if (space.type() != fwv2::SPACE_TYPE_DATA && space.state() != fwv2::SPACE_STATE_REMOVED) {
      if (space.type() == fwv2::SPACE_TYPE_UNSPECIFIED) logger.Infof("skip space: {}", space.ShortDebugString());
      continue;
    }
    if (space.state() == fwv2::SPACE_STATE_MERGED) continue;
    if (space.state() == fwv2::SPACE_STATE_REMOVED || space.state() == fwv2::SPACE_STATE_SCANNING)
      logger.Infof("space device: {}, space: {}", space.device(), space.ShortDebugString());

    const fwv2::SpaceInfo& info = space.info();
    const fwv2::FilesystemInfo& fs = info.filesystem();
    auto p = std::make_shared<LvmPool>();
    p->id = fs.uuid();
    p->device = space.device();
    p->name = info.pool().name();
    p->type = PoolTypeWord(info.pool().type());
    p->mount_point = fs.mount_point();
    p->mount_status = MountWord(fs.mount_status());
    p->capacity = fs.total_bytes();
    p->usage = fs.used_bytes() + fs.system_reserved_bytes();

    if (info.has_cache() && info.cache().state() != fwv2::CACHE_STATE_REMOVED) {
      const fwv2::CacheInfo& ci = info.cache().cache_info();
      LvmCache c;
      c.type = info.cache().type() == fwv2::CACHE_TYPE_LVM_CACHE_POOL ? std::string(kCacheTypeLVM) : "";
      c.configured_mode = CacheModeWord(ci.configured_mode());
      c.mode = CacheModeWord(ci.mode());
      c.devices.assign(ci.devices().begin(), ci.devices().end());
      c.size = ci.usage().total_size_kilobytes() * 1024;
      c.used_size = ci.usage().used_size_kilobytes() * 1024;
      c.dirty_size = ci.usage().dirty_size_kilobytes() * 1024;
      c.read_hit_rate = ci.stats().read_hit_rate_percentage();
      c.write_hit_rate = ci.stats().write_hit_rate_percentage();
      c.cache_policy = ci.policy();
      p->cache = std::move(c);
    }

    const fwv2::Raid* cache_raid = nullptr;
    int cache_groups = 0;
    bool single_member = false;
    for (int pos = 0; pos < info.raid_size(); ++pos) {
      const fwv2::Raid& raid = info.raid(pos);
      if (!info.has_filesystem() && raid.device() == space.device()) {
        p->device.clear();
        p->name.clear();
      }
      if (raid.info().uuid().empty() || raid.device().empty()) {
        logger.Warnf("skip raid group, missing id or device: {}", raid.ShortDebugString());
        continue;
      }
      LvmRaidGroup g;
      g.id = raid.info().uuid();
      g.number = pos - cache_groups + 1;
      g.device = raid.device();
      g.action = raid.info().sync_action();
      g.current_level = RaidLevelWord(raid.info().current_level());
      g.config_level = RaidLevelWord(raid.info().configured_level());
      g.progress = static_cast<std::int64_t>(raid.info().action_progress_percent());
      g.estimate = static_cast<std::int64_t>(raid.info().action_complete_estimate_seconds());
      g.current_protection = raid.members().parity_count();
      g.expected_protection = raid.info().expected_parity_count();
      g.members.assign(raid.members().names().begin(), raid.members().names().end());
      g.recommended_disk_size = GetRecommendedDiskSize(g.members, disk_sizes, cache_slot_sizes);
      bool ssd_cache = false;
      for (const auto& m : g.members) {
        auto [dev, ok] = ParseDeviceFromMember(m);
        if (ok && cache_slot_names.count(dev)) ssd_cache = true;
      }
      if (p->cache && std::find(p->cache->devices.begin(), p->cache->devices.end(), g.device) != p->cache->devices.end())
        ssd_cache = true;
      if (ssd_cache) {
        g.is_ssd_cache = true;
        ++cache_groups;
        g.number = cache_groups;
        cache_raid = &raid;
      } else if (raid.members().max_configured_count() == 1 && raid.members().names_size() == 1) {
        single_member = true;
      }
      p->raid_groups[g.id] = std::move(g);
    }

    p->active_raid_group_id = GetHighestPriorityRaidGroupID(p->raid_groups);
    std::int32_t active_action = 0;
    if (auto it = p->raid_groups.find(p->active_raid_group_id); it != p->raid_groups.end()) active_action = it->second.action;

    bool only_cache_missing = false;
    if (p->cache && p->cache->configured_mode == kCacheModeReadOnly) {
      for (const auto& issue : info.issues()) {
        if (issue.severity() != fwv2::SPACE_ISSUE_SEVERITY_FAILED) continue;
        if (issue.type() == fwv2::SPACE_ISSUE_TYPE_CACHE_MISSING) {
          only_cache_missing = true;
        } else {
          only_cache_missing = false;
          break;
        }
      }
    }
    p->status = GetSpaceStatus(space.state(), fs.mount_status(), active_action, single_member, only_cache_missing);

    if (p->cache) {
      fwv2::RaidState raid_state = fwv2::RAID_STATE_UNSPECIFIED;
      std::int32_t cache_action = 0;
      if (cache_raid) {
        p->cache->active_raid_group_id = cache_raid->info().uuid();
        raid_state = cache_raid->state();
        cache_action = p->raid_groups[cache_raid->info().uuid()].action;
      }
      std::vector<fwv2::SpaceIssueType> types;
      for (const auto& issue : info.issues()) {
        if (issue.type() == fwv2::SPACE_ISSUE_TYPE_CACHE_MISSING || issue.type() == fwv2::SPACE_ISSUE_TYPE_CACHE_DEGRADED)
          types.push_back(issue.type());
      }
      p->cache->status = GetCacheStatus(info.cache().state(), raid_state, cache_action, types,
                                        static_cast<fwv2::CachePolicy>(p->cache->cache_policy));
    }
    if (space.stats().has_io()) p->io_stat = IOStatOf(space.stats().io());

    if (!info.has_filesystem() && p->raid_groups.empty() && space.state() != fwv2::SPACE_STATE_REMOVED) {
      logger.Warnf("skip space: no valid raid groups: {}", space.ShortDebugString());
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

DiskState GetDiskState(fwv2::SlotState slot_state, fwv2::DeviceHealthStatus health, const fwv2::DiskInfo* info) {
  static const fwv2::DiskInfo kEmpty;
  const fwv2::DiskInfo& i = info ? *info : kEmpty;
  const auto& reasons = i.abnormal_info().risk_reasons();
  bool query_failed = reasons.size() == 1 &&
                      (reasons[0] == fwv2::DISK_RISK_REASON_SMART_QUERY_FAILED ||
                       (reasons[0] == fwv2::DISK_RISK_REASON_SMART_CHECK_FAILED &&
                        i.smart_attr().failed_smart_request_count() != 0));
  auto w = [](std::string_view s) { return std::string(s); };
  auto raid = i.raid_state();
  if (slot_state == fwv2::SLOT_STATE_EMPTY_SLOT) return w(kDiskStateEmpty);
  if (slot_state == fwv2::SLOT_STATE_PROBING) return w(kDiskStateScanning);
  if (raid == fwv2::DISK_RAID_STATE_REPAIRING) return w(kDiskStateRepairing);
  if (raid == fwv2::DISK_RAID_STATE_INITIALIZING) return w(kDiskStateInitializing);
  if (raid == fwv2::DISK_RAID_STATE_EXPANDING) return w(kDiskStateExpanding);
  if (raid == fwv2::DISK_RAID_STATE_AWAITING_EXPANSION) return w(kDiskStateAwaitingExpansion);
  if (slot_state == fwv2::SLOT_STATE_BROKEN || health == fwv2::DEVICE_HEALTH_STATUS_BROKEN ||
      raid == fwv2::DISK_RAID_STATE_FAULTY)
    return w(kDiskStateFailed);
  if (health == fwv2::DEVICE_HEALTH_STATUS_AT_RISK && !query_failed) return w(kDiskStateAtRisk);
  if (i.assignment_state() == fwv2::DISK_ASSIGNMENT_STATE_PROCESSING) return w(kDiskStateProcessing);
  if (raid == fwv2::DISK_RAID_STATE_FOREIGN || i.assignment_state() == fwv2::DISK_ASSIGNMENT_STATE_DIRTY)
    return w(kDiskStateForeign);
  if (health == fwv2::DEVICE_HEALTH_STATUS_HEALTHY || (health == fwv2::DEVICE_HEALTH_STATUS_AT_RISK && query_failed))
    return w(kDiskStateOptimal);
  return {};
}

std::vector<LvmDiskPtr> ConvertSlotDisksToDisks(const PbList<fwv2::SlotDisk>& slots,
                                                const std::map<std::string, std::string>& device_pool,
                                                const std::map<std::string, std::string>& device_raid_group) {
  std::vector<LvmDiskPtr> out;
  for (const auto& slot : slots) {
    if (slot.index() == 0) continue;
    const fwv2::Disk& disk = slot.disk();
    const fwv2::DiskInfo& info = disk.info();
    const auto& si = info.smart_info();
    const auto& sa = info.smart_attr();
    auto d = std::make_shared<LvmDisk>();
    d->slot_disk = std::make_shared<const fwv2::SlotDisk>(slot);
    d->slot_id = std::to_string(slot.index());
    d->enclosure_type = kEnclosureTypeMain;
    d->stored_state = GetDiskState(slot.state(), disk.status(), slot.has_disk() ? &info : nullptr);
    d->device = disk.device();
    if (auto it = device_pool.find(d->device); it != device_pool.end()) d->pool_id = it->second;
    if (auto it = device_raid_group.find(d->device); it != device_raid_group.end()) d->raid_group_id = it->second;
    d->is_global_hot_spare = info.raid_state() == fwv2::DISK_RAID_STATE_GLOBAL_SPARE;
    d->is_local_hot_spare = info.raid_state() == fwv2::DISK_RAID_STATE_LOCAL_SPARE;
    d->type = DiskTypeWord(si.type());
    d->rpm = si.has_hdd() ? si.hdd().rpm() : 0;
    d->model = si.model();
    d->serial = si.serial();
    d->firmware = si.firmware();
    d->size = si.size_bytes();
    if (si.has_sata()) {
      d->sata = si.sata().version();
      d->ata = si.sata().ata_version();
    }
    if (si.has_nvme()) d->nvme_version = si.nvme().version();
    d->sector_format = SectorWord(si.sector_format());
    d->temperature = sa.temperature_celsius();
    d->power_on_hours = sa.power_on_hours();
    d->bad_sector_count = sa.has_hdd() ? sa.hdd().bad_sector_count() : 0;
    d->uncorrectable_sector_count = sa.uncorrectable_sector_count();
    d->read_error_rate = sa.read_error_rate();
    d->smart_read_error_count = sa.failed_smart_request_count();
    for (int r : info.abnormal_info().risk_reasons())
      d->risk_reasons.push_back(fwv2::DiskRiskReason_Name(static_cast<fwv2::DiskRiskReason>(r)));
    for (int r : info.abnormal_info().incompatible_reasons())
      d->incompatible_reasons.push_back(fwv2::DiskIncompatibleReason_Name(static_cast<fwv2::DiskIncompatibleReason>(r)));
    d->assignment_state = info.assignment_state();
    if (disk.stats().has_io()) d->io_stat = IOStatOf(disk.stats().io());
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const LvmDiskPtr& a, const LvmDiskPtr& b) { return a->slot_id < b->slot_id; });
  return out;
}

}  // namespace sundrel::storage
