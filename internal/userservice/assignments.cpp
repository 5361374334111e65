// The assignments of this application in the directory: computed from the
// database, replaced wholesale by a report, moved one flag at a time when
// drives change.
#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/userservice/service.h"

namespace sundrel::userservice {

namespace {

using vask::database::Executor;
using vask::database::Row;
using vask::errors::Error;
using vask::errors::Kind;

// A PostgreSQL array literal of UUIDs; every entry is checked to be one, so
// the literal holds nothing but hex digits, dashes and commas.
std::string UuidArray(const std::vector<std::string>& ids, std::string_view what) {
  // Two ids give "{id1,id2}" and an empty list gives "{}", which matches no row under = ANY.
  // Callers that want no filter must therefore leave the condition out, as
  // GetUserPermissionsByUserBase does.
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto id = Uuid::Parse(ids[i]);
    if (!id) throw Error(Kind::kInvalid, fmt::format("invalid {} ID format: {}", what, ids[i]));
    if (i > 0) out += ',';
    // Writes the parsed value back out instead of the input text, so the literal has one format
    // whatever spelling the parser accepted.
    out += id->String();
  }
  return out + "}";
}

// The permission carrying only the flag of a drive type; none for a type
// without an assignment.
std::optional<nlpgo::UserPermission> TypeFlag(const std::string& user_id, std::string_view type) {
  nlpgo::UserPermission p;
  p.user_id = user_id;
  if (type == model::kDriveTypeUSB) {
    p.has_usb_drives = true;
  } else if (type == model::kDriveTypeShared) {
    p.has_shared_drives = true;
  } else if (type == model::kDriveTypePersonal) {
    p.has_personal_drive = true;
  } else {
    // SetAssignment takes this as nothing to do and does not contact the directory.
    return std::nullopt;
  }
  return p;
}

// Lets a caller work through its whole list and report at the end: no errors give nothing, a
// single one is returned as it is, and several are combined into one.
std::optional<Error> Joined(const model::ErrorList& errs) {
  if (errs.Empty()) return std::nullopt;
  if (errs.Errors().size() == 1) return errs.Errors().front();
  return model::CombinedError(errs.Errors());
}

// Reads the memberships from the table when no group collaborator is set. Users without a group
// have no key in the result, and callers treat a missing key as no group grants.
std::map<std::string, std::set<std::string>> GroupMapFromDB(Executor& db, const std::vector<std::string>& user_ids) {
  std::map<std::string, std::set<std::string>> out;
  for (const Row& r : db.Query("SELECT user_id, group_id FROM groups_users WHERE user_id = ANY($1::uuid[])",
                               {UuidArray(user_ids, "user")})) {
    out[r.Get<std::string>("user_id")].insert(r.Get<std::string>("group_id"));
  }
  return out;
}

// Works out which drive types each user reaches through groups: fetch the memberships, collect the
// distinct groups, ask once for the drive types of all of them, then combine the answers per user.
// Users without memberships may be missing from the result.
std::map<std::string, nlpgo::UserGroupPermission> GroupPermissionsOf(Executor& db, GroupMembership* groups,
                                                                     const std::vector<std::string>& user_ids) {
  std::map<std::string, nlpgo::UserGroupPermission> out;
  // An empty list means no users here, unlike in GetUserPermissionsByUserBase, where it means all
  // of them.
  if (user_ids.empty()) return out;
  std::map<std::string, std::set<std::string>> user_groups;
  try {
    user_groups = groups ? groups->GetUserGroupMap(user_ids) : GroupMapFromDB(db, user_ids);
  } catch (const std::exception& e) {
    throw Error("get group user map failed", e);
  }
  if (user_groups.empty()) return out;
  std::set<std::string> group_ids;
  for (const auto& [user, gs] : user_groups) {
    // The ids may come from the collaborator instead of the database, so they are checked before
    // use. These errors leave with kind invalid and without the wrapping that the failed lookup
    // above gets.
    if (!Uuid::Parse(user)) throw Error(Kind::kInvalid, fmt::format("invalid user ID format: {}", user));
    for (const auto& g : gs) {
      if (!Uuid::Parse(g)) throw Error(Kind::kInvalid, fmt::format("invalid group ID format: {}", g));
      group_ids.insert(g);
    }
  }
  std::map<std::string, std::pair<bool, bool>> by_group;
  try {
    // The left join keeps a group whose drive row is missing; bool_or over nothing but NULLs gives
    // NULL, and COALESCE turns that into false.
    for (const Row& r : db.Query("SELECT gdr.group_id, COALESCE(bool_or(sd.type = 'shared'), false) AS has_shared_drives, "
                                 "COALESCE(bool_or(sd.type = 'usb'), false) AS has_usb_drives "
                                 "FROM groups_drives_roles gdr LEFT JOIN shared_drives sd ON sd.id = gdr.drive_id "
                                 "WHERE gdr.group_id = ANY($1::uuid[]) GROUP BY gdr.group_id",
                                 {UuidArray({group_ids.begin(), group_ids.end()}, "group")})) {
      by_group[r.Get<std::string>("group_id")] = {r.Get<bool>("has_shared_drives"), r.Get<bool>("has_usb_drives")};
    }
  } catch (const std::exception& e) {
    throw Error("failed to query group permissions", e);
  }
  for (const auto& [user, gs] : user_groups) {
    nlpgo::UserGroupPermission p;
    p.user_id = user;
    for (const auto& g : gs) {
      auto it = by_group.find(g);
      // A group without any drive role has no row in the query's result and adds nothing.
      if (it == by_group.end()) continue;
      // Flags only accumulate: a user in one group with a shared drive and another with a USB
      // drive ends with both set.
      p.has_shared_drives = p.has_shared_drives || it->second.first;
      p.has_usb_drives = p.has_usb_drives || it->second.second;
    }
    out[user] = p;
  }
  return out;
}

// Starts from what users reach by themselves and adds what their groups give. A failure of the
// first step is logged and passed on, since there is nothing to return; a failure of the group
// step is logged as a warning and the flags found so far are returned.
std::vector<nlpgo::UserPermission> GetUserPermissions(const vask::logger::Logger& log, Executor& db,
                                                      GroupMembership* groups, const std::vector<std::string>& ids) {
  std::vector<nlpgo::UserPermission> perms;
  try {
    perms = GetUserPermissionsByUserBase(db, ids);
  } catch (const std::exception& e) {
    log.Errorf("get user permissions failed: {}", e.what());
    throw;
  }
  std::vector<std::string> lacking;
  for (const auto& p : perms) {
    // Groups can only turn a flag on, so users who already have both are spared the group lookup.
    // A user with a shared drive but no USB drive is still looked up.
    if (!p.has_shared_drives || !p.has_usb_drives) lacking.push_back(p.user_id);
  }
  std::map<std::string, nlpgo::UserGroupPermission> by_user;
  try {
    by_user = GroupPermissionsOf(db, groups, lacking);
  } catch (const std::exception& e) {
    log.Warnf("get group permissions failed: {}", e.what());
    return perms;
  }
  for (auto& p : perms) {
    auto it = by_user.find(p.user_id);
    if (it == by_user.end()) continue;
    p.has_shared_drives = p.has_shared_drives || it->second.has_shared_drives;
    p.has_usb_drives = p.has_usb_drives || it->second.has_usb_drives;
  }
  return perms;
}

}  // namespace

// Computes each user's flags in one query, without the drives granted to groups. The joins repeat
// a user once per combination of group and drive role; grouping by user with bool_or folds these
// rows into one, and the repetition does not change the result.
std::vector<nlpgo::UserPermission> GetUserPermissionsByUserBase(Executor& db, const std::vector<std::string>& user_ids) {
  // A manager reaches every shared drive that lies on a pool and every USB
  // drive; anyone else reaches the drives of its own roles.
  std::string sql =
      "SELECT u.id AS user_id, "
      "u.username NOT LIKE 'qxsys-__________________________' AS has_local_access, "
      "COALESCE(p.quota, 0) != 0 AS has_personal_drive, "
      "(COALESCE(bool_or(gu.group_id = $1), false) AND EXISTS (SELECT 1 FROM shared_drives "
      "WHERE type = 'shared' AND storage_pool_id != '')) OR COALESCE(bool_or(sd.type = 'shared'), false) "
      "AS has_shared_drives, "
      "(COALESCE(bool_or(gu.group_id = $1), false) AND EXISTS (SELECT 1 FROM shared_drives WHERE type = 'usb')) "
      "OR COALESCE(bool_or(sd.type = 'usb'), false) AS has_usb_drives "
      "FROM users u LEFT JOIN policies p ON p.id = u.applied_policy_id "
      "LEFT JOIN groups_users gu ON gu.user_id = u.id "
      "LEFT JOIN shared_drives_users_roles r ON r.user_id = u.id "
      "LEFT JOIN shared_drives sd ON sd.id = r.shared_drive_id ";
  // The manager group is $1 in both forms of the query, so it must stay first; the id list becomes
  // $2 only when the filter is added.
  std::vector<vask::database::Value> args{model::ManagerGroupID.String()};
  // An empty list adds no filter, so all users are returned.
  if (!user_ids.empty()) {
    sql += "WHERE u.id = ANY($2::uuid[]) ";
    args.emplace_back(UuidArray(user_ids, "user"));
  }
  // Each user joins at most one policy through its id, so grouping by the quota as well does not
  // split a user; it is there because the select list uses the quota outside an aggregate.
  sql += "GROUP BY u.id, p.quota ORDER BY u.id";
  std::vector<nlpgo::UserPermission> out;
  try {
    for (const Row& r : db.Query(sql, args)) {
      nlpgo::UserPermission p;
      p.user_id = r.Get<std::string>("user_id");
      // In the LIKE pattern each underscore stands for exactly one character, so a name with that
      // prefix but a shorter or longer rest still counts as having local access. A NULL in any of
      // the four columns is read as false.
      p.has_local_access = r.Get<std::optional<bool>>("has_local_access").value_or(false);
      // A user without a policy counts as quota 0 and so has no personal drive.
      p.has_personal_drive = r.Get<std::optional<bool>>("has_personal_drive").value_or(false);
      p.has_shared_drives = r.Get<std::optional<bool>>("has_shared_drives").value_or(false);
      p.has_usb_drives = r.Get<std::optional<bool>>("has_usb_drives").value_or(false);
      out.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    throw Error("scan user permissions err", e);
  }
  return out;
}

// Recomputes the permissions and sends them to the directory in a single call. An empty id list
// passes through to the query and so covers all users.
void ReportUserAssignmentsToNLP(const vask::logger::Logger& logger, Executor& db, nlpgo::Client& directory,
                                const std::vector<std::string>& user_ids, GroupMembership* groups) {
  std::vector<nlpgo::UserPermission> perms;
  try {
    perms = GetUserPermissions(logger, db, groups, user_ids);
  } catch (const std::exception& e) {
    throw Error("get all user permissions failed", e);
  }
  // Without any permissions the directory is not called at all, so an empty list never goes out as
  // a replacement.
  if (perms.empty()) return;
  try {
    directory.ReplaceAllUsersAssignments(perms);
  } catch (const std::exception& e) {
    logger.Errorf("replace all user assignments failed: {}", e.what());
    throw;
  }
}

// A shared drive counts only if it lies on a storage pool, the same condition the permission query
// applies to managers; other types count by their mere row. A lone shared drive with an empty pool
// id therefore gives false. EXISTS yields one row even for an empty table, so requiring a row is
// fine.
bool UserService::HasDriveType(std::string_view drive_type) {
  std::string_view sql = drive_type == model::kDriveTypeShared
                             ? "SELECT EXISTS(SELECT 1 FROM shared_drives WHERE type = $1 AND storage_pool_id != '') AS e"
                             : "SELECT EXISTS(SELECT 1 FROM shared_drives WHERE type = $1) AS e";
  return db_->MustQueryRow(sql, {std::string(drive_type)}).Get<bool>("e");
}

// The single way the drive hooks change the directory: it adds or removes one flag of one user.
// Types that TypeFlag does not know are ignored without an error.
void UserService::SetAssignment(const std::string& user_id, std::string_view drive_type, bool add) {
  auto flag = TypeFlag(user_id, drive_type);
  if (!flag) return;
  if (add) {
    directory_->AddUserAssignments(*flag);
  } else {
    directory_->RemoveUserAssignments(*flag);
  }
}

// Gives the admins the flag of a drive type while a drive of that type exists and takes it away
// once none does. The last state that was fully applied is cached per type, so most drive changes
// need just the existence query.
void UserService::SyncDriveAdminsAssignments(std::string_view drive_type) {
  // Held from the query to the cache update; otherwise two drive changes could interleave and
  // leave the cache with a state that differs from what was sent last.
  std::lock_guard lock(admin_drive_assignment_mu_);
  bool exists = false;
  try {
    exists = HasDriveType(drive_type);
  } catch (const std::exception& e) {
    throw Error("query drive existence failed", e);
  }
  auto cached = admin_drive_assignment_cache_.find(std::string(drive_type));
  // With USB drives cached as existing, creating a second one stops here. Deleting the last one
  // makes exists false, which differs from the cache, and the admins are updated.
  if (cached != admin_drive_assignment_cache_.end() && cached->second == exists) return;
  std::vector<Uuid> admins;
  try {
    admins = access::GetAdminIDs(*db_);
  } catch (const std::exception& e) {
    throw Error("get admin ids failed", e);
  }
  model::ErrorList errs;
  for (const auto& id : admins) {
    try {
      SetAssignment(id.String(), drive_type, exists);
    } catch (const std::exception& e) {
      // One admin's failure is collected and the rest are still processed.
      errs.Add(Error(fmt::format("{} admin assignment for {} failed", exists ? "add" : "remove", id.String()), e));
    }
  }
  // Stored only when each admin succeeded. After a partial failure the old entry stays, so the
  // next call for this state goes through all admins again.
  if (errs.Empty()) admin_drive_assignment_cache_[std::string(drive_type)] = exists;
  if (auto err = Joined(errs)) throw *err;
}

// Updates the admins first and then the drive's members. Each step collects its errors and lets
// the next one run, so a failed admin sync does not keep members from getting their flag; the
// errors are thrown together at the end.
void UserService::OnSharedDriveCreate(const model::SharedDrive& drive) {
  model::ErrorList errs;
  try {
    SyncDriveAdminsAssignments(drive.type.value);
  } catch (const std::exception& e) {
    errs.Add(Error("sync admin assignments after drive create", e));
  }
  // The argument is const and FillMembers fills the drive in place, hence the copy.
  model::SharedDrive d = drive;
  if (!d.members) {
    try {
      d.FillMembers(*db_);
    } catch (const std::exception& e) {
      errs.Add(Error("fill shared drive members", e));
    }
  }
  std::set<std::string> seen;
  // If filling the members failed there is still no list, and the loop runs over an empty one.
  for (const auto& m : d.members.value_or(std::vector<model::Member>{})) {
    std::string id = m.user.basic.id.String();
    // A member listed more than once causes a single directory call.
    if (!seen.insert(id).second) continue;
    try {
      SetAssignment(id, drive.type.value, true);
    } catch (const std::exception& e) {
      errs.Add(Error("add member assignments err", e));
    }
  }
  if (auto err = Joined(errs)) throw *err;
}

// Compares the members before and after and touches only the difference. With {a, b} before and
// {b, c} now, a is checked for removal, c gets the flag and b is left alone.
void UserService::OnSharedDriveUpdateMembers(model::SharedDrive drive, const std::vector<model::Member>& before) {
  if (!drive.members) {
    try {
      drive.FillMembers(*db_);
    } catch (const std::exception& e) {
      // Thrown at once instead of collected: without the current members there is nothing to
      // compare with, and treating them as empty would make everyone look removed.
      throw Error("fill shared drive members", e);
    }
  }
  std::set<std::string> was, now;
  for (const auto& m : before) was.insert(m.user.basic.id.String());
  for (const auto& m : *drive.members) now.insert(m.user.basic.id.String());
  model::ErrorList errs;
  for (const auto& id : was) {
    if (now.count(id)) continue;
    try {
      // Leaving this drive does not by itself cost the flag, since the user may reach another
      // drive of the same type.
      RemoveMembersDriveAssignmentIfNoDrive(drive.type.value, {id});
    } catch (const std::exception& e) {
      errs.Add(Error(fmt::format("remove drive assignment for user {}", id), e));
    }
  }
  for (const auto& id : now) {
    if (was.count(id)) continue;
    try {
      SetAssignment(id, drive.type.value, true);
    } catch (const std::exception& e) {
      errs.Add(Error(fmt::format("add user assignments for new user {}", id), e));
    }
  }
  if (auto err = Joined(errs)) throw *err;
}

// Both steps read the tables as they are now, so the drive must already be gone from them; a row
// still present would count as an existing drive and as one its members reach. The members, in
// contrast, come from the argument alone, and a drive passed without a list has no members
// checked.
void UserService::OnSharedDriveDelete(const model::SharedDrive& drive) {
  model::ErrorList errs;
  try {
    SyncDriveAdminsAssignments(drive.type.value);
  } catch (const std::exception& e) {
    errs.Add(Error("sync admin assignments after drive delete", e));
  }
  std::vector<std::string> ids;
  for (const auto& m : drive.members.value_or(std::vector<model::Member>{})) ids.push_back(m.user.basic.id.String());
  try {
    RemoveMembersDriveAssignmentIfNoDrive(drive.type.value, ids);
  } catch (const std::exception& e) {
    errs.Add(Error("remove drive assignments after drive delete", e));
  }
  if (auto err = Joined(errs)) throw *err;
}

// Narrows the users in two passes before removing the flag: first those who are not managers and
// have no role on a drive of this type, then those among them whose groups do not grant it either.
void UserService::RemoveMembersDriveAssignmentIfNoDrive(std::string_view drive_type, const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return;
  std::vector<std::string> candidates;
  // The type is tested in the join and not in the WHERE clause, so a user with only drives of
  // another type, or with none, keeps a row with a NULL drive id. COUNT skips NULLs and gives 0,
  // which makes that user a candidate.
  try {
    // Managers reach every drive, so none of them is ever a candidate,
    // whatever other groups they are in.
    for (const Row& r : db_->Query(
             "SELECT u.id FROM users u "
             "LEFT JOIN shared_drives_users_roles r ON r.user_id = u.id "
             "LEFT JOIN shared_drives sd ON sd.id = r.shared_drive_id AND sd.type = $1 "
             "WHERE u.id = ANY($2::uuid[]) "
             "AND NOT EXISTS (SELECT 1 FROM groups_users m WHERE m.user_id = u.id AND m.group_id = $3) "
             "GROUP BY u.id HAVING COUNT(sd.id) = 0 ORDER BY u.id",
             {std::string(drive_type), UuidArray(user_ids, "user"), model::ManagerGroupID.String()})) {
      candidates.push_back(r.Get<std::string>("id"));
    }
  } catch (const std::exception& e) {
    throw Error("query users with no drives failed", e);
  }
  if (candidates.empty()) return;
  std::vector<std::string> kept;
  try {
    auto granted = GroupPermissionsOf(*db_, collaborators_.groups.get(), candidates);
    for (const auto& id : candidates) {
      auto it = granted.find(id);
      // A candidate missing from the result has no group grants. Types other than USB are judged
      // by the shared flag.
      bool by_group = it != granted.end() &&
                      (drive_type == model::kDriveTypeUSB ? it->second.has_usb_drives : it->second.has_shared_drives);
      // This list holds the users who lose the flag in the loop below.
      if (!by_group) kept.push_back(id);
    }
  } catch (const std::exception& e) {
    log_.Warnf("failed to get group permissions for drive assignment removal: {}", e.what());
    kept = candidates;
  }
  for (const auto& id : kept) {
    try {
      SetAssignment(id, drive_type, false);
    } catch (const std::exception& e) {
      // A failed removal is logged at debug level and the loop goes on, so callers see exceptions
      // from the candidate query but not from single removals.
      log_.Debugf("remove drive assignment of {} err: {}", id, e.what());
    }
  }
}

// Follows the same rule as the permission query: a quota of 0 removes the personal drive flag and
// any other value adds it. An unresolved user name ends the call before the directory is touched.
void UserService::UpdatePersonalDriveAssignment(const std::string& username, const model::Policy& profile) {
  Uuid id;
  try {
    id = access::GetUserID(*db_, username);
  } catch (const std::exception& e) {
    throw Error("get user id err", e);
  }
  try {
    SetAssignment(id.String(), model::kDriveTypePersonal, profile.quota != 0);
  } catch (const std::exception& e) {
    throw Error("update user assignments err", e);
  }
}

}  // namespace sundrel::userservice
