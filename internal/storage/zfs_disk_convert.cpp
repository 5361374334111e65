// The converters from the firmware's slot records to the ZFS backend's disk
// and cache-slot records.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/storage/zfs_disk_cache.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"

namespace sundrel::storage {
namespace {

namespace fw = norvi::firmware::storage::v2;

// Returns a copy of the mapped value, or a default-built one when the key is absent. A missing
// entry thus reads as an empty string, false or an empty list, and the caller can't tell it from a
// stored value of that kind.
template <typename M>
typename M::mapped_type Lookup(const M& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? typename M::mapped_type{} : it->second;
}

// Whether an at-risk report is only a SMART query that did not answer, or a
// failed SMART check while SMART requests themselves fail: neither says the
// disk is at risk.
bool RiskIsOnlyQueryTrouble(const fw::DiskInfo& info) {
  const auto& reasons = info.abnormal_info().risk_reasons();
  // Exactly one reason may be excused: with none, or with a second one beside the SMART trouble,
  // the at-risk report stands.
  if (reasons.size() != 1) return false;
  if (reasons[0] == fw::DISK_RISK_REASON_SMART_QUERY_FAILED) return true;
  return reasons[0] == fw::DISK_RISK_REASON_SMART_CHECK_FAILED &&
         info.smart_attr().failed_smart_request_count() != 0;
}

// Shared by both converters. It dereferences sd.slot unchecked, so callers drop null slots first,
// and it takes no lock because it fills records that were just created and not yet handed out.
void FillSlotFacts(ZfsSlotFields& d, const SlotDisk& sd, Time now) {
  const fw::SlotDisk& slot = *sd.slot;
  const fw::Disk& disk = slot.disk();
  const fw::DiskInfo& info = disk.info();
  const fw::DiskSmartInfo& smart = info.smart_info();
  const fw::DiskSmartAttr& attr = info.smart_attr();

  d.slot_disk = sd;
  d.slot_index = slot.index();
  d.slot_id = sd.GetSlotID();
  d.enclosure_type = sd.enclosure_type;
  d.enclosure_index = sd.enclosure_index;
  d.state_from_smart = GetZFSDiskState(slot);
  d.device = disk.device();
  // Other firmware types leave the field as it was created; the majority count in
  // CalculateIncompatibleReasons passes over an empty type.
  if (smart.type() == fw::DISK_TYPE_HDD) d.type = std::string(kDiskTypeHDD);
  if (smart.type() == fw::DISK_TYPE_SSD) d.type = std::string(kDiskTypeSSD);
  d.rpm = smart.has_hdd() ? smart.hdd().rpm() : 0;
  d.model = smart.model();
  d.serial = smart.serial();
  d.firmware = smart.firmware();
  d.size = smart.size_bytes();
  if (smart.has_sata()) {
    d.sata = smart.sata().version();
    d.ata = smart.sata().ata_version();
  }
  if (smart.has_nvme()) d.nvme_version = smart.nvme().version();
  switch (smart.sector_format()) {
    case fw::DISK_SECTOR_FORMAT_512E: d.sector_format = std::string(kDiskSectorFormat512E); break;
    case fw::DISK_SECTOR_FORMAT_512N: d.sector_format = std::string(kDiskSectorFormat512N); break;
    case fw::DISK_SECTOR_FORMAT_4KN: d.sector_format = std::string(kDiskSectorFormat4KN); break;
    default: break;
  }
  d.dev_id.Store(disk.identifier().by_id());
  d.temperature = attr.temperature_celsius();
  d.power_on_hours = attr.power_on_hours();
  d.uncorrectable_sector_count = attr.uncorrectable_sector_count();
  d.read_error_rate = attr.read_error_rate();
  d.bad_sector_count = attr.has_hdd() ? attr.hdd().bad_sector_count() : 0;
  d.smart_read_error_count = attr.failed_smart_request_count();
  for (int r : info.abnormal_info().risk_reasons()) {
    d.risk_reasons.push_back(fw::DiskRiskReason_Name(static_cast<fw::DiskRiskReason>(r)));
  }
  d.assignment_state = info.assignment_state();
  // Without an I/O block the whole io_stat stays untouched, timestamp included. With one, the
  // disks of a conversion share the same timestamp, since the caller reads the clock once.
  if (disk.stats().has_io()) {
    const fw::IOStat& io = disk.stats().io();
    d.io_stat.read_kbps = io.read_speed_kilobytes_per_second();
    d.io_stat.write_kbps = io.write_speed_kilobytes_per_second();
    d.io_stat.cumulative_read_kb = io.accumulative_read_kilobytes();
    d.io_stat.cumulative_write_kb = io.accumulative_write_kilobytes();
    d.io_stat.timestamp = now;
  }
}

// Slot indexes repeat across enclosures, so the sort is stable: slot 1 of the main unit and slot 1
// of an expansion keep their input order.
template <typename R>
void SortBySlotIndex(std::vector<std::shared_ptr<R>>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a->slot_index < b->slot_index; });
}

}  // namespace

// The order of the tests is the order of precedence: empty and probing slots end first, then
// broken beats at risk, at risk beats foreign, and foreign beats optimal.
DiskStateFromSmart GetZFSDiskState(const FirmwareSlotDisk& slot) {
  if (slot.state() == fw::SLOT_STATE_EMPTY_SLOT) return std::string(kDiskStateFromSmartEmpty);
  if (slot.state() == fw::SLOT_STATE_PROBING) return std::string(kDiskStateFromSmartScanning);
  const auto status = slot.disk().status();
  if (slot.state() == fw::SLOT_STATE_BROKEN || status == fw::DEVICE_HEALTH_STATUS_BROKEN) {
    return std::string(kDiskStateFromSmartFailed);
  }
  const fw::DiskInfo& info = slot.disk().info();
  // An excused disk goes on as if it were healthy. At risk with the single reason
  // SMART_QUERY_FAILED it ends as optimal, or as foreign when its RAID state says so.
  const bool excused = status == fw::DEVICE_HEALTH_STATUS_AT_RISK && RiskIsOnlyQueryTrouble(info);
  if (status == fw::DEVICE_HEALTH_STATUS_AT_RISK && !excused) return std::string(kDiskStateFromSmartAtRisk);
  if (info.raid_state() == fw::DISK_RAID_STATE_FOREIGN) return std::string(kDiskStateFromSmartForeign);
  if (status == fw::DEVICE_HEALTH_STATUS_HEALTHY || excused) return std::string(kDiskStateFromSmartOptimal);
  // A status that matched nothing above, on a disk that isn't foreign, gives an empty state.
  return {};
}

// Builds new records and leaves the cache alone. What the pools know is joined in through the maps
// in `m`, which BuildZfsPoolMaps keys by member name.
std::vector<std::shared_ptr<ZfsDisk>> ConvertSlotDisksToZFSDisks(const std::vector<SlotDisk>& slots,
                                                                 const ZfsDiskMembership& m) {
  const Time now = std::chrono::system_clock::now();
  std::vector<std::shared_ptr<ZfsDisk>> out;
  for (const auto& sd : slots) {
    // Slots without a record or with index 0 are dropped, so the result can be shorter than the
    // input.
    if (!sd.slot || sd.slot->index() == 0) continue;
    auto d = NewZfsDisk();
    FillSlotFacts(*d, sd, now);
    d->location = sd.GetLocation();
    d->is_local_hot_spare = false;
    // Covers pool members whose name doesn't occur in their path. If a member named "77" has the
    // path "/dev/disk/by-id/ata-1-part5", the map holds "ata-1-part5" -> "77", and the disk with
    // by-id "ata-1" finds "77" here. The bare device name is the second try.
    std::string special = Lookup(m.special_key, fmt::format("{}-part5", d->dev_id.Load()));
    if (special.empty()) special = Lookup(m.special_key, d->device);
    d->special_preferred_device_key.Store(std::move(special));
    // Taken after the by-id, the device and the special key are set, and then used for all the
    // lookups below. A disk that no pool names gets blank membership and no reasons.
    const std::string key = d->PreferredDeviceKey();
    d->pool_id = Lookup(m.pool_id, key);
    d->raid_group_id = Lookup(m.raid_group_id, key);
    d->metadata_group_id = Lookup(m.metadata_group_id, key);
    d->is_global_hot_spare = Lookup(m.spare, key);
    d->state_from_pool = Lookup(m.pool_disk_state, key);
    d->fault_aux = Lookup(m.fault_aux, key);
    d->incompatible_reasons = Lookup(m.incompatible_reasons, key);
    out.push_back(std::move(d));
  }
  SortBySlotIndex(out);
  return out;
}

std::vector<std::shared_ptr<ZfsCacheSlot>> ConvertSlotDisksToZFSCacheSlots(
    const std::vector<SlotDisk>& slots, const std::map<std::string, std::vector<std::string>>& pool_ids_by_slot) {
  const Time now = std::chrono::system_clock::now();
  std::vector<std::shared_ptr<ZfsCacheSlot>> out;
  for (const auto& sd : slots) {
    if (!sd.slot || sd.slot->index() == 0) continue;
    auto s = NewZfsCacheSlot();
    FillSlotFacts(*s, sd, now);
    // Cache slots are matched by slot ID, not by device key, and one slot may serve several pools.
    s->pool_ids = Lookup(pool_ids_by_slot, s->slot_id);
    out.push_back(std::move(s));
  }
  SortBySlotIndex(out);
  return out;
}

}  // namespace sundrel::storage
