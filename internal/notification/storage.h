#pragma once

// The storage service's changes as client notifications to the drive
// administrators: one subscriber per storage topic clients follow, the
// disk rates pushed only when they change, and the pool-initialisation
// state from the multi-pool manager's provision-state hook.
//
//   if (file_system_type == "ZFS") OnZFSStorageV2Changed(manager, service);
//   else OnStorageV2Changed(manager, service);
//   handle = pools.AddOnProvisionStateUpdatedCallback(OnProvisionStateUpdated(manager));
//
// Subscribers run in the publishing task; the subscriptions stay for the
// life of the process, so the manager must outlive the storage service's
// publishing.

#include <memory>

#include "internal/notification/manager.h"
#include "internal/storage/multipool/manager.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
class Service;
}  // namespace sundrel::storage

namespace sundrel::notification {

void OnStorageV2Changed(Manager& manager, storage::Service& service);
void OnZFSStorageV2Changed(Manager& manager, storage::Service& service);
storage::multipool::OnProvisionStateUpdatedFn OnProvisionStateUpdated(Manager& manager);

// The subscriber of "disk.stat.updated": a value is pushed when its slot's
// read and write rates differ from the last pushed (the first always).
// Values of another type and readings without a time are ignored.
vask::observer::subscriber::Callback NewDiskIOStatSubscriber(Manager& manager);

}  // namespace sundrel::notification
