#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/group/grouptypes/service.h"
#include "internal/model/policy.h"
#include "internal/model/uuid/uuid.h"
#include "vask/database/database.h"
#include "vask/logger/logger.h"

namespace sundrel::group {

// The fixed id of a drive role name ("owner", "admin", "editor",
// "viewer"); none for any other name.
std::optional<model::Uuid> DriveRoleID(std::string_view role_name);

// Every group's roles on active shared and USB drives, in table order.
struct GroupDriveRoleData {
  grouptypes::GroupDriveRolesMap all_roles;
};

// The rows one update item deleted and wrote.
struct UpdateGroupDriveRoleResult {
  std::vector<model::GroupsDrivesRoles> added_roles;
  std::vector<model::GroupsDrivesRoles> removed_roles;
};

// Runs after each committed item; a throw stops the update.
using PostUpdateFn = std::function<void(const UpdateGroupDriveRoleResult&)>;

// The store of groups_drives_roles. Each update item runs in a transaction of
// its own: failed items are gathered into one error with the code
// kCodePartiallySucceeded ("partially succeeded: ..."), also when every item
// failed, and the other items stay done.
class GroupDriveRoleDBHelper {
 public:
  virtual ~GroupDriveRoleDBHelper() = default;
  virtual GroupDriveRoleData LoadGroupDriveRoleData() = 0;
  // Sets (or, with an empty role, revokes) the group's role on each drive,
  // then revokes it on every drive of `revoke_drive_ids`.
  virtual void UpdateGroupDriveRoles(const model::Uuid& group_id, const std::vector<grouptypes::UpdateDriveRole>& updates,
                                     const std::vector<model::Uuid>& revoke_drive_ids, const PostUpdateFn& post) = 0;
  // The same from the drive's side; a group that is not in `groups` fails
  // its item.
  virtual void UpdateDriveGroupRoles(const model::Uuid& drive_id, const std::vector<grouptypes::UpdateGroupRole>& updates,
                                     const std::vector<model::Uuid>& revoke_group_ids,
                                     const std::map<model::Uuid, model::Group>& groups, const PostUpdateFn& post) = 0;
  // Distinct group ids of the table.
  virtual std::vector<model::Uuid> GetAllGroupIDsFromDB() = 0;
  virtual void DeleteGroupDriveRoles(const std::vector<model::Uuid>& group_ids) = 0;
  virtual void DeleteGroupDriveRolesByDriveIDs(const std::vector<model::Uuid>& drive_ids) = 0;
};

std::shared_ptr<GroupDriveRoleDBHelper> NewGroupDriveRoleDBHelper(vask::logger::Logger logger,
                                                                  std::shared_ptr<vask::database::Service> db);

}  // namespace sundrel::group
