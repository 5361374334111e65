// The ZFS storage change detector.

#include <fmt/format.h>

#include "internal/storageevents/detector.h"
#include "internal/storageevents/reports.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/storage_texts.h"
#include "proto/sysevent/panel.pb.h"

namespace sundrel::storageevents {

namespace {

using model::NewSysEvent;
using systemevent::GetDiskTextWithEnclosure;
using systemevent::PoolDisplayName;

// A cache message naming the pools the cache serves.
CatalogMessage PoolsMessage(std::string_view name, const std::vector<int>& numbers,
                            const std::vector<std::string>& ids) {
  // The panel is filled from the pool numbers and ids together, while the text uses the numbers
  // alone. Both lists should therefore describe the same pools.
  sysevent::PanelDataStoragePools panel;
  for (auto& p : systemevent::GetStoragePoolsPanelData(numbers, ids)) *panel.add_storagepools() = std::move(p);
  CatalogMessage m(name);
  m.Data("storagePools", systemevent::FormatStoragePoolsText(numbers)).Panel("storagePools", panel);
  return m;
}

std::string DiskText(const storage::DiskName& d) {
  return GetDiskTextWithEnclosure(d.type, d.slot_id, d.enclosure_type, d.enclosure_index);
}

CatalogMessage DriveMessage(std::string_view name, const storage::DiskName& d) {
  CatalogMessage m(name);
  m.Data("drive", DiskText(d)).Panel("drive", DrivePanel(d.slot_id));
  return m;
}

// The index is written twice in different forms: for 2 the panel holds "2" and the text reads
// "Enclosure 2".
CatalogMessage EnclosureMessage(std::string_view name, std::uint32_t index) {
  sysevent::PanelDiskEnclosure panel;
  panel.set_index(fmt::format("{}", index));
  CatalogMessage m(name);
  m.Data("diskEnclosure", fmt::format("Enclosure {}", index)).Panel("diskEnclosure", panel);
  return m;
}

// Stricter than RemovalDone: a status that is neither "successful" nor "failed" passes there but
// is refused here. Swapping the two changes which records are reported.
bool Successful(const storage::OperationStatus& status) { return status == storage::kOperationStatusSuccessful; }

void PoolActionCompleted(const Center& center, const storage::PoolActionCompletedEvent& e) {
  // Other pool actions are dropped here, before any text is built.
  if (e.pool_action != 4) return;  // expanding
  // Besides the data and panel parts, this message fills a mail part from the same disk list. Its
  // plural flag turns true from two disks on, so one added disk gives false. The std::move is
  // needed because the chain ends in a reference and a CatalogMessage can only be moved.
  Pair(center, systemevent::GenPoolActionSysEvent("storagePoolExpanded", e.pool_id, e.pool_number, e.disks),
       std::move(PoolMessage("StoragePoolExpandedV1", e.pool_number, e.pool_id)
                     .Data("drives", systemevent::FormatDrivesTextWithEnclosure(e.disks))
                     .Panel("drives", DrivesPanel(e.disks))
                     .Mail("pool_name", PoolDisplayName(e.pool_number))
                     .Mail("disk_names", systemevent::FormatDrivesMailText(e.disks))
                     .Mail("location", systemevent::GetPoolLocationText(e.disks))
                     .MailFlag("is_plural", e.disks.size() > 1)));
}

void PoolStatusChanged(const Center& center, const storage::PoolStatusChangedEvent& e) {
  // The shared statuses come first and end the function when handled, so a record is reported
  // once. The two statuses below have no legacy event and go out as messages alone; any other
  // status is silent.
  if (ReportCommonPoolStatus(center, e)) return;
  if (e.status == storage::kPoolStatusSuspended) {
    Alone(center, std::move(PoolMessage("StoragePoolSuspendedV1", e.pool_number, e.pool_id)
                                .Mail("pool_name", PoolDisplayName(e.pool_number))));
  } else if (e.status == storage::kPoolStatusDorvoStorageFound) {
    Alone(center, PoolMessage("DorvoStoragePoolFoundV1", e.pool_number, e.pool_id));
  }
}

void DiskOnlined(const Center& center, const storage::DiskOnlinedEvent& e) {
  if (Successful(e.status)) Alone(center, DriveMessage("DriveOnlinedV1", e.disk_name));
}

void DiskOfflined(const Center& center, const storage::DiskOfflinedEvent& e) {
  if (Successful(e.status)) Alone(center, DriveMessage("DriveOfflinedV1", e.disk_name));
}

void DiskReplaced(const Center& center, const storage::DiskReplacedEvent& e) {
  // One record can hold several replacements with separate outcomes. A replacement that did not
  // succeed is skipped without holding back the others, and each successful one gets its own
  // message.
  for (const auto& r : e.replaces) {
    if (!Successful(r.status)) continue;
    CatalogMessage m("DriveReplacedV1");
    m.Data("drive", r.old_disk_name.String())
        .Data("newDrive", DiskText(r.new_disk_name))
        .Panel("drive", DrivePanel(r.new_disk_name.slot_id));
    Alone(center, std::move(m));
  }
}

void DiskRemovedFromPool(const Center& center, const storage::DiskRemovedFromPoolEvent& e) {
  if (!Successful(e.status)) return;
  // This message takes its pool under "pool", where PoolMessage uses "storagePool", and it carries
  // no pool panel.
  Alone(center,
        std::move(DriveMessage("DriveRemovedFromPoolV1", e.disk_name).Data("pool", PoolDisplayName(e.pool_number))));
}

void CacheAdded(const Center& center, const storage::CacheAddedEvent& e) {
  if (!Successful(e.status)) return;
  // The name depends on the number of cache slots, not of pools. Exactly one slot picks the
  // one-slot message and any other count the two-slot one; the pools served are listed either way.
  Alone(center, PoolsMessage(e.slot_ids.size() == 1 ? "SSDCacheAssignedOneSlotZFSV1" : "SSDCacheAssignedTwoSlotsZFSV1",
                             e.pool_numbers, e.pool_ids));
}

void CacheRemoved(const Center& center, const storage::CacheRemovedEvent& e) {
  // Uses the looser test for removals, so only a "failed" outcome is held back, whereas adding or
  // updating a cache must be "successful" to be reported.
  if (!RemovalDone(e.status)) return;
  Pair(center, systemevent::GenCacheActionSysEventForZFS("storageCacheRemoved", e.pool_ids, e.pool_numbers, true),
       PoolsMessage("SSDCacheRemovedZFSV1", e.pool_numbers, e.pool_ids));
}

void CacheUpdated(const Center& center, const storage::CacheUpdatedEvent& e) {
  if (Successful(e.status)) Alone(center, PoolsMessage("SSDCachePoolAssignmentChangedV1", e.pool_numbers, e.pool_ids));
}

void CacheStatusChanged(const Center& center, const storage::CacheStatusChangedEvent& e) {
  // Reports only the step into "storage not found". Going from another status to it is reported
  // once; a record where it was already the old status is silent, as is one that leaves it.
  if (e.old_status == storage::kCacheStatusStorageNotFound || e.status != storage::kCacheStatusStorageNotFound) return;
  // The pools are named only in the legacy event; the message is sent with no fields filled.
  Pair(center, systemevent::GenCacheActionSysEventForZFS("storageCacheNotFound", e.pool_ids, e.pool_numbers, true),
       CatalogMessage("SSDCacheNotFoundV1"));
}

void ExpansionConnected(const Center& center, const storage::ExpansionConnectedEvent& e) {
  // A connection has only a catalog message, while the disconnection below also sends a legacy
  // event.
  Alone(center, EnclosureMessage("DiskEnclosureConnectedV1", e.expansion_index));
}

void ExpansionDisconnected(const Center& center, const storage::ExpansionDisconnectedEvent& e) {
  Pair(center,
       NewSysEvent("storageDiskEnclosureDisconnected",
                   model::SysEventDataStorageDiskEnclosure{
                       .disk_enclosure = TextParam(fmt::format("Enclosure {}", e.expansion_index))}),
       EnclosureMessage("DiskEnclosureDisconnectedV1", e.expansion_index));
}

// A test that ends "failed" with the result "failed" is not reported here.
void SmartTestUpdated(const Center& center, const storage::DiskSmartTestUpdatedEvent& e) {
  ReportSmartTest(center, e, false);
}

// Ties each topic to its handler through On, which looks the observable up at once. A topic
// without an observable is skipped, so the result can hold fewer entries than there are calls
// here. The handlers hold their own shared pointer to the center and keep it alive as long as they
// exist.
Subscriptions Register(const Center& center, const Lookup& lookup) {
  Subscriptions out;
  using namespace storage;
  // The record type is taken from the handler's parameter. It must be exactly the type the topic
  // carries: with another type the cast in On gives null and the record is dropped without a sign.
  On(out, center, lookup, kEventPoolAdded, &ReportPoolAdded);
  On(out, center, lookup, kEventPoolActionCompleted, &PoolActionCompleted);
  On(out, center, lookup, kEventPoolRemoved, &ReportPoolRemoved);
  On(out, center, lookup, kEventPoolStatusChanged, &PoolStatusChanged);
  On(out, center, lookup, kEventDiskStateChanged, &ReportDiskStateChanged);
  On(out, center, lookup, kEventDiskOnlined, &DiskOnlined);
  On(out, center, lookup, kEventDiskOfflined, &DiskOfflined);
  On(out, center, lookup, kEventDiskReplaced, &DiskReplaced);
  On(out, center, lookup, kEventDiskRemovedFromPool, &DiskRemovedFromPool);
  On(out, center, lookup, kEventCacheAdded, &CacheAdded);
  On(out, center, lookup, kEventCacheRemoved, &CacheRemoved);
  On(out, center, lookup, kEventCacheUpdated, &CacheUpdated);
  On(out, center, lookup, kEventCacheStatusChanged, &CacheStatusChanged);
  On(out, center, lookup, kEventExpansionConnected, &ExpansionConnected);
  On(out, center, lookup, kEventExpansionDisconnected, &ExpansionDisconnected);
  On(out, center, lookup, kEventDiskSmartTestUpdated, &SmartTestUpdated);
  return out;
}

}  // namespace

// The lookup refers to the service only while Register runs and is gone when this returns. What
// stays behind is the list of registrations, each holding its observable.
Subscriptions OnZFSStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center, storage::Service& service) {
  return Register(center, ObservablesOf(service));
}

// Takes the same records from a bus instead of the service, through the same handlers, so both
// sources report alike.
Subscriptions OnZFSStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center, const storage::EventBus& bus) {
  return Register(center, ObservablesOf(bus));
}

}  // namespace sundrel::storageevents
