#pragma once

// The storage service's changes as client notifications to the drive
// administrators: one subscriber per storage topic clients follow, the
// disk rates pushed only when they change, and the pool-initialisation
// state from the multi-pool manager's provision-state hook.
//
//   storage_subscriptions = file_system_type == "ZFS" ? OnZFSStorageV2Changed(manager, service)
//                                                     : OnStorageV2Changed(manager, service);
//   handle = pools.AddOnProvisionStateUpdatedCallback(OnProvisionStateUpdated(*manager));
//
// Subscribers run in the publishing task and hold the manager, so one under
// way when its subscription is taken back still finds it. The subscriptions
// last until the registrations returned go (each keeps its topic's
// observable); the provision-state hook needs the manager to outlive it.

#include <memory>
#include <vector>

#include "internal/notification/manager.h"
#include "internal/storage/multipool/manager.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
class Service;
}  // namespace sundrel::storage

namespace sundrel::notification {

// One registration per topic followed, in the order made.
using StorageSubscriptions = std::vector<std::shared_ptr<vask::observer::subject::Registrations>>;

[[nodiscard]] StorageSubscriptions OnStorageV2Changed(std::shared_ptr<Manager> manager, storage::Service& service);
[[nodiscard]] StorageSubscriptions OnZFSStorageV2Changed(std::shared_ptr<Manager> manager, storage::Service& service);
storage::multipool::OnProvisionStateUpdatedFn OnProvisionStateUpdated(Manager& manager);

// The subscriber of "disk.stat.updated": a value is pushed when its slot's
// read and write rates differ from the last pushed (the first always).
// Values of another type and readings without a time are ignored.
vask::observer::subscriber::Callback NewDiskIOStatSubscriber(Manager& manager);

}  // namespace sundrel::notification
