/*
 * Turns accessory reports into cached expansion records, disk updates and bus events, and builds
 * the unit list from those records. Each unit of a report passes through UpdateExpansions: its
 * slots go to the disk caches, a fresh record is converted from the message, and the cache merges
 * it and answers what changed. Connection and status events follow from that answer. The cache's
 * mutex guards the map, each record's own mutex its fields.
 */
#include "internal/storage/zfs_expansions.h"

#include <chrono>
#include <mutex>

#include "internal/storage/disk_health.h"
#include "internal/storage/events.h"
#include "internal/storage/zfs_validation.h"
#include "proto/norvi/firmware/accessory/v1/peripheral.pb.h"

namespace sundrel::storage {
namespace {

namespace acc = norvi::firmware::accessory::v1;

ExpansionOperationalState OperationalStateOf(const acc::StorageExpansion& msg) {
  if (!msg.has_status()) return std::string(kExpansionOperationalStateUnspecified);
  switch (msg.status().state()) {
    case acc::STORAGE_EXPANSION_OPERATIONAL_STATE_BOOTING: return std::string(kExpansionOperationalStateBooting);
    case acc::STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING: return std::string(kExpansionOperationalStateRunning);
    case acc::STORAGE_EXPANSION_OPERATIONAL_STATE_UPGRADING: return std::string(kExpansionOperationalStateUpgrading);
    case acc::STORAGE_EXPANSION_OPERATIONAL_STATE_SHUTDOWN: return std::string(kExpansionOperationalStateShutdown);
    case acc::STORAGE_EXPANSION_OPERATIONAL_STATE_ERROR: return std::string(kExpansionOperationalStateError);
    default: return std::string(kExpansionOperationalStateUnspecified);
  }
}

}  // namespace

ExpansionStatus ZfsExpansionInfo::Status() const {
  if (!is_present) return std::string(kExpansionStatusOffline);
  // Presence is tested first, so an absent unit is "offline" whatever its state. Only upgrading is
  // told apart here: a present unit in "error" or "shutdown" still reads "online".
  if (operational_state == kExpansionOperationalStateUpgrading) return std::string(kExpansionStatusUpdating);
  return std::string(kExpansionStatusOnline);
}

ExpansionInfo ZfsExpansionInfo::ToExpansionInfo() const {
  // Status() runs with mu already held, which is why it must not lock: one thread may not lock a
  // std::shared_mutex twice.
  std::shared_lock lock(mu);
  return ExpansionInfo{index, is_present, Status(), device_layout};
}

std::shared_ptr<ZfsExpansionInfo> ConvertZFSExpansionInfo(const acc::StorageExpansion* msg) {
  auto out = std::make_shared<ZfsExpansionInfo>();
  if (msg) {
    out->index = msg->index();
    out->is_present = msg->is_present();
  }
  if (out->is_present) {
    out->device_layout = GenerateDefaultExpansionDeviceLayout(out->index);
    // *msg is non-null here, since is_present can only have become true from a message.
    out->operational_state = OperationalStateOf(*msg);
  } else {
    out->device_layout.version = "unknown";
  }
  return out;
}

// info must be non-null and not yet shared with other threads, because its fields are read without
// its mutex.
ZfsExpansionCache::Merge ZfsExpansionCache::UpdateExpansionInfo(const std::shared_ptr<ZfsExpansionInfo>& info) {
  std::unique_lock lock(mu_);
  Merge m;
  auto it = expansions_.find(info->index);
  if (it == expansions_.end()) {
    // An absent unit seen for the first time gives connected false and "offline" on both sides, so
    // UpdateExpansions publishes nothing for it.
    m.connected = info->is_present;
    m.old_status = std::string(kExpansionStatusOffline);
    m.new_status = info->Status();
    expansions_[info->index] = info;
    return m;
  }
  // Later reports are copied into the existing record instead of replacing the pointer, so holders
  // of a pointer from Expansions() see the new values.
  auto& cached = *it->second;
  std::unique_lock ul(cached.mu);
  // Taken before the fields below are overwritten; afterwards the old status would be lost.
  m.old_status = cached.Status();
  m.new_status = info->Status();
  if (cached.is_present != info->is_present) {
    m.connected = info->is_present;
    m.disconnected = !info->is_present;
  }
  cached.is_present = info->is_present;
  cached.device_layout = info->device_layout;
  cached.operational_state = info->operational_state;
  return m;
}

std::vector<std::string> ZfsExpansionCache::GetSlotIDs(std::uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = expansions_.find(index);
  if (it == expansions_.end()) return {};
  std::shared_lock ul(it->second->mu);
  return it->second->device_layout.slot_ids;
}

std::vector<std::shared_ptr<ZfsExpansionInfo>> ZfsExpansionCache::Expansions() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ZfsExpansionInfo>> out;
  // Only pointers are copied: a caller must lock each record before reading it, and a record
  // outlives Reset() while someone holds it.
  for (const auto& [_, e] : expansions_) out.push_back(e);
  return out;
}

void ZfsExpansionCache::Reset() {
  std::unique_lock lock(mu_);
  expansions_.clear();
}

void UpdateExpansionDisks(const ZfsDiskRefresh& r, std::uint32_t index, const std::vector<SlotDisk>& slots) {
  std::vector<SlotDisk> wrapped;
  for (const auto& s : slots) wrapped.push_back(SlotDisk{std::string(kEnclosureTypeExpansion), index, s.slot});
  r.disk_slots.MergeSlots(wrapped);
  UpdateZfsDisks(r, wrapped);
}

void UpdateExpansions(const ZfsDiskRefresh& r, ZfsExpansionCache& expansions, const acc::Peripheral& report) {
  for (const auto& unit : report.expansions()) {
    if (unit.is_present() && unit.has_info() && unit.info().slots_size() > 0) {
      std::vector<SlotDisk> slots;
      for (const auto& s : unit.info().slots()) {
        slots.push_back(
            SlotDisk{std::string(kEnclosureTypeExpansion), unit.index(), std::make_shared<const FirmwareSlotDisk>(s)});
      }
      UpdateExpansionDisks(r, unit.index(), slots);
    }
    // Read before the merge: an absent unit's new record has the empty layout, so the slots to
    // clean up would be lost.
    const auto previous_slots = expansions.GetSlotIDs(unit.index());
    const auto m = expansions.UpdateExpansionInfo(ConvertZFSExpansionInfo(&unit));
    const Time now = std::chrono::system_clock::now();
    if (m.connected) {
      r.logger.Debugf("expansion {} connected", unit.index());
      ExpansionConnectedEvent e;
      e.expansion_index = unit.index();
      e.timestamp = now;
      r.bus.Publish(kEventExpansionConnected, std::move(e));
    } else if (m.disconnected) {
      r.logger.Debugf("expansion {} disconnected", unit.index());
      r.disks.CleanDisksBySlotIDs(previous_slots);
      // Else the pool refresh replays the unplugged unit's last slots.
      r.disk_slots.RemoveSlots(previous_slots);
      ExpansionDisconnectedEvent e;
      e.expansion_index = unit.index();
      e.timestamp = now;
      r.bus.Publish(kEventExpansionDisconnected, std::move(e));
    }
    // Independent of the branches above. A new unit that is booting gives a connected event and
    // "offline" -> "online"; booting to running gives none, as both read "online"; running to
    // upgrading gives only the status event.
    if (m.old_status != m.new_status) {
      r.logger.Debugf("expansion {} status: {} -> {}", unit.index(), m.old_status, m.new_status);
      r.bus.Publish(kEventExpansionStatusChanged,
                    ExpansionStatusChangedEvent{unit.index(), m.old_status, m.new_status, now});
    }
  }
}

std::vector<Expansion> BuildExpansions(const ZfsExpansionCache& expansions, const ZfsDiskCache& disks) {
  std::vector<Expansion> out;
  for (const auto& e : expansions.Expansions()) {
    std::vector<std::string> slot_ids;
    Expansion x;
    {
      // The fields are copied out so that the unit's lock is released before the disk lookup.
      std::shared_lock lock(e->mu);
      if (!e->is_present) continue;
      x.index = e->index;
      x.status = e->Status();
      slot_ids = e->device_layout.slot_ids;
    }
    x.disks = GetDisksBySlotIDs(disks, slot_ids);
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace sundrel::storage
