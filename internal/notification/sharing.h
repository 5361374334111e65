#pragma once

// Shared-drive and group-role changes as client notifications: the
// subscribers of the shared-drive manager's change subject and of the group
// service's role-change subject.
//
//   OnSharedDriveChanged(manager, shared_drives->OnChanged());
//   OnDriveGroupRolesChanged(manager, groups->OnDriveGroupRolesChanged());
//
// The subscriptions stay for the life of the process.

#include "internal/notification/manager.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::notification {

void OnSharedDriveChanged(Manager& manager, vask::observer::subject::Observable& changes);
void OnDriveGroupRolesChanged(Manager& manager, vask::observer::subject::Observable& changes);

}  // namespace sundrel::notification
