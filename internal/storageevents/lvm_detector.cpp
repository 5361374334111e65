// The LVM/Btrfs storage change detector.

#include <functional>

#include "internal/storageevents/detector.h"
#include "internal/storageevents/reports.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/storage_texts.h"
#include "proto/sysevent/panel.pb.h"

namespace sundrel::storageevents {

namespace {

using model::NewSysEvent;
using systemevent::PoolDisplayName;

// Reports a RAID level change, and only once the level part has succeeded. A partial success
// counts when its type says the level worked and just the expansion fell short; other partial
// results stay silent, as does an update with no preferred level.
void PoolUpdated(const Center& center, const storage::PoolUpdatedEvent& e) {
  if (e.prefer_level.empty()) return;
  const bool done = e.status == storage::kOperationStatusSuccessful ||
                    (e.status == storage::kOperationStatusPartiallySuccessful &&
                     e.partially_successful_type == "levelSuccessfulExpandPartiallySuccessful");
  if (!done) return;
  const std::string raid = RaidTypeText(e.prefer_level);
  // Data returns an lvalue reference to the temporary message, so std::move makes it an rvalue
  // again for Pair. The temporary lives until the end of this full expression.
  Pair(center,
       NewSysEvent("storagePoolRAIDTypeUpdated",
                   model::SysEventDataStoragePool{
                       .pool = PoolParam(e.pool_id, e.pool_number), .raid = TextParam(raid), .action = ActionParam()}),
       std::move(PoolMessage("StoragePoolUpdatedRaidTypeV1", e.pool_number, e.pool_id).Data("raidType", raid)));
}

// The common statuses get the first chance, and a true result ends the handling so that one change
// is not reported twice. Of the rest, a found Kelvo pool goes out as a catalog message alone,
// while missing protection also has an older event; other statuses are ignored.
void PoolStatusChanged(const Center& center, const storage::PoolStatusChangedEvent& e) {
  if (ReportCommonPoolStatus(center, e)) return;
  if (e.status == storage::kPoolStatusKelvoStorageFound) {
    Alone(center, PoolMessage("KelvoStoragePoolFoundV1", e.pool_number, e.pool_id));
  } else if (e.status == storage::kPoolStatusNoDataProtectionYet) {
    Pair(center, NewSysEvent("storagePoolNoDataProtection",
                                 model::SysEventDataStoragePool{.pool = PoolParam(e.pool_id, e.pool_number)}),
         PoolMessage("StoragePoolLacksDataProtectionV1", e.pool_number, e.pool_id));
  }
}

// The action code picks the older event type and the catalog name together, so the two must be
// kept in step. Code 3, for example, gives storagePoolRepaired and StoragePoolRepairedV1. Unlisted
// codes return before the null names could be used.
void PoolActionCompleted(const Center& center, const storage::PoolActionCompletedEvent& e) {
  const char* type = nullptr;
  const char* name = nullptr;
  switch (e.pool_action) {
    case 2: type = "storagePoolSynced", name = "StoragePoolSyncedV1"; break;
    case 3: type = "storagePoolRepaired", name = "StoragePoolRepairedV1"; break;
    case 4: type = "storagePoolExpanded", name = "StoragePoolExpandedV1"; break;
    default: return;
  }
  CatalogMessage m = PoolMessage(name, e.pool_number, e.pool_id);
  m.Data("drives", systemevent::FormatDrivesTextWithEnclosure(e.disks)).Panel("drives", DrivesPanel(e.disks));
  // Only an expansion fills the mail fields. With two disks is_plural is true, with one it is
  // false.
  if (e.pool_action == 4) {
    m.Mail("pool_name", PoolDisplayName(e.pool_number))
        .Mail("disk_names", systemevent::FormatDrivesMailText(e.disks))
        .Mail("location", systemevent::GetPoolLocationText(e.disks))
        .MailFlag("is_plural", e.disks.size() > 1);
  }
  // The message is a named local because fields are added conditionally; it is moved here, so it
  // must not be touched afterwards.
  Pair(center, systemevent::GenPoolActionSysEvent(type, e.pool_id, e.pool_number, e.disks), std::move(m));
}

void CacheAdded(const Center& center, const storage::CacheAddedEvent& e) {
  if (e.status != storage::kOperationStatusSuccessful) return;
  // Exactly one slot selects the single-slot message, which carries a disk size and no mode. Other
  // counts take the branch that passes the mode in two text forms.
  if (e.slot_ids.size() == 1) {
    Pair(center,
         systemevent::GenCacheActionSysEvent("storageCacheAssignedWith1", e.pool_id, e.pool_number, e.mode, false),
         std::move(PoolMessage("SSDCacheAssignedOneSlotV1", e.pool_number, e.pool_id)
                       .Data("requiredDiskSize", std::string("1 TB"))));
  } else {
    Pair(center,
         systemevent::GenCacheActionSysEvent("storageCacheAssignedWith2", e.pool_id, e.pool_number, e.mode, false),
         std::move(PoolMessage("SSDCacheAssignedTwoSlotsV1", e.pool_number, e.pool_id)
                       .Data("mode", CacheModeText(e.mode))
                       .Data("capitalizedMode", CapitalizedCacheModeText(e.mode))));
  }
}

void CacheRemoved(const Center& center, const storage::CacheRemovedEvent& e) {
  if (!RemovalDone(e.status)) return;
  Pair(center, systemevent::GenCacheActionSysEvent("storageCacheRemoved", e.pool_id, e.pool_number, "", true),
       PoolMessage("SSDCacheRemovedV1", e.pool_number, e.pool_id));
}

// An update that leaves the mode as it was, such as one touching other settings, produces no
// event.
void CacheUpdated(const Center& center, const storage::CacheUpdatedEvent& e) {
  if (e.old_mode == e.mode) return;
  Pair(center, systemevent::GenCacheActionSysEvent("storageCacheModeUpdated", e.pool_id, e.pool_number, e.mode, true),
       std::move(PoolMessage("SSDCacheUpdatedV1", e.pool_number, e.pool_id)
                     .Data("mode", CacheModeText(e.mode))
                     .Data("capitalizedMode", CapitalizedCacheModeText(e.mode))));
}

// Fires only on the step into the not-found status. A repeated not-found report and a recovery
// from it are both silent, so one loss gives one event.
void CacheStatusChanged(const Center& center, const storage::CacheStatusChangedEvent& e) {
  if (e.old_status == storage::kCacheStatusStorageNotFound || e.status != storage::kCacheStatusStorageNotFound) return;
  // The list wins over the single id: with pool_ids {"a", "b"} the event names "a". Both operands
  // are const string lvalues, so this binds into e without a copy and is valid only while e is.
  const std::string& pool_id = e.pool_ids.empty() ? e.pool_id : e.pool_ids.front();
  Pair(center, systemevent::GenCacheActionSysEvent("storageCacheNotFound", pool_id, e.pool_number, "", true),
       CatalogMessage("SSDCacheNotFoundV1"));
}

// Fixes the third argument so that the function has the two-parameter shape of the other handlers
// registered below.
void SmartTestUpdated(const Center& center, const storage::DiskSmartTestUpdatedEvent& e) {
  ReportSmartTest(center, e, true);
}

// Ties each event name to its handler and gathers the resulting subscriptions in one object for
// the caller to hold. A handler takes the center and its own event type, so the name and the
// function on a line must belong together.
Subscriptions Register(const Center& center, const Lookup& lookup) {
  Subscriptions out;
  using namespace storage;
  On(out, center, lookup, kEventPoolAdded, &ReportPoolAdded);
  On(out, center, lookup, kEventPoolUpdated, &PoolUpdated);
  On(out, center, lookup, kEventPoolRemoved, &ReportPoolRemoved);
  On(out, center, lookup, kEventPoolStatusChanged, &PoolStatusChanged);
  On(out, center, lookup, kEventPoolActionCompleted, &PoolActionCompleted);
  On(out, center, lookup, kEventDiskStateChanged, &ReportDiskStateChanged);
  On(out, center, lookup, kEventCacheAdded, &CacheAdded);
  On(out, center, lookup, kEventCacheRemoved, &CacheRemoved);
  On(out, center, lookup, kEventCacheUpdated, &CacheUpdated);
  On(out, center, lookup, kEventCacheStatusChanged, &CacheStatusChanged);
  On(out, center, lookup, kEventDiskSmartTestUpdated, &SmartTestUpdated);
  return out;
}

}  // namespace

// Both overloads end in Register and differ only in where the observables come from, so a service
// and a bare bus get the same eleven handlers.
Subscriptions OnStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center, storage::Service& service) {
  return Register(center, ObservablesOf(service));
}

Subscriptions OnStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center, const storage::EventBus& bus) {
  return Register(center, ObservablesOf(bus));
}

}  // namespace sundrel::storageevents
