#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/policy.h"
#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "vask/ctx/context.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::group::grouptypes {

// User id (text) to the ids (text) of the groups that hold the user.
using UserGroupMap = std::map<std::string, std::set<std::string>>;

// A drive as a group role names it.
struct DriveInfo {
  model::Uuid id;
  std::string name;
  std::string type;
  bool operator==(const DriveInfo&) const = default;
};

// One group's role on one drive.
struct DriveRoleItem {
  DriveInfo drive;
  std::string role;
  bool operator==(const DriveRoleItem&) const = default;
};

struct GroupInfo {
  model::Uuid id;
  std::string name;
  bool operator==(const GroupInfo&) const = default;
};

// One drive's role held by one group.
struct GroupRoleItem {
  GroupInfo group;
  std::string role;
  bool operator==(const GroupRoleItem&) const = default;
};

// A role to give on a drive; an empty role revokes the group's role there.
struct UpdateDriveRole {
  model::Uuid drive_id;
  std::string role;
};

// A role to give to a group; an empty role revokes it.
struct UpdateGroupRole {
  model::Uuid group_id;
  std::string role;
};

// Group id (text) to its roles, in the order the table lists them.
using GroupDriveRolesMap = std::map<std::string, std::vector<DriveRoleItem>>;
// Drive id (text) to the roles groups hold on it.
using DriveGroupRolesMap = std::map<std::string, std::vector<GroupRoleItem>>;

// A drive whose group roles changed: its roles after the change and the
// users that reached it through the changed groups before it.
struct DriveGroupRoleChangedEvent {
  std::string storage_pool_id;
  model::Uuid drive_id;
  std::string drive_name;
  model::DriveTypeColumn drive_type;
  std::vector<GroupRoleItem> group_roles;
  std::vector<std::string> original_user_ids;
  bool operator==(const DriveGroupRoleChangedEvent&) const = default;
};
// The change subject's values: empty before the first change.
using DriveGroupRoleChangedValue = std::optional<DriveGroupRoleChangedEvent>;

// The group service as the rest of the program sees it. Every operation
// throws vask::errors::Error on failure; a missing group is GroupNotFound.
class Service {
 public:
  virtual ~Service() = default;

  // Group roles from a fresh load of the table: only roles on active shared
  // and USB drives.
  virtual GroupDriveRolesMap GetAllGroupDriveRolesMap(const vask::ctx::Context& ctx) = 0;
  // With ids: only those groups that hold roles.
  virtual GroupDriveRolesMap GetGroupDriveRolesMap(const vask::ctx::Context& ctx,
                                                   const std::vector<model::Uuid>& group_ids) = 0;
  // Groups missing from the cache are left out; with ids: only those drives
  // that have group roles.
  virtual DriveGroupRolesMap GetDriveGroupRolesMap(const vask::ctx::Context& ctx,
                                                   const std::vector<model::Uuid>& drive_ids) = 0;
  // Change one group's roles on many drives, or many groups' roles on one
  // drive (a group id no group has: GroupNotFound, nothing changed), and carry the change to SMB, the directory's assignments, the
  // change subject and the system events. A failed item leaves the others
  // done: the error then has the code kCodePartiallySucceeded.
  virtual void UpdateGroupDriveRoles(const vask::ctx::Context& ctx, const model::NosUser& admin,
                                     const model::Group& group, const std::vector<UpdateDriveRole>& updates,
                                     const std::vector<model::Uuid>& revoke_drive_ids) = 0;
  virtual void UpdateDriveGroupRoles(const vask::ctx::Context& ctx, const model::NosUser& admin,
                                     const model::Uuid& drive_id, const std::vector<UpdateGroupRole>& updates,
                                     const std::vector<model::Uuid>& revoke_group_ids) = 0;
  // Values are DriveGroupRoleChangedValue; an event equal to the last one
  // is not delivered again. Subscribers run in the publishing task.
  virtual vask::observer::subject::Observable& OnDriveGroupRolesChanged() = 0;

  // All cached groups: the directory's in its order, then the console's
  // own (made over the groups routes; the built-in managers group is none).
  virtual std::vector<model::Group> GetAllGroups(const vask::ctx::Context& ctx) = 0;
  // One group; a group missing from the cache is looked up among the
  // console's groups, then in the directory.
  virtual model::Group GetGroup(const vask::ctx::Context& ctx, const model::Uuid& id) = 0;
  // Ids of the groups holding the user, sorted ascending; the user id must
  // be a UUID.
  virtual std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context& ctx, const std::string& user_id) = 0;
  // Users (all of them when `user_ids` is empty) that are in at least one group.
  virtual UserGroupMap GetUserGroupMap(const vask::ctx::Context& ctx, const std::vector<std::string>& user_ids) = 0;
  // Members of the given groups, distinct and sorted ascending.
  virtual std::vector<std::string> GetUserIDsByGroupIDs(const vask::ctx::Context& ctx,
                                                        const std::vector<std::string>& group_ids) = 0;
  virtual void PostRestore() = 0;
  virtual std::vector<model::Group> RefreshGroups(const vask::ctx::Context& ctx) = 0;
  virtual void SyncGroups(const vask::ctx::Context& ctx) = 0;
  virtual void UpdateGroupUsers(const vask::ctx::Context& ctx, const model::Uuid& id) = 0;

  // A group added, changed (its name or members) or removed, in the
  // directory or among the console's own groups: the cache follows, and a
  // change or a removal reaches the SMB shares of the group's drives and the
  // assignments of the users concerned; a removal also drops the group's
  // drive roles. Failures are logged. The defaults do nothing.
  virtual void OnGroupAdded(const model::Uuid&) {}
  virtual void OnGroupUpdated(const model::Uuid&) {}
  virtual void OnGroupDeleted(const model::Uuid&) {}
};

}  // namespace sundrel::group::grouptypes
