/*
 * Turns storage records into reports for the event center. A Report function first decides from
 * the record's status or flags whether there is anything to say, then builds the legacy event and
 * the catalog message from the same ids and texts. Pair hands both over; Alone is for reports with
 * no legacy event. No state is kept between records, so the same record handed in twice is
 * reported twice. Catalog field names are plain strings, and a misspelt one leaves its field unset
 * without an error.
 */
#include "internal/storageevents/reports.h"

#include <map>
#include <optional>

#include "internal/systemevent/builders.h"
#include "internal/systemevent/storage_texts.h"
#include "internal/systemevent/texts.h"
#include "proto/sysevent/panel.pb.h"
#include "vask/strings/strings.h"

namespace sundrel::storageevents {

using model::NewSysEvent;
using systemevent::GetDiskTextWithEnclosure;

SysEventDataParam Param(std::string id, std::string text) {
  SysEventDataParam p;
  p.id = std::move(id);
  p.text = std::move(text);
  return p;
}

SysEventDataParam TextParam(std::string text) { return Param({}, std::move(text)); }

SysEventDataParam PoolParam(const std::string& pool_id, int pool_number) {
  return Param(pool_id, systemevent::PoolDisplayName(pool_number));
}

SysEventDataParam ActionParam() { return TextParam(std::string(kActionText)); }

// Returning the local moves it: a CatalogMessage owns its message through a unique_ptr and cannot
// be copied. Callers chain further fields onto the result, and because the chained calls return a
// reference, they need std::move around the whole chain to pass it on by value.
CatalogMessage PoolMessage(std::string_view name, int pool_number, const std::string& pool_id) {
  CatalogMessage m(name);
  m.Data("storagePool", systemevent::PoolDisplayName(pool_number)).Panel("storagePool", PoolPanel(pool_id));
  return m;
}

sysevent::PanelDataHardDrives DrivesPanel(const std::vector<storage::DiskName>& disks) {
  sysevent::PanelDataHardDrives panel;
  for (auto& d : systemevent::GetHardDrivesPanelData(disks)) *panel.add_drives() = std::move(d);
  return panel;
}

// The center is called even when the catalog does not hold the message. Take then gives null and
// the legacy event still goes out.
void Pair(const Center& center, model::SysEvent event, CatalogMessage message) {
  center->ProcessAndReportNewEvent(std::move(event), message.Take());
}

// Unlike in Pair, a message the catalog does not hold means no report at all, since there is no
// legacy event to fall back on.
void Alone(const Center& center, CatalogMessage message) {
  if (auto m = message.Take()) center->ReportNewEventOnly(std::move(m));
}

// The lambda keeps a reference, so the lookup must not outlive the service. The same holds for the
// bus in the overload below.
Lookup ObservablesOf(storage::Service& service) {
  return [&service](std::string_view topic) { return service.EventObservable(topic); };
}

Lookup ObservablesOf(const storage::EventBus& bus) {
  return [&bus](std::string_view topic) { return bus.Observable(topic); };
}

// The result refers to an object held by a shared_ptr, not to a slot of `out`, so it stays valid
// when later calls make `out` grow. A null observable is not caught here; On returns before it
// gets this far.
vask::observer::subject::Registrations& Follow(Subscriptions& out,
                                               std::shared_ptr<vask::observer::subject::Observable> observable) {
  // The observable may be a detached one nobody else holds: the
  // registrations keep it until they have taken theirs back.
  out.push_back(std::make_shared<vask::observer::subject::Registrations>(std::move(observable)));
  return *out.back();
}

// Only "failed" counts as not done. A status that is neither "failed" nor "successful" still lets
// the removal be reported, which is looser than the test in ReportPoolAdded.
bool RemovalDone(const storage::OperationStatus& status) { return status != storage::kOperationStatusFailed; }

std::string RaidTypeText(const storage::RaidLevel& level) {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"raid0", "RAID 0"}, {"raid1", "RAID 1"}, {"raid4", "RAID 4"},
      {"raid5", "RAID 5"}, {"raid6", "RAID 6"}, {"raid10", "RAID 10"}};
  // The match is exact and case-sensitive: "raid10" gives "RAID 10", while "RAID10" gives an empty
  // string.
  const auto it = texts.find(level);
  return it == texts.end() ? std::string() : it->second;
}

std::string CacheModeText(const storage::CacheMode& mode) {
  if (mode == storage::kCacheModeReadOnly) return "read-only";
  if (mode == storage::kCacheModeReadWrite) return "read-write";
  return {};
}

std::string CapitalizedCacheModeText(const storage::CacheMode& mode) {
  std::string text = CacheModeText(mode);
  // An unknown mode gives an empty text, which has no first letter to change. Otherwise only that
  // letter changes: "read-only" becomes "Read-only".
  if (!text.empty()) text[0] = vask::strings::UpperAscii(text[0]);
  return text;
}

std::string SmartTestTypeText(const storage::SmartTestType& type) {
  if (type == storage::kSmartTestTypeQuick) return "Quick";
  if (type == storage::kSmartTestTypeExtended) return "Extended";
  return {};
}

void ReportPoolAdded(const Center& center, const storage::PoolAddedEvent& e) {
  // Anything but "successful" is dropped, so a pool whose creation failed is never announced.
  if (e.status != storage::kOperationStatusSuccessful) return;
  Pair(center, systemevent::GenPoolActionSysEvent("storagePoolCreated", e.pool_id, e.pool_number, e.disks),
       std::move(PoolMessage("StoragePoolCreatedV1", e.pool_number, e.pool_id)
                     .Data("drives", systemevent::FormatDrivesTextWithEnclosure(e.disks))
                     .Panel("drives", DrivesPanel(e.disks))));
}

void ReportPoolRemoved(const Center& center, const storage::PoolRemovedEvent& e) {
  if (!RemovalDone(e.status)) return;
  // A pool removed together with its cache gives one report under a combined name, not one for the
  // pool and another for the cache. Both names must switch together so that the legacy event and
  // the message tell the same story.
  const char* type = e.has_cache ? "storagePoolCacheRemoved" : "storagePoolRemoved";
  const char* name = e.has_cache ? "StoragePoolAndSsdCacheRemovedV1" : "StoragePoolRemovedV1";
  Pair(center, NewSysEvent(type, model::SysEventDataStoragePool{.pool = PoolParam(e.pool_id, e.pool_number)}),
       PoolMessage(name, e.pool_number, e.pool_id));
}

// The result tells the caller whether the status was dealt with here. A detector calls this first
// and looks at its own further statuses only on false, so returning true without a report would
// lose the record.
bool ReportCommonPoolStatus(const Center& center, const storage::PoolStatusChangedEvent& e) {
  if (e.status == storage::kPoolStatusStorageNotFound) {
    Pair(center,
         NewSysEvent("storagePoolNotFound", model::SysEventDataStoragePool{.pool = PoolParam(e.pool_id, e.pool_number),
                                                                           .action = ActionParam()}),
         PoolMessage("StoragePoolNotFoundV1", e.pool_number, e.pool_id));
    return true;
  }
  const bool at_risk = e.status == storage::kPoolStatusAtRisk;
  if (!at_risk && e.status != storage::kPoolStatusFailed) return false;
  const auto& failed = e.failed_disks;
  const bool plural = failed.size() > 1;
  // The record may name no failed disk. The text then falls back to the general wording, `plural`
  // is false and the singular message is used.
  const std::string drives =
      failed.empty() ? std::string(kAffectedDrive) : systemevent::FormatDrivesMailText(failed);

  model::SysEventDataStoragePool data{.pool = PoolParam(e.pool_id, e.pool_number),
                                      .disks = TextParam(drives),
                                      .action = ActionParam()};
  // Set only for several disks; with none or one the parameter stays unset rather than carrying
  // "false".
  if (plural) data.is_plural = TextParam("true");

  // The catalog name is put together from two choices. An at-risk pool with two failed disks gives
  // "StoragePoolArrayAtRiskMultipleV1"; a failed pool with one gives
  // "StoragePoolArrayFailedSingleV1". Both parts must stay in step with the catalog, as an unknown
  // name yields no message.
  std::string name = at_risk ? "StoragePoolArrayAtRisk" : "StoragePoolArrayFailed";
  name += plural ? "MultipleV1" : "SingleV1";
  CatalogMessage message = PoolMessage(name, e.pool_number, e.pool_id);
  // The two forms declare different fields, "drives" with a list panel and "drive" with a single
  // one. Filling the wrong one would leave the message without its disks.
  if (plural) {
    message.Data("drives", drives).Panel("drives", DrivesPanel(failed));
  } else {
    message.Data("drive", drives);
    // With an empty list there is no slot to point at, and front() would be undefined, so the
    // panel is left out.
    if (failed.size() == 1) message.Panel("drive", DrivePanel(failed.front().slot_id));
  }
  Pair(center, NewSysEvent(at_risk ? "storagePoolAtRisk" : "storagePoolFailed", data), std::move(message));
  return true;
}

namespace {

// A message about the disk of the record: its text and its panel.
CatalogMessage DiskMessage(std::string_view name, const std::string& disk_text, const std::string& slot_id) {
  CatalogMessage m(name);
  m.Data("drive", disk_text).Panel("drive", DrivePanel(slot_id));
  return m;
}

}  // namespace

// Runs four independent checks, so one record can give several reports, in the order A to D. A
// disk that is not a spare and goes from scanning to failed gives storageDriveFailed from A and
// then storageDriveInsertedHasErrors from B.
void ReportDiskStateChanged(const Center& center, const storage::DiskStateChangedEvent& e) {
  const std::string text = GetDiskTextWithEnclosure(e.type, e.slot_id, e.enclosure_type, e.enclosure_index);
  const SysEventDataParam disk = Param(e.slot_id, text);
  // A record without a recommended size leaves the size out of the texts
  // rather than asking for a "0 GB" disk.
  const std::optional<std::string> size =
      e.recommended_disk_size == 0
          ? std::nullopt
          : std::optional<std::string>(
                systemevent::GetHumanReadableSizeForLimit(static_cast<std::int64_t>(e.recommended_disk_size)));
  // Returns the message it was given, with or without the size, so that it can wrap a chain. The
  // message must outlive the call; here it is a temporary that lives until the enclosing Pair call
  // ends.
  auto with_size = [&](CatalogMessage& m) -> CatalogMessage& { return size ? m.Data("requiredDiskSize", *size) : m; };
  const bool troubled = e.new_state == storage::kDiskStateAtRisk || e.new_state == storage::kDiskStateFailed;

  auto drive_event = [&](const char* type, bool with_action) {
    model::SysEventDataStorageDrive data{.disk = disk};
    if (with_action) data.action = ActionParam();
    return NewSysEvent(type, data);
  };
  // Shared by the at-risk, failed and too-small spare reports, which tell the user what type and
  // size of disk is needed. An unknown size becomes an empty optional.
  auto spare_sized = [&](const char* type) {
    return NewSysEvent(type, model::SysEventDataStorageGlobalSpare{.disk = disk,
                                                                   .required_disk_type = TextParam(e.type),
                                                                   .required_disk_size = size ? model::OptParam(TextParam(*size))
                                                                                              : model::OptParam()});
  };

  // A: the new state.
  if (troubled) {
    const bool at_risk = e.new_state == storage::kDiskStateAtRisk;
    // A troubled spare asks for a replacement by type and size, while another disk gets the plain
    // drive report with the action text.
    if (e.is_global_hot_spare) {
      Pair(center, spare_sized(at_risk ? "storageGlobalSpareAtRisk" : "storageGlobalSpareFailed"),
           std::move(with_size(DiskMessage(at_risk ? "GlobalHotSpareAtRiskV1" : "GlobalHotSpareFailedV1", text, e.slot_id)
                                   .Data("requiredDiskType", e.type))));
    } else {
      Pair(center, drive_event(at_risk ? "storageDriveAtRisk" : "storageDriveFailed", true),
           DiskMessage(at_risk ? "DriveAtRiskV1" : "DriveFailedV1", text, e.slot_id));
    }
  } else if (e.new_state == storage::kDiskStateRepairing) {
    // Every member of a degraded pool turns "repairing" while it rebuilds;
    // only a global hot spare doing so has been swapped in.
    if (e.is_global_hot_spare) {
      Pair(center,
           NewSysEvent("storageGlobalSpareSwipedIn",
                       model::SysEventDataStorageGlobalSpare{.disk = disk,
                                                             .pool = PoolParam(e.pool_id, e.pool_number)}),
           std::move(DiskMessage("GlobalHotSpareSwipedInV1", text, e.slot_id)
                         .Data("storagePool", systemevent::PoolDisplayName(e.pool_number))
                         .Panel("storagePool", PoolPanel(e.pool_id))));
    }
  } else if (e.new_state == storage::kDiskStateEmpty) {
    Pair(center, drive_event("storageDriveRemoved", false), DiskMessage("DriveRemovedV1", text, e.slot_id));
  }

  // B: a disk that has just been scanned.
  if (e.old_state == storage::kDiskStateScanning) {
    // Looks at the old state, so it runs in addition to A. Any new state other than at risk or
    // failed counts as a good insertion.
    if (troubled) {
      Pair(center, drive_event("storageDriveInsertedHasErrors", true),
           DiskMessage("DriveInsertedContainsErrorsV1", text, e.slot_id));
    } else {
      Pair(center, drive_event("storageDriveInsertedOptimal", false), DiskMessage("DriveInsertedV1", text, e.slot_id));
    }
  }

  // C: a new global hot spare, by how far it fits.
  if (e.is_new_global_hot_spare) {
    // The spare counts as assigned without limits only for the "none" type. A type outside the
    // three handled below gives no report.
    const auto& limit = e.limited_global_hot_spare_type;
    if (limit == storage::kLimitedGlobalHotSpareNone) {
      Pair(center, NewSysEvent("storageGlobalSpareAssigned", model::SysEventDataStorageGlobalSpare{.disk = disk}),
           DiskMessage("GlobalHotSpareAssignedV1", text, e.slot_id));
    } else if (limit == storage::kLimitedGlobalHotSpareSmaller) {
      Pair(center, spare_sized("storageGlobalSpareSmaller"),
           std::move(with_size(DiskMessage("LimitedHotSpareCompatibilitySmallSizeV1", text, e.slot_id)
                                   .Data("requiredDiskType", e.type))));
    } else if (limit == storage::kLimitedGlobalHotSpareSectorNotSupported) {
      Pair(center,
           systemevent::GenGlobalHotSpareSectorFormatNotSupportedSysEvent(e.ToDiskName(), e.sector_format,
                                                                          e.same_sector_format_disk_names),
           std::move(DiskMessage("LimitedHotSpareCompatibilitySectorFormatV1", text, e.slot_id)
                         .Data("sectorFormat", e.sector_format)
                         .Data("compatibleDrives",
                               systemevent::FormatDrivesMailText(e.same_sector_format_disk_names))));
    }
  }

  // D: a global hot spare given up.
  if (e.is_removed_global_hot_spare) {
    Pair(center, NewSysEvent("storageGlobalSpareRemoved", model::SysEventDataStorageGlobalSpare{.disk = disk}),
         DiskMessage("GlobalHotSpareRemovedV1", text, e.slot_id));
  }
}

// Sends catalog messages only, with no legacy event. The status and result pick the name; a
// combination without a name, such as a test still running, ends the function before anything is
// built.
void ReportSmartTest(const Center& center, const storage::DiskSmartTestUpdatedEvent& e, bool report_failed) {
  if (!e.smart_test) return;
  const auto& test = *e.smart_test;
  std::string name;
  if (test.status == "successful") {
    name = "SmartTestCompletedV1";
  } else if (test.status == "cancelled") {
    name = "SmartTestAbortedV1";
  } else if (test.status == "failed") {
    // The result matters only for a test that ended as "failed". With `report_failed` false, the
    // result "failed" matches none of the later branches either, so the name stays empty and
    // nothing is sent.
    if (test.result == "failed" && report_failed) name = "SmartTestFailedV1";
    else if (test.result == "interrupted") name = "SmartTestInterruptedV1";
    else if (test.result == "attentionRequired") name = "ExtendedSmartTestWarningDetectedV1";
    else if (test.result == "extendedTestRecommended") name = "QuickSmartTestWarningDetectedV1";
  }
  if (name.empty()) return;

  CatalogMessage m(name);
  m.Data("drive", systemevent::GetSmartTestDiskText(e.type, e.slot_id, e.is_cache_slots))
      .Data("smartTestType", SmartTestTypeText(test.type))
      .Data("_slotId", e.slot_id)
      .DataFlag("_isCacheSlots", e.is_cache_slots)
      .Data("_serial", e.serial)
      .Panel("drive", DrivePanel(e.slot_id));
  // Only a cancelled test names who stopped it. An empty `aborted_by` is shown as "Host Admin", so
  // the text never has a blank name.
  if (test.status == "cancelled") m.Data("admin", test.aborted_by.empty() ? std::string(kHostAdmin) : test.aborted_by);
  Alone(center, std::move(m));
}

}  // namespace sundrel::storageevents
