#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/group/cache.h"
#include "internal/group/drive_role_db_helper.h"
#include "internal/group/grouptypes/service.h"
#include "internal/model/policy.h"
#include "internal/model/uuid/uuid.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::group {

// The roles group members hold on drives through their groups (direct
// members of drives are not part of it). Roles are not ranked: a user who
// reaches a drive through two groups holds both names.
struct EffectiveRoles {
  std::map<model::Uuid, std::map<std::string, std::set<std::string>>> drive_user_roles;
  std::map<std::string, std::map<model::Uuid, std::set<std::string>>> user_drive_roles;
};

// Groups without roles in `data`, and roles of groups not in `groups`, add
// nothing.
EffectiveRoles BuildEffectiveRoles(const std::vector<model::Group>& groups, const GroupDriveRoleData& data);

// The drives whose users' role sets differ between the two, and the users
// whose drives' role sets differ; in no defined order.
struct AffectedRoles {
  std::vector<model::Uuid> drive_ids;
  std::vector<std::string> user_ids;
};
AffectedRoles DiffEffectiveRoles(const EffectiveRoles& before, const EffectiveRoles& after);

// The roles of the given groups (all groups when none are given) that hold
// any.
grouptypes::GroupDriveRolesMap GroupDriveRolesOf(const GroupDriveRoleData& data,
                                                 const std::vector<model::Uuid>& group_ids);

// The roles by drive (only the given drives when any are given), the group
// names read from the cache; a group missing from it is logged and left out.
grouptypes::DriveGroupRolesMap DriveGroupRolesOf(const vask::ctx::Context& ctx, const vask::logger::Logger& logger,
                                                 GroupCacheManager& cache, const GroupDriveRoleData& data,
                                                 const std::vector<model::Uuid>& drive_ids);

}  // namespace sundrel::group
