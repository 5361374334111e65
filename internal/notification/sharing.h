#pragma once

// Shared-drive and group-role changes as client notifications: the
// subscribers of the shared-drive manager's change subject and of the group
// service's role-change subject.
//
//   drive_changes = OnSharedDriveChanged(manager, changes_of_shared_drives);
//   role_changes = OnDriveGroupRolesChanged(manager, changes_of_group_roles);
//
// Subscribers run in the publishing task and hold the manager, so one under
// way when its subscription is taken back still finds it. Each subscription
// lasts until the registrations returned go, which keep its subject until
// then; a null subject is refused with an Error of kind kInvalid.

#include <memory>

#include "internal/notification/manager.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::notification {

[[nodiscard]] std::unique_ptr<vask::observer::subject::Registrations> OnSharedDriveChanged(
    std::shared_ptr<Manager> manager, std::shared_ptr<vask::observer::subject::Observable> changes);
[[nodiscard]] std::unique_ptr<vask::observer::subject::Registrations> OnDriveGroupRolesChanged(
    std::shared_ptr<Manager> manager, std::shared_ptr<vask::observer::subject::Observable> changes);

}  // namespace sundrel::notification
