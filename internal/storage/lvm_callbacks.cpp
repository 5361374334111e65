/*
 * Declares the subjects of the storage event bus and keeps pools, raid groups, caches and scrubs
 * in step with what running operations publish on it. Subscribe ties the member handlers to their
 * subjects; a handler unpacks its record, finds the pool by ID, changes it under the pool's mutex
 * and, where the change must outlast a restart, writes it to the database. A creation passes
 * through OnPoolInitialized, OnPoolAddedInternal and OnPoolAdded in that order, and the second
 * replaces the temporary ID. The cache handlers work as begin and end pairs that share the pool's
 * override_cache_status and the adding and removing marks of the cache slot cache.
 */
#include "internal/storage/lvm_callbacks.h"

#include <fmt/format.h>

#include "internal/storage/lvm_service.h"
#include "vask/meta/meta.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {

using Lock = std::unique_lock<std::shared_mutex>;

namespace {

// A record with its field names, for the callbacks' lines.
template <typename T>
std::string Text(const T& record) {
  return vask::meta::Marshal(record);
}

// Doubled braces are fmt's escape for literal ones, so a row with ID N, number 1 and level raid1
// prints as {ID:N Number:1 PreferRaidLevel:raid1}.
std::string RowText(const StoragePoolDB& row) {
  return fmt::format("{{ID:{} Number:{} PreferRaidLevel:{}}}", row.id, row.number, row.prefer_raid_level);
}

// The delivered record as a T, or null after logging that it is not one.
template <typename T>
const T* Record(const std::any& v, const vask::logger::Logger& logger, std::string_view label) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing, and it matches the
  // exact type, so a related or convertible record does not pass. The result points into v and is
  // valid only as long as the publisher's record lives; work that outlasts the callback needs a
  // copy.
  const T* e = std::any_cast<T>(&v);
  if (e == nullptr) logger.Errorf("{} - invalid event: {}", label, v.type().name());
  return e;
}

// Names the owning pool and the remnant reason as well, so that a row the database refused can be
// rebuilt from the log line.
std::string GroupText(const RaidGroupDB& row) {
  return fmt::format("{{ID:{} Number:{} StoragePoolID:{} RemnantReason:{}}}", row.id, row.number, row.storage_pool_id,
                     row.remnant_reason);
}

}  // namespace

// ---------------------------------------------------------------------------
// Subjects and subscriptions.

void LvmService::AddSubjects() {
  // The empty record beside a name shows the type its subscribers have to unpack. A handler that
  // casts to a different type gets null for each record of that subject and does nothing but log
  // it, so the type here, in the publisher and in the handler must change together.
  bus_->AddSubject(kEventPoolAdded, PoolAddedEvent{});
  bus_->AddSubject(kEventPoolUpdated, PoolUpdatedEvent{});
  bus_->AddSubject(kEventPoolRemoved, PoolRemovedEvent{});
  bus_->AddSubject(kEventRaidGroupRemoved, RaidGroupRemovedEvent{});
  bus_->AddSubject(kEventDiskHotSpareUpdated, DiskHotSpareUpdatedEvent{});
  bus_->AddSubject(kEventPoolStatusChanged, PoolStatusChangedEvent{});
  bus_->AddSubject(kEventPoolMountStatusChanged, PoolMountStatusChangedEvent{});
  bus_->AddSubject(kEventPoolUsageChanged, PoolUsageChangedEvent{});
  bus_->AddSubject(kEventPoolActionCompleted, PoolActionCompletedEvent{});
  bus_->AddSubject(kEventDiskStateChanged, DiskStateChangedEvent{});
  bus_->AddSubject(kEventDiskStatUpdated, DiskStatUpdatedEvent{});
  bus_->AddSubject(kEventDiskSmartTestUpdated, DiskSmartTestUpdatedEvent{});
  bus_->AddSubject(kEventPoolIOStatUpdated, PoolIOStatUpdatedEvent{});
  bus_->AddSubject(kEventPoolLegacyPoolMigrated, PoolLegacyPoolMigratedEvent{});
  bus_->AddSubject(kEventCacheAdded, CacheAddedEvent{});
  bus_->AddSubject(kEventCacheUpdated, CacheUpdatedEvent{});
  bus_->AddSubject(kEventCacheRemoved, CacheRemovedEvent{});
  bus_->AddSubject(kEventCacheStatusChanged, CacheStatusChangedEvent{});
  // The record type is the one kEventDiskStateChanged carries too. A subscriber of both can tell
  // them apart only by the subject it registered on, not by the type.
  bus_->AddSubject(kEventCacheSlotStateChanged, DiskStateChangedEvent{});
  bus_->AddSubject(kEventAnalyticsDiskStateChanged, AnalyticsDiskStateChangedEvent{});
  bus_->AddSubject(kEventPoolScrubProgress, ScrubProgressEvent{});
  bus_->AddSubject(kEventPoolScrubCompleted, ScrubCompletedEvent{});
  bus_->AddSubject(kEventInternalPoolInitialized, PoolInitializedInternalEvent{});
  bus_->AddSubject(kEventInternalPoolAdded, PoolAddedInternalEvent{});
  bus_->AddSubject(kEventInternalRaidGroupAdded, RaidGroupAddedInternalEvent{});
  bus_->AddSubject(kEventInternalRaidGroupLevelUpdated, RaidGroupLevelUpdatedInternalEvent{});
  bus_->AddSubject(kEventInternalCacheAdded, CacheAddedInternalEvent{});
  bus_->AddSubject(kEventInternalCacheInitializing, CacheInitializingInternalEvent{});
  bus_->AddSubject(kEventInternalCacheFormatting, CacheFormattingInternalEvent{});
  bus_->AddSubject(kEventInternalCacheRemoving, CacheRemovingInternalEvent{});
  bus_->AddSubject(kEventInternalCacheDirtyCleaning, CacheDirtyCleaningInternalEvent{});
  bus_->AddSubject(kEventInternalCacheDirtyCleaningFinished, CacheDirtyCleaningFinishedInternalEvent{});
  bus_->AddSubject(kEventInternalScrubResuming, ScrubResumingInternalEvent{});
}

namespace {

// The four subjects whose records are only logged.
template <typename T>
void LogOnly(EventBus& bus, vask::logger::Logger logger, std::string_view name, std::string_view label) {
  // Logger and label are captured by value because the subscriber lives on in the bus after this
  // call returns. The label is a view, so its characters must live as long as the subscription;
  // the string literals passed by Subscribe do.
  bus.Observable(name)->Register(vask::observer::subscriber::New([logger, label](const std::any& v) {
    if (const T* e = std::any_cast<T>(&v)) logger.Infof("{}: {}", label, Text(*e));
  }));
}

}  // namespace

// Eighteen of the subscriptions go through on and four through LogOnly. The subscribers made by on
// hold this, so the callbacks object must outlive any publishing on the bus.
void LvmEventCallbacks::Subscribe(EventBus& bus) {
  using Fn = void (LvmEventCallbacks::*)(const std::any&);
  // The outer lambda may capture by reference because it is used only during this call. The inner
  // one is kept by the bus and therefore takes this, label and fn by value.
  auto on = [&](std::string_view name, std::string_view label, Fn fn) {
    bus.Observable(name)->Register(vask::observer::subscriber::New([this, label, fn](const std::any& v) {
      // The publisher is a sub-task, the engine or an observer: nothing a
      // callback meets may end its run.
      try {
        (this->*fn)(v);
      } catch (const std::exception& e) {
        s_.logger_.Errorf("{} - callback err: {}", label, e.what());
      }
    }));
  };
  on(kEventPoolAdded, "onPoolAdded", &LvmEventCallbacks::OnPoolAdded);
  on(kEventPoolRemoved, "onPoolRemoved", &LvmEventCallbacks::OnPoolRemoved);
  on(kEventPoolUpdated, "onPoolUpdated", &LvmEventCallbacks::OnPoolUpdated);
  on(kEventDiskHotSpareUpdated, "onDiskHotSpareUpdated", &LvmEventCallbacks::OnDiskHotSpareUpdated);
  LogOnly<PoolStatusChangedEvent>(bus, s_.logger_, kEventPoolStatusChanged, "onPoolStatusChanged");
  LogOnly<PoolMountStatusChangedEvent>(bus, s_.logger_, kEventPoolMountStatusChanged, "onPoolMountStatusChanged");
  LogOnly<PoolActionCompletedEvent>(bus, s_.logger_, kEventPoolActionCompleted, "onPoolActionCompleted");
  LogOnly<DiskStateChangedEvent>(bus, s_.logger_, kEventDiskStateChanged, "onDiskStateChanged");
  on(kEventAnalyticsDiskStateChanged, "onAnalyticsDiskStateChanged", &LvmEventCallbacks::OnAnalyticsDiskStateChanged);
  on(kEventInternalPoolInitialized, "onPoolInitialized", &LvmEventCallbacks::OnPoolInitialized);
  on(kEventInternalPoolAdded, "onPoolAddedInternal", &LvmEventCallbacks::OnPoolAddedInternal);
  on(kEventInternalRaidGroupAdded, "onRaidGroupAdded", &LvmEventCallbacks::OnRaidGroupAdded);
  on(kEventInternalRaidGroupLevelUpdated, "onRaidGroupLevelUpdated", &LvmEventCallbacks::OnRaidGroupLevelUpdated);
  on(kEventInternalCacheInitializing, "onCacheInitializingInternal", &LvmEventCallbacks::OnCacheInitializingInternal);
  on(kEventInternalCacheAdded, "onCacheAddedInternal", &LvmEventCallbacks::OnCacheAddedInternal);
  on(kEventInternalCacheFormatting, "onCacheFormattingInternal", &LvmEventCallbacks::OnCacheFormattingInternal);
  on(kEventCacheUpdated, "onCacheUpdated", &LvmEventCallbacks::OnCacheUpdated);
  on(kEventInternalCacheRemoving, "onCacheRemovingInternal", &LvmEventCallbacks::OnCacheRemovingInternal);
  on(kEventCacheRemoved, "onCacheRemoved", &LvmEventCallbacks::OnCacheRemoved);
  on(kEventInternalCacheDirtyCleaning, "onCacheDirtyCleaning", &LvmEventCallbacks::OnCacheDirtyCleaning);
  on(kEventInternalCacheDirtyCleaningFinished, "onCacheDirtyCleaningFinished",
     &LvmEventCallbacks::OnCacheDirtyCleaningFinished);
  on(kEventInternalScrubResuming, "onScrubResumingInternal", &LvmEventCallbacks::OnScrubResumingInternal);
}

// ---------------------------------------------------------------------------
// Pool task ends.

void LvmEventCallbacks::OnPoolAdded(const std::any& v) {
  // Last step of a creation. The record carries the ID the pool has by then, which after a success
  // is the firmware's. Until EndCreation runs, the pool counts as executing. The status is not
  // read here: if OnPoolAddedInternal has already deleted the temporary pool of a failed creation,
  // a lookup of that ID ends in the error line.
  const auto* e = Record<PoolAddedEvent>(v, s_.logger_, "onPoolAdded");
  if (e == nullptr) return;
  auto pc = s_.PoolCache();
  if (auto p = pc->GetPool(e->pool_id)) {
    pc->EndCreation(p);
    s_.logger_.Infof("onPoolAdded: {}", Text(*e));
  } else {
    s_.logger_.Errorf("onPoolAdded - pool {} not found", e->pool_id);
  }
}

void LvmEventCallbacks::OnPoolUpdated(const std::any& v) {
  const auto* e = Record<PoolUpdatedEvent>(v, s_.logger_, "onPoolUpdated");
  if (e == nullptr) return;
  if (auto p = s_.PoolCache()->GetPool(e->pool_id)) {
    // The outcome in the record is not consulted, so an update that failed releases the pool just
    // as one that succeeded.
    p->SetExecuting(false);
    s_.logger_.Infof("onPoolUpdated: {}", Text(*e));
  } else {
    s_.logger_.Errorf("onPoolUpdated - pool {} not found", e->pool_id);
  }
}

// A failed removal keeps the pool, shows it as such and stores why its groups are left over. Any
// other status, not just success, counts as removed: the pool leaves the cache, then the disk
// mapping, the legacy slot and the database. A database failure at the end does not bring the
// cached pool back.
void LvmEventCallbacks::OnPoolRemoved(const std::any& v) {
  const auto* e = Record<PoolRemovedEvent>(v, s_.logger_, "onPoolRemoved");
  if (e == nullptr) return;
  auto pc = s_.PoolCache();
  if (e->status == kOperationStatusFailed) {
    s_.logger_.Warnf("onPoolRemoved - removal failed: {}", e->pool_id);
    auto p = pc->GetPool(e->pool_id);
    if (!p) {
      s_.logger_.Warnf("onPoolRemoved - pool {} not found", e->pool_id);
      return;
    }
    p->SetExecuting(false);
    // Caught here and not left to the wrapper in Subscribe, because an exception that got out
    // would skip the marking and storing of the raid groups below.
    try {
      p->UpdateStatus(std::string(kPoolStatusRemovalFailed), *s_.Bus());
    } catch (const std::exception& err) {
      s_.logger_.Errorf("onPoolRemoved - failed to set pool {} status to {}: {}", e->pool_id, kPoolStatusRemovalFailed,
                        err.what());
    }
    {
      // Held until the rows are written, retries included, so nobody else taking this lock can
      // change the groups between marking and storing them. std::shared_mutex is not recursive: a
      // method of p that takes p->mu itself must not be called in this block, which is why the
      // rows are built by hand.
      Lock l(p->mu);
      std::vector<RaidGroupDB> rows;
      for (auto& [_, g] : p->raid_groups) {
        g.remnant_reason = std::string(kRemnantReasonRemoval);
        rows.push_back(RaidGroupDB{.id = g.id, .number = g.number, .storage_pool_id = p->id,
                                   .remnant_reason = g.remnant_reason});
      }
      try {
        UpdateDBRaidGroups(*s_.db_, rows, s_.options_.db_retry);
      } catch (const std::exception& err) {
        s_.logger_.Errorf("onPoolRemoved - failed to update raid group in db: {}", err.what());
      }
    }
    s_.logger_.Infof("onPoolRemoved - remnant reason updated: {}", Text(*e));
    return;
  }
  pc->DeletePool(e->pool_id);
  // Read after DeletePool, so that the mapping handed to the disk cache is that of the remaining
  // pools. In the opposite order it could still tie disks to the pool just removed.
  auto [device_pool, device_group] = pc->GetDiskMapping();
  s_.DiskCache()->UpdatePools(device_pool, device_group, s_.Bus());
  // The legacy slot is emptied only when it holds the removed pool; removing another pool leaves
  // it as it is.
  if (auto legacy = pc->GetLegacyPool(); legacy && legacy->ID() == e->pool_id) {
    pc->DeleteLegacyPool();
    s_.logger_.Infof("onPoolRemoved - cleared legacy pool cache for deleted pool: {}", e->pool_id);
  }
  try {
    DeleteDBPool(*s_.db_, e->pool_id, s_.options_.db_retry);
  } catch (const std::exception& err) {
    s_.logger_.Errorf("onPoolRemoved - delete pool {} in db err: {}", e->pool_id, err.what());
  }
  s_.logger_.Infof("onPoolRemoved: {}", Text(*e));
}

void LvmEventCallbacks::OnDiskHotSpareUpdated(const std::any& v) {
  const auto* e = Record<DiskHotSpareUpdatedEvent>(v, s_.logger_, "onDiskHotSpareUpdated");
  if (e == nullptr) return;
  // A conversion is the one action that releases a disk here. Others, such as an assignment, are
  // logged without a lookup, so an unknown slot ID in them raises no error.
  if (e->action == kDiskHotSpareActionConverted) {
    auto d = s_.DiskCache()->GetDisk(e->slot_id);
    if (!d) {
      s_.logger_.Errorf("onDiskHotSpareUpdated - disk {} not found", e->slot_id);
      return;
    }
    d->SetExecuting(false);
  }
  s_.logger_.Infof("onDiskHotSpareUpdated: {}", Text(*e));
}

void LvmEventCallbacks::OnAnalyticsDiskStateChanged(const std::any& v) {
  const auto* e = Record<AnalyticsDiskStateChangedEvent>(v, s_.logger_, "onAnalyticsDiskStateChanged");
  if (e == nullptr) return;
  // Needs no lookup in the pool or disk cache: model, firmware version and both states come with
  // the record.
  s_.CollectDriveFailureAnalytics(e->model, e->firmware_version, e->old_state, e->new_state);
  s_.logger_.Infof("onAnalyticsDiskStateChanged: {}", Text(*e));
}

// ---------------------------------------------------------------------------
// Pool creation and growth.

void LvmEventCallbacks::OnPoolInitialized(const std::any& v) {
  const auto* e = Record<PoolInitializedInternalEvent>(v, s_.logger_, "onPoolInitialized");
  if (e == nullptr) return;
  const auto& log = s_.logger_;
  // The four fields and the pool are checked before anything is changed, so an incomplete record
  // leaves the temporary pool untouched. Errorf returns void, which is what lets a void function
  // return the call.
  if (e->pool_name.empty()) return log.Errorf("onPoolInitialized - empty pool name: {}", Text(*e));
  if (e->pool_device.empty()) return log.Errorf("onPoolInitialized - empty pool device: {}", Text(*e));
  if (e->raid_group_device.empty()) return log.Errorf("onPoolInitialized - empty raid group device: {}", Text(*e));
  if (e->raid_group_id.empty()) return log.Errorf("onPoolInitialized - empty raid group id: {}", Text(*e));
  auto pc = s_.PoolCache();
  auto p = pc->GetPool(e->tmp_pool_id);
  if (!p) return log.Errorf("onPoolInitialized - tmp pool {} not found", e->tmp_pool_id);
  {
    // Released at the end of this block, before the calls on p that follow. A method that locks
    // p->mu itself would deadlock if it were called inside.
    Lock l(p->mu);
    p->name = e->pool_name;
    p->device = e->pool_device;
  }
  // This map and the raid group map below let the pool be found by its device or group ID and not
  // just by its own ID. They point at the temporary ID until the switch, so a pool registered
  // without them could not be matched through its volume.
  pc->AddDevicePoolMap(e->pool_device, e->tmp_pool_id);
  p->AddRaidGroup(LvmRaidGroup{.id = e->raid_group_id, .device = e->raid_group_device});
  pc->AddRaidPoolMap(e->raid_group_id, e->tmp_pool_id);
  // A pool that could not be promoted is not stored: the handler stops here, before any row is
  // written.
  try {
    pc->PromotePool(e->tmp_pool_id);
  } catch (const std::exception& err) {
    return log.Errorf("onPoolInitialized - promote pool err: {}, pool id: {}", err.what(), e->tmp_pool_id);
  }
  // Taken after AddRaidGroup, so that the group's row is inserted together with the pool's.
  auto [row, groups] = p->ToDBModels();
  try {
    // A failed insert is only logged. The creation goes on with the cached pool, and the closing
    // line below is still written.
    CreateDBPool(*s_.db_, row, groups, s_.options_.db_retry);
  } catch (const std::exception& err) {
    log.Errorf("onPoolInitialized - store new pool in db err: {}, pool: {}", err.what(), RowText(row));
  }
  log.Infof("onPoolInitialized - finished: {}", Text(*e));
}

// Ends the creation's sub-task by status. Failed deletes the temporary pool, partially successful
// keeps it under its temporary ID as a pool that cannot be set up, and any other status switches
// it to the firmware's ID. After a success the pool is still executing; OnPoolAdded releases it.
void LvmEventCallbacks::OnPoolAddedInternal(const std::any& v) {
  const auto* e = Record<PoolAddedInternalEvent>(v, s_.logger_, "onPoolAddedInternal");
  if (e == nullptr) return;
  const auto& log = s_.logger_;
  auto pc = s_.PoolCache();
  auto p = pc->GetPool(e->tmp_pool_id);
  if (!p) {
    // The temporary ID may be gone because the switch has already been made, so the real ID is
    // tried too. With temporary ID T0 unknown and pool N present, a successful record gets through
    // to UpdatePoolID, which throws for T0; that is logged and N stays as it was.
    log.Warnf("onPoolAddedInternal - tmp pool {} not found", e->tmp_pool_id);
    p = pc->GetPool(e->pool_id);
    if (!p) return log.Errorf("onPoolAddedInternal - pool {} not found", e->pool_id);
  }
  if (e->status == kOperationStatusFailed) {
    pc->DeletePool(e->tmp_pool_id);
    return log.Infof("onPoolAddedInternal - create failed, tmp pool {} deleted", e->tmp_pool_id);
  }
  if (e->status == kOperationStatusPartiallySuccessful) {
    // A partial creation is released right here and does not have to wait for OnPoolAdded.
    pc->EndCreation(p);
    try {
      p->UpdateStatus(std::string(kPoolStatusCannotSetup), *s_.Bus());
    } catch (const std::exception& err) {
      log.Errorf("onPoolAddedInternal - failed to set pool {} status to {}: {}", p->ID(), kPoolStatusCannotSetup,
                 err.what());
    }
    // Stored as well as kept in memory, so that the pool still shows it
    // cannot be set up after a restart.
    p->SetRemnantReason(std::string(kRemnantReasonCreation));
    // Taken after SetRemnantReason, so that the group rows carry the reason. Those rows are all
    // that is written; the pool's own row is dropped.
    auto [_, groups] = p->ToDBModels();
    try {
      UpdateDBRaidGroups(*s_.db_, groups, s_.options_.db_retry);
    } catch (const std::exception& err) {
      log.Errorf("onPoolAddedInternal - failed to update raid group in db: {}", err.what());
    }
    return log.Infof("onPoolAddedInternal - create partially successful, pool {} status set to {}", e->tmp_pool_id,
                     kPoolStatusCannotSetup);
  }
  // The firmware may have reported the new volume before the tool's output
  // was read, and the stream registered it as found on the disks under the
  // firmware's ID: that is this pool, which must not end up beside it.
  if (auto found = pc->GetPool(e->pool_id); found && found != p && found->IsKelvoStorageFound()) {
    pc->DeletePool(e->pool_id);  // also drops the maps of the device and groups both share
    std::string device;
    std::vector<std::string> groups;
    {
      // Device and group IDs are copied under a shared lock and used after its release, so the
      // pool cache is not called while p->mu is held.
      std::shared_lock l(p->mu);
      device = p->device;
      for (const auto& [id, _] : p->raid_groups) groups.push_back(id);
    }
    // DeletePool(N) also took the keys for, say, /dev/vg1/lv1 and R1, which p shares. They are put
    // back for p, whose ID is still the temporary one here, and so must be in place before
    // UpdatePoolID switches it.
    pc->AddDevicePoolMap(device, p->ID());
    for (const auto& id : groups) pc->AddRaidPoolMap(id, p->ID());
    log.Infof("onPoolAddedInternal - dropped pool {} found on the disks before its creation ended", e->pool_id);
  }
  try {
    s_.UpdatePoolID(e->tmp_pool_id, e->pool_id);
    log.Infof("onPoolAddedInternal - pool id updated: {}", Text(*e));
  } catch (const std::exception& err) {
    log.Errorf("onPoolAddedInternal - update pool id err: {}, tmp id: {}, real id: {}", err.what(), e->tmp_pool_id,
               e->pool_id);
  }
}

void LvmEventCallbacks::OnRaidGroupAdded(const std::any& v) {
  const auto* e = Record<RaidGroupAddedInternalEvent>(v, s_.logger_, "onRaidGroupAdded");
  if (e == nullptr) return;
  const auto& log = s_.logger_;
  // A partial addition has to name a device as well, although the device is dropped further down.
  if (e->raid_group_id.empty() || e->raid_group_device.empty()) {
    return log.Errorf("onRaidGroupAdded - invalid raid group id or device: {}", Text(*e));
  }
  auto pc = s_.PoolCache();
  auto p = pc->GetPool(e->pool_id);
  if (!p) return log.Errorf("onRaidGroupAdded - pool {} not found", e->pool_id);
  LvmRaidGroup g{.id = e->raid_group_id, .device = e->raid_group_device};
  if (e->status == kOperationStatusPartiallySuccessful) {
    // Set before the group is handed over, so that the cached group and the stored row agree. A
    // partly added R2 reported with /dev/md2 ends with an empty device and the reason "expansion"
    // in both.
    g.device.clear();
    g.remnant_reason = std::string(kRemnantReasonExpansion);
  }
  p->AddRaidGroup(std::move(g));
  pc->AddRaidPoolMap(e->raid_group_id, p->ID());
  // Read back from the pool because g has been moved from and never had a number: that comes with
  // the pool's copy. The second group of a pool is stored as number 2.
  auto row = p->GetRaidGroupDBModel(e->raid_group_id);
  if (!row) return log.Errorf("onRaidGroupAdded - pool {} raid group {} not found", e->pool_id, e->raid_group_id);
  try {
    CreateDBRaidGroup(*s_.db_, *row, s_.options_.db_retry);
  } catch (const std::exception& err) {
    log.Errorf("onRaidGroupAdded - store new raid group in db err: {}, raid group: {} ", err.what(), GroupText(*row));
  }
  log.Infof("onRaidGroupAdded: {}", Text(*e));
}

void LvmEventCallbacks::OnRaidGroupLevelUpdated(const std::any& v) {
  const auto* e = Record<RaidGroupLevelUpdatedInternalEvent>(v, s_.logger_, "onRaidGroupLevelUpdated");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onRaidGroupLevelUpdated - pool {} not found", e->pool_id);
  // Changed in memory first, because the row below is built from the pool. Taken earlier, the row
  // would write the old level back, for example raid1 after a change to raid5.
  p->UpdateRaidLevel(e->raid_level);
  auto [row, _] = p->ToDBModels();
  try {
    UpdateDBPool(*s_.db_, row, s_.options_.db_retry);
  } catch (const std::exception& err) {
    s_.logger_.Errorf("onRaidGroupLevelUpdated - update pool raid level in db err: {}, pool: {}", err.what(),
                      RowText(row));
  }
  s_.logger_.Infof("onRaidGroupLevelUpdated: {}", Text(*e));
}

// ---------------------------------------------------------------------------
// Cache overrides.

void LvmEventCallbacks::PublishCacheStatusLater(CacheStatusChangedEvent event) {
  // Equal statuses mean there is nothing to tell. The handlers rely on this: where they change no
  // status, both fields stay empty and no event goes out. From empty to "creating" is published,
  // from "formatting" to "formatting" is not.
  if (event.old_status == event.status) return;
  auto bus = s_.Bus();
  // The task holds its own bus handle and event and does not refer to this or to the record being
  // delivered. The lambda is mutable because the captured event is moved into Publish.
  s_.Go([bus, event = std::move(event)]() mutable { bus->Publish(kEventCacheStatusChanged, std::move(event)); });
}

void LvmEventCallbacks::OnCacheInitializingInternal(const std::any& v) {
  const auto* e = Record<CacheInitializingInternalEvent>(v, s_.logger_, "onCacheInitializingInternal");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onCacheInitializingInternal - pool {} not found", e->pool_id);
  CacheStatusChangedEvent ev;
  {
    Lock l(p->mu);
    ev.pool_number = p->number;
    ev.pool_id = p->id;
    // Without an override, creating begins and a new cache record replaces the old one. During
    // formatting the override stays and only the configured mode is taken over, so that creating
    // does not hide the formatting. Any other override, such as removing, is left alone together
    // with its record.
    if (p->override_cache_status.empty()) {
      p->override_cache_status = std::string(kCacheStatusCreating);
      p->cache = LvmCache{.status = std::string(kCacheStatusCreating), .configured_mode = e->mode};
      ev.status = std::string(kCacheStatusCreating);
    } else if (p->override_cache_status == kCacheStatusFormatting && p->cache) {
      p->cache->configured_mode = e->mode;
    }
  }
  // Set whichever branch was taken, and after p->mu is released. The same holds for the slot marks
  // in the other cache handlers.
  s_.CacheSlotCache()->MarkCacheAdding(true);
  PublishCacheStatusLater(std::move(ev));
  s_.logger_.Infof("onCacheInitializingInternal - cache initializing: {}", Text(*e));
}

void LvmEventCallbacks::OnCacheAddedInternal(const std::any& v) {
  const auto* e = Record<CacheAddedInternalEvent>(v, s_.logger_, "onCacheAddedInternal");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onCacheAddedInternal - pool {} not found", e->pool_id);
  {
    Lock l(p->mu);
    // Ends just the override that OnCacheInitializingInternal set. If formatting has taken over
    // since, override and record both stay, even after a failed addition. The record is dropped on
    // failure alone, so a partly successful addition keeps it.
    if (p->override_cache_status == kCacheStatusCreating) {
      p->override_cache_status.clear();
      if (e->status == kOperationStatusFailed) p->cache.reset();
    }
  }
  s_.CacheSlotCache()->MarkCacheAdding(false);
  s_.logger_.Infof("onCacheAddedInternal - cache added: {}", Text(*e));
}

void LvmEventCallbacks::OnCacheFormattingInternal(const std::any& v) {
  const auto* e = Record<CacheFormattingInternalEvent>(v, s_.logger_, "onCacheFormattingInternal");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onCacheFormattingInternal - pool {} not found", e->pool_id);
  CacheStatusChangedEvent ev;
  {
    Lock l(p->mu);
    ev.pool_number = p->number;
    ev.pool_id = p->id;
    // Formatting replaces whatever override is in place, whereas creating and removing take hold
    // only when there is none. A pool without a cache record gets the override but no status
    // event, since both statuses in ev stay empty.
    p->override_cache_status = std::string(kCacheStatusFormatting);
    if (p->cache) {
      ev.old_status = p->cache->status;
      p->cache->status = std::string(kCacheStatusFormatting);
      ev.status = p->cache->status;
    }
  }
  // Formatting and removal share this one mark, and OnCacheUpdated and OnCacheRemoved both clear
  // it.
  s_.CacheSlotCache()->MarkCacheRemoving(true);
  PublishCacheStatusLater(std::move(ev));
  s_.logger_.Infof("onCacheFormattingInternal - cache formatting: {}", Text(*e));
}

void LvmEventCallbacks::OnCacheUpdated(const std::any& v) {
  const auto* e = Record<CacheUpdatedEvent>(v, s_.logger_, "onCacheUpdated");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onCacheUpdated - pool {} not found", e->pool_id);
  {
    Lock l(p->mu);
    // Formatting ends with the cache update that contains it, whatever its outcome. Creating and
    // removing are left for their own end events.
    if (p->override_cache_status == kCacheStatusFormatting) p->override_cache_status.clear();
  }
  s_.CacheSlotCache()->MarkCacheRemoving(false);
  s_.logger_.Infof("onCacheUpdated - cache updated: {}", Text(*e));
}

void LvmEventCallbacks::OnCacheRemovingInternal(const std::any& v) {
  const auto* e = Record<CacheRemovingInternalEvent>(v, s_.logger_, "onCacheRemovingInternal");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onCacheRemovingInternal - pool {} not found", e->pool_id);
  CacheStatusChangedEvent ev;
  {
    Lock l(p->mu);
    ev.pool_number = p->number;
    ev.pool_id = p->id;
    // An override already in place is kept, and then no status event follows because ev has no
    // statuses. The removing mark below is set all the same.
    if (p->override_cache_status.empty()) {
      p->override_cache_status = std::string(kCacheStatusRemoving);
      if (p->cache) {
        ev.old_status = p->cache->status;
        p->cache->status = std::string(kCacheStatusRemoving);
        ev.status = p->cache->status;
      }
    }
  }
  s_.CacheSlotCache()->MarkCacheRemoving(true);
  PublishCacheStatusLater(std::move(ev));
  s_.logger_.Infof("onCacheRemovingInternal - cache removing: {}", Text(*e));
}

void LvmEventCallbacks::OnCacheRemoved(const std::any& v) {
  const auto* e = Record<CacheRemovedEvent>(v, s_.logger_, "onCacheRemoved");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onCacheRemoved - pool {} not found", e->pool_id);
  {
    Lock l(p->mu);
    if (p->override_cache_status == kCacheStatusRemoving) {
      p->override_cache_status.clear();
      // Unlike after an addition, success is required for dropping the record: a failed or partly
      // successful removal clears the override and keeps the cache.
      if (e->status == kOperationStatusSuccessful) p->cache.reset();
    }
  }
  s_.CacheSlotCache()->MarkCacheRemoving(false);
  s_.logger_.Infof("onCacheRemoved - cache removed: {}", Text(*e));
}

// ---------------------------------------------------------------------------
// Dirty-data cleaning and scrub resume.

void LvmEventCallbacks::OnCacheDirtyCleaning(const std::any& v) {
  const auto* e = Record<CacheDirtyCleaningInternalEvent>(v, s_.logger_, "onCacheDirtyCleaning");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onCacheDirtyCleaning - pool {} not found", e->pool_id);
  {
    Lock l(p->mu);
    p->cache_dirty_cleaning = true;
    // A pending revert of the cache policy is called off while cleaning runs. request_stop reaches
    // whoever shares this stop source; dropping the pointer afterwards marks that no revert is
    // pending. Both happen under the lock that also guards the flag.
    if (p->cache_policy_revert_cancel) {
      p->cache_policy_revert_cancel->request_stop();
      p->cache_policy_revert_cancel.reset();
    }
  }
  s_.logger_.Infof("onCacheDirtyCleaning - cache dirty cleaning: {}", Text(*e));
}

void LvmEventCallbacks::OnCacheDirtyCleaningFinished(const std::any& v) {
  const auto* e = Record<CacheDirtyCleaningFinishedInternalEvent>(v, s_.logger_, "onCacheDirtyCleaningFinished");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onCacheDirtyCleaningFinished - pool {} not found", e->pool_id);
  {
    Lock l(p->mu);
    // Just the flag goes back. A revert that the start of the cleaning cancelled is not scheduled
    // again here.
    p->cache_dirty_cleaning = false;
  }
  s_.logger_.Infof("onCacheDirtyCleaningFinished - cache dirty cleaning finished: {}", Text(*e));
}

void LvmEventCallbacks::OnScrubResumingInternal(const std::any& v) {
  const auto* e = Record<ScrubResumingInternalEvent>(v, s_.logger_, "onScrubResumingInternal");
  if (e == nullptr) return;
  auto p = s_.PoolCache()->GetPool(e->pool_id);
  if (!p) return s_.logger_.Errorf("onScrubResumingInternal - pool {} not found", e->pool_id);
  {
    Lock l(p->mu);
    // A deadline and not a flag, so no end event is needed to clear it. With the window of 10
    // seconds, a record handled at 12:00:00 holds until 12:00:10, and a later one moves the
    // deadline on.
    p->scrub_resuming_until = std::chrono::system_clock::now() + kScrubResumingWindow;
  }
  s_.logger_.Infof("onScrubResumingInternal - scrub resume override set for pool {}", e->pool_id);
}

}  // namespace sundrel::storage
