#pragma once

// What the two detectors report alike: the common texts and legacy
// parameters, disk state changes, pool removals and failures, and SMART
// tests. Internal to this folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/eventcenter/center.h"
#include "internal/storageevents/detector.h"
#include "internal/model/sys_event.h"
#include "internal/storageevents/message.h"
#include "internal/storage/event_bus.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::sysevent {
class PanelDataHardDrives;  // proto/sysevent/panel.pb.h
}  // namespace sundrel::sysevent

namespace sundrel::storageevents {

using Center = std::shared_ptr<eventcenter::EventCenter>;
using model::SysEventDataParam;

inline constexpr std::string_view kActionText = "Control Plane / Storage";
inline constexpr std::string_view kAffectedDrive = "An affected drive";
inline constexpr std::string_view kHostAdmin = "Host Admin";

SysEventDataParam Param(std::string id, std::string text);
SysEventDataParam TextParam(std::string text);
SysEventDataParam PoolParam(const std::string& pool_id, int pool_number);
SysEventDataParam ActionParam();

// A pool or cache message naming its pool in its data and panel.
CatalogMessage PoolMessage(std::string_view name, int pool_number, const std::string& pool_id);
sysevent::PanelDataHardDrives DrivesPanel(const std::vector<storage::DiskName>& disks);

void Pair(const Center& center, model::SysEvent event, CatalogMessage message);
void Alone(const Center& center, CatalogMessage message);

// The observable of a topic.
using Lookup = std::function<std::shared_ptr<vask::observer::subject::Observable>(std::string_view)>;

Lookup ObservablesOf(storage::Service& service);
Lookup ObservablesOf(const storage::EventBus& bus);

// Registers `report` for the topic's records, each handed over with the
// center, through a registration appended to `out`.
template <typename T>
void On(Subscriptions& out, const Center& center, const Lookup& lookup, std::string_view topic,
        void (*report)(const Center&, const T&));

// A registration appended to `out` over the observable, which it keeps.
vask::observer::subject::Registrations& Follow(Subscriptions& out,
                                               std::shared_ptr<vask::observer::subject::Observable> observable);

// A removal whose outcome is "failed" left the pool or cache in place with
// its data, so it is not reported as done.
bool RemovalDone(const storage::OperationStatus& status);

// "RAID 1" for "raid1" and the other five known levels; "" for any other.
std::string RaidTypeText(const storage::RaidLevel& level);
// "read-only", "read-write", else "".
std::string CacheModeText(const storage::CacheMode& mode);
// The same with its first letter upper-cased.
std::string CapitalizedCacheModeText(const storage::CacheMode& mode);
// "Quick", "Extended", else "".
std::string SmartTestTypeText(const storage::SmartTestType& type);

// "pool.added" of either backend.
void ReportPoolAdded(const Center& center, const storage::PoolAddedEvent& e);
// "pool.removed" of either backend.
void ReportPoolRemoved(const Center& center, const storage::PoolRemovedEvent& e);
// "atRisk", "failed" and "storageNotFound" of "pool.status.changed"; false
// for other statuses.
bool ReportCommonPoolStatus(const Center& center, const storage::PoolStatusChangedEvent& e);
// The four checks of "disk.state.changed", in order.
void ReportDiskStateChanged(const Center& center, const storage::DiskStateChangedEvent& e);
// "disk.smart.test.updated"; `report_failed` adds the result "failed".
void ReportSmartTest(const Center& center, const storage::DiskSmartTestUpdatedEvent& e, bool report_failed);

template <typename T>
void On(Subscriptions& out, const Center& center, const Lookup& lookup, std::string_view topic,
        void (*report)(const Center&, const T&)) {
  auto observable = lookup(topic);
  if (!observable) return;
  Follow(out, std::move(observable)).Register(vask::observer::subscriber::New([center, report](const std::any& value) {
    // The bus always carries the topic's record; anything else is not ours.
    if (const T* record = std::any_cast<T>(&value)) report(center, *record);
  }));
}

}  // namespace sundrel::storageevents
