/*
 * Keeps the last known records of ZFS disks and cache slots in memory, keyed by slot ID, and turns
 * differences between a fresh scan and those records into events. A record carries an operation
 * status, a word from the pool and a word from SMART; State() folds them into one word on demand
 * and takes no lock itself. UpdateDisks and UpdateCacheSlots merge a scan under the cache's lock
 * and then the record's lock, collect events as they go, and publish them after both locks are
 * released. Code that needs both locks takes them in that order, cache before record.
 */
#include "internal/storage/zfs_disk_cache.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include <fmt/format.h>

#include "internal/storage/disk_health.h"
#include "internal/storage/errors.h"
#include "internal/storage/smart_test_manager.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"

namespace sundrel::storage {
namespace {

namespace fw = norvi::firmware::storage::v2;

bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Steps of the state derivation shared by disks and cache slots: the SMART
// word, read "foreign" while foreign ZFS data sits on an optimal disk.
DiskState StateFromSmartWord(const ZfsSlotFields& d) {
  // An unlisted SMART word ends in an empty state rather than an error. The foreign reading
  // applies to an optimal disk only: with has_zfs_data set, "at risk" stays at risk while
  // "optimal" becomes foreign.
  const std::string_view s = d.state_from_smart;
  if (OneOf(s, {kDiskStateFromSmartEmpty, kDiskStateFromSmartAtRisk, kDiskStateFromSmartFailed,
                kDiskStateFromSmartForeign, kDiskStateFromSmartScanning})) {
    return d.state_from_smart;
  }
  if (s == kDiskStateFromSmartOptimal) {
    return std::string(d.has_zfs_data ? kDiskStateForeign : kDiskStateOptimal);
  }
  return {};
}

// Null when the record has no slot, the slot no disk, or the disk no info; the life span and
// health score helpers are then handed that null. Otherwise the pointer leads into the slot's own
// message, so use it only while that slot is alive.
const fw::DiskInfo* InfoOf(const SlotDisk& sd) {
  if (!sd.slot || !sd.slot->has_disk() || !sd.slot->disk().has_info()) return nullptr;
  return &sd.slot->disk().info();
}

// Puts the default in place of an empty probe once, at construction, so the merges can call probe_
// without testing it. A SmartHistoryLookup gets no such default and is tested before each call.
SmartSupportProbe ProbeOrDefault(SmartSupportProbe probe) {
  if (probe) return probe;
  return [](const std::string& device) { return CheckSmartTestSupported(device); };
}

// The io-statistics and temperature rule of a merge: takes over a sample
// that carries a time stamp; whether a stat event is due.
bool MergeIOStat(ZfsSlotFields& cached, const ZfsSlotFields& fresh) {
  // A fresh record without a time stamp keeps the cached sample, so a scan that brought no
  // statistics does not wipe the last ones. A temperature change alone is enough for an event: the
  // same stamp with 40 before and 41 now returns true, the same stamp with 40 and 40 returns
  // false.
  if (fresh.io_stat.timestamp != Time{}) {
    const bool is_new = fresh.io_stat.timestamp != cached.io_stat.timestamp;
    cached.io_stat = fresh.io_stat;
    return is_new || fresh.temperature != cached.temperature;
  }
  return fresh.temperature != cached.temperature;
}

// The serial and device rule: another drive in the slot gets its own SMART
// history and probe; a new device name only a new probe.
void MergeSmartFacts(ZfsSlotFields& cached, const std::string& old_serial, const std::string& old_device,
                     const SmartSupportProbe& probe, const SmartHistoryLookup& lookup, bool is_cache_slot) {
  // The cached record already holds the fresh values here, which is why the old serial and device
  // come in as arguments. With the serial unchanged, the stored SMART test result is left as it
  // is.
  if (cached.serial == old_serial) {
    if (cached.device != old_device) cached.smart_test_supported = probe(cached.device);
    return;
  }
  if (lookup && !cached.serial.empty()) {
    cached.latest_smart_test = lookup(cached.slot_id, is_cache_slot, cached.serial);
  } else {
    // Without a lookup or a serial there is nothing to find the new drive's history by, and
    // keeping the old result would credit it with the previous drive's test.
    cached.latest_smart_test.reset();
  }
  cached.smart_test_supported = probe(cached.device);
}

// The fields both merges take over from a fresh record.
void CopySlotFacts(ZfsSlotFields& c, const ZfsSlotFields& f) {
  c.slot_disk = f.slot_disk;
  c.dev_id = f.dev_id;
  c.device = f.device;
  // Assigns only the DiskFacts base part of the record; the fields around it are copied one by
  // one, so a field added outside DiskFacts needs its own line here or in the merges.
  static_cast<DiskFacts&>(c) = f;
  c.assignment_state = f.assignment_state;
  c.state_from_smart = f.state_from_smart;
  c.state_from_pool = f.state_from_pool;
}

// The fields and SMART facts both merges take over; whether a stat event
// is due.
bool MergeSlotFacts(ZfsSlotFields& cached, const ZfsSlotFields& fresh, const SmartSupportProbe& probe,
                    const SmartHistoryLookup& lookup, bool is_cache_slot) {
  // Has to come before the copy, because it compares the fresh temperature and time stamp with the
  // cached ones.
  const bool stat_due = MergeIOStat(cached, fresh);
  // Saved before CopySlotFacts overwrites them; MergeSmartFacts needs them to tell a swapped drive
  // from a renamed device.
  const std::string old_serial = cached.serial;
  const std::string old_device = cached.device;
  CopySlotFacts(cached, fresh);
  MergeSmartFacts(cached, old_serial, old_device, probe, lookup, is_cache_slot);
  return stat_due;
}

// Runs `change` under the record's write lock and publishes the state
// event (`state_event`) and, when asked, the analytics event once the lock
// is released, when the state changed. Disk events carry the pool ID.
template <typename R, typename F>
void ChangeAndPublish(R& r, F&& change, EventBus& bus, std::string_view state_event, bool with_analytics) {
  DiskStateChangedEvent event;
  AnalyticsDiskStateChangedEvent analytics;
  {
    std::unique_lock lock(r.mu);
    event.old_state = r.State();
    // If the change throws, as in BeginOperation, the lock is released on the way out and nothing
    // is published.
    change();
    event.new_state = r.State();
    event.slot_id = r.slot_id;
    event.enclosure_type = r.enclosure_type;
    event.enclosure_index = r.enclosure_index;
    if constexpr (std::is_base_of_v<ZfsDiskFields, R>) event.pool_id = r.pool_id;
    event.type = r.type;
    event.risk_reasons = r.risk_reasons;
    event.sector_format = r.sector_format;
    event.size = r.size;
    event.rpm = r.rpm;
    analytics = {r.model, r.firmware, event.old_state, event.new_state};
  }
  // The derived states are compared, not the field that was set. On a disk that is being erased, a
  // change of has_zfs_data leaves State() at erasing, so no event goes out.
  if (event.old_state == event.new_state) return;
  // The record's lock is free by now, so a handler that runs inside Publish can lock the same
  // record without deadlocking.
  bus.Publish(state_event, std::move(event));
  if (with_analytics) bus.Publish(kEventAnalyticsDiskStateChanged, std::move(analytics));
}

// Reads the record without locking it, so the caller holds its lock. The pool IDs are a parameter
// because a disk has at most one pool and a cache slot a list of them.
DiskStatUpdatedEvent StatEvent(const ZfsSlotFields& d, std::vector<std::string> pool_ids, bool is_cache_slot) {
  DiskStatUpdatedEvent e;
  e.pool_ids = std::move(pool_ids);
  e.slot_id = d.slot_id;
  e.type = d.type;
  e.serial = d.serial;
  e.is_cache_slots = is_cache_slot;
  e.temperature = d.temperature;
  e.io_stat = d.io_stat;
  e.bad_sector_count = d.bad_sector_count;
  e.life_span = d.LifeSpan();
  return e;
}

// The part of the outward view shared by disks and cache slots. The state is passed in because the
// two record types derive it by different rules; the health score is computed from that same
// state, so the two agree within one view. The caller holds the record's lock.
void FillDiskView(Disk& out, const ZfsSlotFields& d, const DiskState& state) {
  static_cast<DiskFacts&>(out) = d;
  out.slot_id = d.slot_id;
  out.state = state;
  out.life_span = d.LifeSpan();
  out.smart_test = d.latest_smart_test;
  out.health_score = DiskHealthScore(state, d.type, InfoOf(d.slot_disk));
  out.device = d.device;
}

}  // namespace

// ---------------------------------------------------------------------------
// Slot caches

void SlotCache::MergeSlots(const std::vector<SlotDisk>& slots) {
  // Slots not named in the call stay as they are, so a partial scan can be merged; a slot leaves
  // through RemoveSlots. If an ID occurs twice, the later entry wins.
  std::unique_lock lock(mu_);
  for (const auto& s : slots) {
    // A record without a firmware slot has no slot of its own.
    if (!s.slot) continue;
    std::string id = s.GetSlotID();
    if (id.empty()) continue;
    slots_[std::move(id)] = s;
  }
}

void SlotCache::RemoveSlots(const std::vector<std::string>& slot_ids) {
  std::unique_lock lock(mu_);
  for (const auto& id : slot_ids) slots_.erase(id);
}

std::vector<SlotDisk> SlotCache::GetAllSlots() const {
  std::shared_lock lock(mu_);
  std::vector<SlotDisk> out;
  out.reserve(slots_.size());
  for (const auto& [id, s] : slots_) out.push_back(s);
  return out;
}

// Returns a copy made under the text's own mutex. That lets PreferredDeviceKey run with or without
// the record's lock, since the two mutexes are separate.
std::string AtomicText::Load() const {
  std::lock_guard lock(mu_);
  return value_;
}

void AtomicText::Store(std::string value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

std::optional<std::uint32_t> ZfsSlotFields::LifeSpan() const { return GetDiskInfoLifeSpan(InfoOf(slot_disk)); }

// ---------------------------------------------------------------------------
// Disk record

std::string ZfsDisk::PreferredDeviceKey() const {
  // The special key wins over the one built from dev_id. An empty result means the disk has no
  // key, and FileDeviceKey then files nothing for it.
  std::string special = special_preferred_device_key.Load();
  if (!special.empty()) return special;
  std::string id = dev_id.Load();
  if (!id.empty()) return fmt::format("{}-part5", id);
  return {};
}

DiskState ZfsDisk::State() const {
  // The order of the checks is the priority: a running operation hides the pool's word, and the
  // pool's word hides the SMART word. A disk being erased while its pool word is offline therefore
  // reads erasing. Operation statuses outside this list do not show up in the state.
  if (OneOf(operation_status, {kDiskOperationStatusExpanding, kDiskOperationStatusRepairing,
                               kDiskOperationStatusReplacing, kDiskOperationStatusInitializing,
                               kDiskOperationStatusErasing})) {
    return operation_status;
  }
  const std::string_view p = state_from_pool;
  if (OneOf(p, {kPoolDiskStateRemoved, kPoolDiskStateUnavail, kPoolDiskStateDegraded, kPoolDiskStateCannotOpen})) {
    return std::string(kDiskStateUnusable);
  }
  // A faulted disk counts as unusable here only while SMART finds it optimal. With a failed SMART
  // word it falls through to the end and reads failed, which keeps the more specific cause
  // visible.
  if (p == kPoolDiskStateFaulted && state_from_smart == kDiskStateFromSmartOptimal) {
    return std::string(kDiskStateUnusable);
  }
  if (p == kPoolDiskStateSyncing) return std::string(kDiskStateSyncing);
  if (p == kPoolDiskStateOffline) return std::string(kDiskStateOffline);
  if (p == kPoolDiskStateExpanding) return std::string(kDiskStateExpanding);
  if (p == kPoolDiskStateRepairing) return std::string(kDiskStateRepairing);
  return StateFromSmartWord(*this);
}

DiskLocation ZfsDisk::Location() const {
  DiskLocation l;
  l.preferred_device_key = PreferredDeviceKey();
  l.disk_type = type;
  l.enclosure_type = enclosure_type;
  l.enclosure_index = enclosure_index;
  l.location = location;
  l.slot_id = slot_id;
  l.slot_index = slot_index;
  return l;
}

Disk ZfsDisk::ToDisk() const {
  // Held for the whole conversion so that the state, the facts and the pool membership in the view
  // belong to the same moment. State() relies on this lock.
  std::shared_lock lock(mu);
  Disk out;
  const DiskState state = State();
  FillDiskView(out, *this, state);
  out.location = location;
  out.is_global_hot_spare = is_global_hot_spare;
  out.read_kbps = io_stat.read_kbps;
  out.write_kbps = io_stat.write_kbps;
  out.smart_test_supported = SmartTestSupported();
  // A disk the pool lost to an outside cause is shown outside any pool.
  const bool outside = fault_aux == "EXTERNAL" && (state == kDiskStateAtRisk || state == kDiskStateFailed);
  if (!outside) {
    out.pool_id = pool_id;
    out.raid_group_id = raid_group_id;
    out.metadata_group_id = metadata_group_id;
  }
  return out;
}

bool ZfsDisk::IsGlobalHotSpare() const {
  std::shared_lock lock(mu);
  return is_global_hot_spare;
}

// Sets the status whatever was there before and returns the old one, which a caller can hand to
// RollbackOperationStatus if the operation fails.
DiskOperationStatus ZfsDisk::UpdateOperationStatus(const DiskOperationStatus& status, EventBus& bus) {
  DiskOperationStatus previous;
  ChangeAndPublish(
      *this,
      [&] {
        previous = operation_status;
        operation_status = status;
      },
      bus, kEventDiskStateChanged, true);
  return previous;
}

DiskOperationStatus ZfsDisk::BeginOperation(const DiskOperationStatus& status, EventBus& bus) {
  DiskOperationStatus previous;
  ChangeAndPublish(
      *this,
      [&] {
        // The test and the assignment happen under one write lock, so when two callers start an
        // operation at the same time, one gets the disk and the other gets the error. Any status
        // that is not empty blocks, even one that State() does not show.
        if (!operation_status.empty()) {
          throw WrapDetail(ErrTaskIsProcessing(), fmt::format("disk {} is {}", slot_id, operation_status));
        }
        previous = operation_status;
        operation_status = status;
      },
      bus, kEventDiskStateChanged, true);
  return previous;
}

// Publishes the disk's state event but, unlike UpdateOperationStatus, no analytics event.
void ZfsDisk::RollbackOperationStatus(const DiskOperationStatus& status, EventBus& bus) {
  ChangeAndPublish(*this, [&] { operation_status = status; }, bus, kEventDiskStateChanged, false);
}

// Shows in the state only when the SMART word decides it: an otherwise optimal disk turns foreign
// when the flag is set and optimal again when it is cleared.
void ZfsDisk::UpdateHasZFSData(bool has, EventBus& bus) {
  ChangeAndPublish(*this, [&] { has_zfs_data = has; }, bus, kEventDiskStateChanged, true);
}

std::shared_ptr<ZfsDisk> NewZfsDisk(ZfsDiskFields fields) { return std::make_shared<ZfsDisk>(std::move(fields)); }

// ---------------------------------------------------------------------------
// Disk cache

ZfsDiskCache::ZfsDiskCache(SmartSupportProbe probe) : probe_(ProbeOrDefault(std::move(probe))) {}

void ZfsDiskCache::UpdateDisks(const std::vector<std::shared_ptr<ZfsDisk>>& fresh, EventBus& bus,
                               const std::map<std::string, int>& pool_numbers,
                               const std::map<std::string, std::uint64_t>& recommended_sizes,
                               const SmartHistoryLookup& lookup) {
  // An unknown pool gets the number 0 and, below, an unknown group the size 0, which never limits
  // a spare.
  auto number_of = [&](const std::string& pool_id) {
    auto it = pool_numbers.find(pool_id);
    return it == pool_numbers.end() ? 0 : it->second;
  };
  auto size_of = [&](const std::string& group_id) -> std::uint64_t {
    auto it = recommended_sizes.find(group_id);
    return it == recommended_sizes.end() ? 0 : it->second;
  };

  // Keyed by pool ID across all locations, so a pool whose disks finish expanding in the same scan
  // gets one event naming those disks.
  std::map<std::string, PoolActionCompletedEvent> actions;
  std::vector<DiskStateChangedEvent> state_events;
  std::vector<AnalyticsDiskStateChangedEvent> analytics_events;
  std::vector<DiskStatUpdatedEvent> stat_events;
  {
    std::unique_lock lock(mu_);
    // Remembers the order in which locations first appear in the scan; by_location is a sorted map
    // and would lose it.
    std::vector<std::string> locations;
    std::map<std::string, std::vector<std::shared_ptr<ZfsDisk>>> by_location;
    for (const auto& f : fresh) {
      auto [it, added] = by_location.try_emplace(f->location);
      if (added) locations.push_back(f->location);
      it->second.push_back(f);
    }

    for (const auto& loc : locations) {
      // Events wait here until all disks of the location are merged, because the recommended size
      // and the sector formats are known only then.
      struct PendingState {
        DiskStateChangedEvent event;
        bool is_new_spare = false;
      };
      std::vector<PendingState> pending;
      std::map<DiskSectorFormat, std::vector<DiskName>> pool_disks_by_format;

      for (const auto& f : by_location[loc]) {
        auto it = disks_.find(f->slot_id);
        // The fresh record itself becomes the cached one, shared with the caller. A disk seen for
        // the first time raises no event here; later scans are compared with it. A second entry
        // for the same slot in this scan is merged into it.
        if (it == disks_.end()) {
          f->smart_test_supported = probe_(f->device);
          if (lookup && !f->serial.empty()) f->latest_smart_test = lookup(f->slot_id, false, f->serial);
          disks_[f->slot_id] = f;
          // Known by its key from the first merge on, so that a disk failed
          // already is found among the pool's members.
          FileDeviceKey(*f, "");
          continue;
        }
        const auto& c = it->second;
        DiskState old_state, new_state;
        std::string old_raid_group;
        bool new_spare = false, removed_spare = false;
        DiskType old_type;
        {
          // The old values below must be read before MergeSlotFacts and the assignments after it
          // replace them.
          std::unique_lock dl(c->mu);
          old_state = c->State();
          const bool old_spare = c->is_global_hot_spare;
          old_raid_group = c->raid_group_id;
          const std::string old_key = c->PreferredDeviceKey();
          const PoolDiskState old_pool_state = c->state_from_pool;
          old_type = c->type;
          new_spare = f->is_global_hot_spare && !old_spare;
          removed_spare = !f->is_global_hot_spare && old_spare;

          // A spare that is new in this scan is left out, so that its own sector format does not
          // count as one the pool disks use.
          if (!new_spare && !f->pool_id.empty()) pool_disks_by_format[f->sector_format].push_back(f->Name());
          // Expansion is taken as finished when the pool's word was expanding at the last merge
          // and is something else now.
          if (f->state_from_pool != kPoolDiskStateExpanding && old_pool_state == kPoolDiskStateExpanding) {
            auto [a, first] = actions.try_emplace(f->pool_id);
            if (first) {
              a->second.pool_number = number_of(f->pool_id);
              a->second.pool_id = f->pool_id;
              a->second.pool_action = kZfsPoolActionExpanding;
            }
            a->second.disks.push_back(f->Name());
          }
          const bool stat_due = MergeSlotFacts(*c, *f, probe_, lookup, false);
          c->slot_id = f->slot_id;
          c->pool_id = f->pool_id;
          c->raid_group_id = f->raid_group_id;
          c->metadata_group_id = f->metadata_group_id;
          c->is_global_hot_spare = f->is_global_hot_spare;
          c->fault_aux = f->fault_aux;
          c->special_preferred_device_key = f->special_preferred_device_key;
          // ZFS data on a member of a pool is not foreign. The flag has to go before State() is
          // called, or a healthy disk that has just joined a pool would read foreign instead of
          // optimal.
          if (!f->pool_id.empty()) c->has_zfs_data = false;

          new_state = c->State();
          FileDeviceKey(*c, old_key);
          if (stat_due) {
            // A disk outside any pool sends an empty list, not a list holding one empty ID.
            stat_events.push_back(
                StatEvent(*c, c->pool_id.empty() ? std::vector<std::string>{} : std::vector{c->pool_id}, false));
          }
        }
        // Also fires when only the spare role or the RAID group changed, so the event's old and
        // new state can be equal. The analytics event further down needs a real change of state.
        if (old_state != new_state || new_spare || removed_spare || old_raid_group != f->raid_group_id) {
          DiskStateChangedEvent e;
          e.old_state = old_state;
          e.new_state = new_state;
          e.is_new_global_hot_spare = new_spare;
          e.is_removed_global_hot_spare = removed_spare;
          // Falls back to the type known before the merge, since a fresh record may come without
          // one. The recommended size is looked up by this type.
          e.type = f->type.empty() ? old_type : f->type;
          e.pool_number = number_of(f->pool_id);
          e.slot_id = f->slot_id;
          e.enclosure_type = f->enclosure_type;
          e.enclosure_index = f->enclosure_index;
          e.is_global_hot_spare = f->is_global_hot_spare;
          e.risk_reasons = f->risk_reasons;
          e.pool_id = f->pool_id;
          e.size = f->size;
          e.rpm = f->rpm;
          e.sector_format = f->sector_format;
          pending.push_back({std::move(e), new_spare});
          if (old_state != new_state) analytics_events.push_back({f->model, f->firmware, old_state, new_state});
        }
      }

      // The size a spare at this location must reach, per disk type: the
      // largest recommended size of the groups its disks belong to.
      std::map<DiskType, std::uint64_t> recommended;
      // Covers all cached disks at the location, not just those in this scan. The merge's write
      // locks ended with their blocks, so the same records can be locked again here. Groups
      // recommending 4 TB and 8 TB for one disk type give 8 TB.
      for (const auto& [id, d] : disks_) {
        std::shared_lock dl(d->mu);
        if (d->location != loc) continue;
        auto& r = recommended[d->type];
        r = std::max(r, size_of(d->raid_group_id));
      }
      for (auto& p : pending) {
        auto& e = p.event;
        e.recommended_disk_size = recommended[e.type];
        if (p.is_new_spare) {
          // Size is checked first: a 4 TB spare against a recommended 8 TB is reported as smaller,
          // whatever the sector formats. An 8 TB spare passes, and then two or more formats among
          // the pool disks decide.
          if (e.size < e.recommended_disk_size) {
            e.limited_global_hot_spare_type = std::string(kLimitedGlobalHotSpareSmaller);
          } else if (pool_disks_by_format.size() < 2) {
            e.limited_global_hot_spare_type = std::string(kLimitedGlobalHotSpareNone);
          } else {
            e.limited_global_hot_spare_type = std::string(kLimitedGlobalHotSpareSectorNotSupported);
          }
          if (auto it = pool_disks_by_format.find(e.sector_format); it != pool_disks_by_format.end()) {
            e.same_sector_format_disk_names = it->second;
          }
        }
        state_events.push_back(std::move(e));
      }
    }
  }
  // Both locks are released, so handlers may call back into the cache. Completed pool actions go
  // out first, then state changes, analytics and statistics.
  for (auto& [id, e] : actions) bus.Publish(kEventPoolActionCompleted, std::move(e));
  for (auto& e : state_events) bus.Publish(kEventDiskStateChanged, std::move(e));
  for (auto& e : analytics_events) bus.Publish(kEventAnalyticsDiskStateChanged, std::move(e));
  for (auto& e : stat_events) bus.Publish(kEventDiskStatUpdated, std::move(e));
}

// Expects the cache's write lock. An empty old_key means there is no earlier entry to drop. If the
// disk has lost its key, the old slot entry goes and nothing is added. The name is filed only when
// the type is known, so a record without a type does not replace a complete name.
void ZfsDiskCache::FileDeviceKey(const ZfsDisk& d, const std::string& old_key) {
  const std::string key = d.PreferredDeviceKey();
  if (!old_key.empty() && old_key != key) device_to_slot_id_.erase(old_key);
  if (key.empty()) return;
  device_to_slot_id_[key] = d.slot_id;
  if (!d.type.empty()) device_to_disk_name_[key] = d.Name();
}

std::shared_ptr<ZfsDisk> ZfsDiskCache::GetDisk(const std::string& slot_id) const {
  std::shared_lock lock(mu_);
  auto it = disks_.find(slot_id);
  return it == disks_.end() ? nullptr : it->second;
}

// Unknown IDs are skipped, so the result can be shorter than the input and positions need not
// match. GetNames differs: it returns one entry per ID.
std::vector<DiskLocation> ZfsDiskCache::GetDiskLocations(const std::vector<std::string>& slot_ids) const {
  std::shared_lock lock(mu_);
  std::vector<DiskLocation> out;
  for (const auto& id : slot_ids) {
    if (auto it = disks_.find(id); it != disks_.end()) out.push_back(it->second->Location());
  }
  return out;
}

std::vector<Disk> ZfsDiskCache::GetMainHostDisks() const {
  std::vector<std::pair<std::uint32_t, Disk>> found;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, d] : disks_) {
      if (d->enclosure_type != kEnclosureTypeMain) continue;
      found.emplace_back(d->slot_index, d->ToDisk());
    }
  }
  // Sorting works on the copies, after the lock is released. Disks with equal slot indexes keep
  // the order in which the cache holds them.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Disk> out;
  out.reserve(found.size());
  for (auto& [index, d] : found) out.push_back(std::move(d));
  return out;
}

std::vector<DiskName> ZfsDiskCache::GetNames(const std::vector<std::string>& slot_ids) const {
  std::shared_lock lock(mu_);
  std::vector<DiskName> out;
  out.reserve(slot_ids.size());
  for (const auto& id : slot_ids) {
    if (auto it = disks_.find(id); it != disks_.end()) {
      out.push_back(it->second->Name());
    } else {
      // The placeholder keeps the result in step with slot_ids, so callers can pair the two by
      // position.
      out.push_back(DiskName{"", id, "unknown", 0});
    }
  }
  return out;
}

// Publishes nothing and leaves the pool's word in place until the next merge. As the old group is
// then already empty, a following scan that reports no group either sees no group change.
void ZfsDiskCache::ClearPoolDisks(const std::string& pool_id) {
  std::unique_lock lock(mu_);
  for (const auto& [id, d] : disks_) {
    std::unique_lock dl(d->mu);
    if (d->pool_id != pool_id) continue;
    d->pool_id.clear();
    d->raid_group_id.clear();
    d->metadata_group_id.clear();
  }
}

// Hands out the live records, not copies, so their fields should be read under each record's own
// lock. An empty pool ID matches the disks outside any pool.
std::vector<std::shared_ptr<ZfsDisk>> ZfsDiskCache::GetDisksByPoolID(const std::string& pool_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ZfsDisk>> out;
  for (const auto& [id, d] : disks_) {
    std::shared_lock dl(d->mu);
    if (d->pool_id == pool_id) out.push_back(d);
  }
  return out;
}

std::map<std::string, std::uint64_t> ZfsDiskCache::GetDiskSizeMap() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::uint64_t> out;
  for (const auto& [id, d] : disks_) out[d->PreferredDeviceKey()] = d->size;
  return out;
}

void ZfsDiskCache::CleanDisksBySlotIDs(const std::vector<std::string>& slot_ids) {
  std::unique_lock lock(mu_);
  for (const auto& id : slot_ids) {
    auto it = disks_.find(id);
    if (it == disks_.end()) continue;
    // The key comes from the record, so it must be read before the record is erased.
    device_to_slot_id_.erase(it->second->PreferredDeviceKey());
    disks_.erase(it);
  }
}

std::optional<std::string> ZfsDiskCache::SlotIDOfDevice(const std::string& device_key) const {
  std::shared_lock lock(mu_);
  auto it = device_to_slot_id_.find(device_key);
  if (it == device_to_slot_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<DiskName> ZfsDiskCache::DiskNameOfDevice(const std::string& device_key) const {
  std::shared_lock lock(mu_);
  auto it = device_to_disk_name_.find(device_key);
  if (it == device_to_disk_name_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::shared_ptr<ZfsDisk>> ZfsDiskCache::Disks() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ZfsDisk>> out;
  for (const auto& [id, d] : disks_) out.push_back(d);
  return out;
}

void ZfsDiskCache::Reset() {
  std::unique_lock lock(mu_);
  disks_.clear();
  device_to_slot_id_.clear();
  device_to_disk_name_.clear();
}

// ---------------------------------------------------------------------------
// Cache slots

DiskState ZfsCacheSlot::State() const {
  // Only these two operations show on a cache slot, and offline is the only pool word that counts;
  // anything else is left to the SMART word.
  if (operation_status == kDiskOperationStatusErasing || operation_status == kDiskOperationStatusInitializing) {
    return operation_status;
  }
  if (state_from_pool == kPoolDiskStateOffline) return std::string(kDiskStateOffline);
  return StateFromSmartWord(*this);
}

CacheSlot ZfsCacheSlot::ToCacheSlot() const {
  std::shared_lock lock(mu);
  CacheSlot out;
  FillDiskView(out, *this, State());
  out.pool_ids = pool_ids;
  return out;
}

void ZfsCacheSlot::UpdateOperationStatus(const DiskOperationStatus& status, EventBus& bus) {
  ChangeAndPublish(*this, [&] { operation_status = status; }, bus, kEventCacheSlotStateChanged, true);
}

void ZfsCacheSlot::BeginOperation(const DiskOperationStatus& status, EventBus& bus) {
  ChangeAndPublish(
      *this,
      [&] {
        // Refuses a second operation as the disk version does, but returns no previous status: it
        // could only have been empty.
        if (!operation_status.empty()) {
          throw WrapDetail(ErrTaskIsProcessing(), fmt::format("cache slot {} is {}", slot_id, operation_status));
        }
        operation_status = status;
      },
      bus, kEventCacheSlotStateChanged, true);
}

std::shared_ptr<ZfsCacheSlot> NewZfsCacheSlot(ZfsCacheSlotFields fields) {
  return std::make_shared<ZfsCacheSlot>(std::move(fields));
}

ZfsCacheSlotCache::ZfsCacheSlotCache(SmartSupportProbe probe) : probe_(ProbeOrDefault(std::move(probe))) {}

ZfsCacheSlotCache::Merged ZfsCacheSlotCache::UpdateCacheSlots(const std::vector<std::shared_ptr<ZfsCacheSlot>>& fresh,
                                                              EventBus& bus, const SmartHistoryLookup& lookup) {
  // Added holds the fresh records, which are now the cached ones; updated holds the cached records
  // after the merge, not the fresh ones they were merged from.
  Merged merged;
  std::vector<DiskStateChangedEvent> state_events;
  std::vector<AnalyticsDiskStateChangedEvent> analytics_events;
  std::vector<DiskStatUpdatedEvent> stat_events;
  {
    std::unique_lock lock(mu_);
    for (const auto& f : fresh) {
      auto it = cache_slots_.find(f->slot_id);
      if (it == cache_slots_.end()) {
        f->smart_test_supported = probe_(f->device);
        if (lookup && !f->serial.empty()) f->latest_smart_test = lookup(f->slot_id, true, f->serial);
        cache_slots_[f->slot_id] = f;
        merged.added.push_back(f);
        continue;
      }
      const auto& c = it->second;
      merged.updated.push_back(c);
      DiskState old_state, new_state;
      {
        // State() runs once before the merge and once after it under the same write lock, so no
        // other change can slip in and be counted as part of this scan.
        std::unique_lock sl(c->mu);
        old_state = c->State();
        const bool stat_due = MergeSlotFacts(*c, *f, probe_, lookup, true);
        c->slot_index = f->slot_index;
        c->pool_ids = f->pool_ids;
        c->read_errors = f->read_errors;
        c->write_errors = f->write_errors;
        c->checksum_errors = f->checksum_errors;
        // As for disks, belonging to a pool rules out foreign data, and the flag must be cleared
        // before the new state is derived.
        if (!f->pool_ids.empty()) c->has_zfs_data = false;
        new_state = c->State();
        if (stat_due) stat_events.push_back(StatEvent(*c, c->pool_ids, true));
      }
      if (old_state != new_state) {
        DiskStateChangedEvent e;
        e.slot_id = f->slot_id;
        e.enclosure_type = f->enclosure_type;
        e.enclosure_index = f->enclosure_index;
        e.old_state = old_state;
        e.new_state = new_state;
        state_events.push_back(std::move(e));
        analytics_events.push_back({f->model, f->firmware, old_state, new_state});
      }
    }
  }
  // Published without the locks, as in UpdateDisks. State changes use the cache slot event;
  // analytics and statistics share the disks' events, where is_cache_slots marks the statistics of
  // a cache slot.
  for (auto& e : state_events) bus.Publish(kEventCacheSlotStateChanged, std::move(e));
  for (auto& e : analytics_events) bus.Publish(kEventAnalyticsDiskStateChanged, std::move(e));
  for (auto& e : stat_events) bus.Publish(kEventDiskStatUpdated, std::move(e));
  return merged;
}

std::shared_ptr<ZfsCacheSlot> ZfsCacheSlotCache::GetCacheSlot(const std::string& slot_id) const {
  std::shared_lock lock(mu_);
  auto it = cache_slots_.find(slot_id);
  return it == cache_slots_.end() ? nullptr : it->second;
}

std::vector<CacheSlot> ZfsCacheSlotCache::ToCacheSlots() const {
  std::vector<std::pair<std::uint32_t, CacheSlot>> found;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, s] : cache_slots_) {
      std::uint32_t index;
      {
        // The inner block releases this lock before ToCacheSlot takes it again. Locking a shared
        // mutex twice in one thread is undefined and can deadlock when a writer waits in between.
        std::shared_lock sl(s->mu);
        index = s->slot_index;
      }
      found.emplace_back(index, s->ToCacheSlot());
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CacheSlot> out;
  out.reserve(found.size());
  for (auto& [index, s] : found) out.push_back(std::move(s));
  return out;
}

std::vector<std::shared_ptr<ZfsCacheSlot>> ZfsCacheSlotCache::CacheSlots() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ZfsCacheSlot>> out;
  for (const auto& [id, s] : cache_slots_) out.push_back(s);
  return out;
}

// Drops the cache's references only; a caller that still holds a record keeps it alive. The next
// UpdateCacheSlots then reports the slots it is given as added.
void ZfsCacheSlotCache::Reset() {
  std::unique_lock lock(mu_);
  cache_slots_.clear();
}

}  // namespace sundrel::storage
