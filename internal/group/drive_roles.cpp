/*
 * Joins group membership with the drive roles in GroupDriveRoleData and gives the result in
 * several shapes. One pair of functions builds each user's effective role sets, by drive and by
 * user, and compares two such results to find the drives and users a change touched. The others
 * list the raw roles by group or turn them round by drive. No state is kept between calls, and the
 * order of the inputs does not affect the role sets.
 */
#include "internal/group/drive_roles.h"

namespace sundrel::group {
namespace {

// The keys of either map whose values differ between the two.
template <class K, class V>
std::vector<K> DifferingKeys(const std::map<K, V>& a, const std::map<K, V>& b) {
  std::vector<K> out;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second != value) out.push_back(key);
  }
  // This pass adds only the keys missing from a, so a key whose values differ is not listed twice.
  // With a = {1:x, 2:y} and b = {2:z, 3:w} the result is 1, 2, 3.
  for (const auto& [key, value] : b) {
    if (!a.contains(key)) out.push_back(key);
  }
  return out;
}

std::set<std::string> TextSet(const std::vector<model::Uuid>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) out.insert(id.String());
  return out;
}

}  // namespace

EffectiveRoles BuildEffectiveRoles(const std::vector<model::Group>& groups, const GroupDriveRoleData& data) {
  EffectiveRoles roles;
  for (const auto& g : groups) {
    auto it = data.all_roles.find(g.basic.id.String());
    if (it == data.all_roles.end()) continue;
    for (const auto& item : it->second) {
      for (const auto& uid : g.user_ids) {
        const std::string user = uid.String();
        // Both maps must get the same entry, since DiffEffectiveRoles compares each of them
        // separately. The sets absorb a role reached through two groups.
        roles.drive_user_roles[item.drive.id][user].insert(item.role);
        roles.user_drive_roles[user][item.drive.id].insert(item.role);
      }
    }
  }
  return roles;
}

AffectedRoles DiffEffectiveRoles(const EffectiveRoles& before, const EffectiveRoles& after) {
  return {DifferingKeys(before.drive_user_roles, after.drive_user_roles),
          DifferingKeys(before.user_drive_roles, after.user_drive_roles)};
}

grouptypes::GroupDriveRolesMap GroupDriveRolesOf(const GroupDriveRoleData& data,
                                                 const std::vector<model::Uuid>& group_ids) {
  if (group_ids.empty()) return data.all_roles;
  grouptypes::GroupDriveRolesMap out;
  for (const auto& id : TextSet(group_ids)) {
    if (auto it = data.all_roles.find(id); it != data.all_roles.end()) out.insert(*it);
  }
  return out;
}

grouptypes::DriveGroupRolesMap DriveGroupRolesOf(const vask::ctx::Context& ctx, const vask::logger::Logger& logger,
                                                 GroupCacheManager& cache, const GroupDriveRoleData& data,
                                                 const std::vector<model::Uuid>& drive_ids) {
  grouptypes::DriveGroupRolesMap by_drive;
  for (const auto& [group_id, items] : data.all_roles) {
    GroupRef group;
    try {
      auto id = model::Uuid::Parse(group_id);
      // Lands in the catch below, so a malformed id is logged and skipped just like a failed cache
      // lookup, and the other groups still count.
      if (!id) throw std::invalid_argument("not a UUID");
      group = cache.GetGroup(ctx, *id);
    } catch (const std::exception& e) {
      logger.Warnf("get group {} for drive group roles map failed: {}", group_id, e.what());
      continue;
    }
    for (const auto& item : items) {
      by_drive[item.drive.id.String()].push_back({{group->basic.id, group->name}, item.role});
    }
  }
  if (drive_ids.empty()) return by_drive;
  grouptypes::DriveGroupRolesMap out;
  for (const auto& id : TextSet(drive_ids)) {
    if (auto it = by_drive.find(id); it != by_drive.end()) out.insert(*it);
  }
  return out;
}

}  // namespace sundrel::group
