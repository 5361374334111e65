#pragma once

// The storage change detectors: they subscribe to the storage service's
// event topics and turn each delivered record into system events, a legacy
// event with a catalog message through the event center, or the message
// alone.
//
//   // start-up, after the event center and the storage service exist and
//   // before the pool manager starts, exactly once:
//   subscriptions = file_system_type != "ZFS" ? OnStorageV2Changed(center, *storage_service)
//                                             : OnZFSStorageV2Changed(center, *storage_service);
//
// The detectors keep no state: every decision is made from the one record,
// which carries the old value beside the new one where a change matters; a
// record equal to the topic's previous one is never delivered by the bus.
// A record that matches no rule is ignored without a trace. The callbacks
// run in the publishing thread, never fail and never log, and hold the
// center. The subscriptions last until the registrations returned go; each
// keeps its topic's observable until then.

#include <memory>
#include <vector>

#include "internal/eventcenter/center.h"
#include "internal/storage/event_bus.h"
#include "internal/storage/service.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::storageevents {

// One registration per topic followed, in the order made.
using Subscriptions = std::vector<std::shared_ptr<vask::observer::subject::Registrations>>;

// The LVM/Btrfs detector: one subscriber on each of its eleven topics.
[[nodiscard]] Subscriptions OnStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center,
                                               storage::Service& service);
[[nodiscard]] Subscriptions OnStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center,
                                               const storage::EventBus& bus);

// The ZFS detector: one subscriber on each of its sixteen topics.
[[nodiscard]] Subscriptions OnZFSStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center,
                                                  storage::Service& service);
[[nodiscard]] Subscriptions OnZFSStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center,
                                                  const storage::EventBus& bus);

}  // namespace sundrel::storageevents
