#pragma once

// The storage change detectors: they subscribe to the storage service's
// event topics and turn each delivered record into system events, a legacy
// event with a catalog message through the event center, or the message
// alone.
//
//   // start-up, after the event center and the storage service exist and
//   // before the pool manager starts, exactly once:
//   if (file_system_type != "ZFS") OnStorageV2Changed(center, *storage_service);
//   else OnZFSStorageV2Changed(center, *storage_service);
//
// The detectors keep no state: every decision is made from the one record,
// which carries the old value beside the new one where a change matters; a
// record equal to the topic's previous one is never delivered by the bus.
// A record that matches no rule is ignored without a trace. The callbacks
// run in the publishing thread, never fail and never log; the subscriptions
// last for the life of the process.

#include <memory>

#include "internal/eventcenter/center.h"
#include "internal/storage/event_bus.h"
#include "internal/storage/service.h"

namespace sundrel::storageevents {

// The LVM/Btrfs detector: one subscriber on each of its eleven topics.
void OnStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center, storage::Service& service);
void OnStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center, const storage::EventBus& bus);

// The ZFS detector: one subscriber on each of its sixteen topics.
void OnZFSStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center, storage::Service& service);
void OnZFSStorageV2Changed(std::shared_ptr<eventcenter::EventCenter> center, const storage::EventBus& bus);

}  // namespace sundrel::storageevents
