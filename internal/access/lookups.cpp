/*
 * Answers questions about users, storage profiles and shared drives: who is a manager or the
 * owner, which permissions a user holds, and which ids, records, pools and path helpers belong
 * together. Apart from the owner check, which asks the directory client, the answers come from SQL
 * run through the executor or service passed in, and nothing is kept between calls. The permission
 * checks build on the manager and owner checks. Callers must know how each look-up reports a
 * missing row: some return a nil id or an empty record, others raise an error, and the path-helper
 * builders return what they found together with an error for the rest.
 */
#include "internal/access/lookups.h"

#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/model/combined_error.h"
#include "internal/model/store.h"
#include "vask/database/postgres/postgres.h"

namespace sundrel::access {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// A missing row and a null column both become the nil id, so callers cannot tell them apart.
Uuid IdOrNil(const std::optional<db::Row>& row) {
  if (!row || row->IsNull(0)) return {};
  return row->Get<Uuid>(0);
}

// Reads only the first column and skips nulls, so the result can be shorter than the row set.
// Order and duplicates stay as the query gives them.
std::vector<Uuid> IdColumn(db::Executor& e, std::string_view sql, const std::vector<db::Value>& args = {}) {
  std::vector<Uuid> out;
  for (const db::Row& row : e.Query(sql, args)) {
    if (!row.IsNull(0)) out.push_back(row.Get<Uuid>(0));
  }
  return out;
}

template <class T>
bool Contains(const std::vector<T>& list, const T& v) {
  for (const auto& x : list) {
    if (x == v) return true;
  }
  return false;
}

// Takes a db::Value so that both CheckManager overloads, for a Uuid and for text, share one query.
bool CheckManagerValue(db::Service& service, db::Value user_id) {
  model::GroupsUsers row;
  try {
    service.First(model::GroupsUsersTable(), row,
                  {"group_id = $1 AND user_id = $2", {model::ManagerGroupID.String(), std::move(user_id)}});
    return true;
  } catch (const Error& e) {
    // Only the missing row means "not a manager". Other errors go on to the caller, so a database
    // failure is not taken for a plain no.
    if (e.Has(db::kErrResourceNotFound)) return false;
    throw;
  }
}

}  // namespace

// The same text serves as code and message; the code is what callers test for.
Error ErrDriveNotFound() { return Error(Kind::kNotFound, std::string(kErrDriveNotFound), std::string(kErrDriveNotFound)); }

// Builds a PostgreSQL array literal to be cast with ::uuid[]: two ids give "{id1,id2}" and none
// give "{}", which matches no row under = ANY. UUID text holds only hex digits and hyphens, so the
// elements need no quoting.
std::string UuidArray(const std::vector<Uuid>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += ids[i].String();
  }
  out += '}';
  return out;
}

bool CheckManager(db::Service& service, const Uuid& user_id) { return CheckManagerValue(service, user_id.String()); }
bool CheckManager(db::Service& service, std::string_view user_id) { return CheckManagerValue(service, user_id); }

// The ids are those of the manager group, the same group that CheckManager tests.
std::vector<Uuid> GetAdminIDs(db::Executor& e) {
  return IdColumn(e, "SELECT user_id FROM groups_users WHERE group_id = $1", {model::ManagerGroupID.String()});
}

// Ownership comes from the roles in the directory's record, not from the database. An error from
// the directory reaches the caller instead of turning into false.
bool IsConsoleOwner(DirectoryClient& client, const Uuid& user_id) {
  model::NosUser user = client.GetUser(user_id.String());
  for (const auto& role : user.roles) {
    if (role.system_key == model::kRoleSystemKeyOwner) return true;
  }
  return false;
}

// A manager passes for any profile, without the user's record being loaded. Anyone else passes
// only for the profile applied to them.
bool CheckPersonalDrivePermission(db::Service& service, const Uuid& storage_profile_id, const Uuid& user_id) {
  if (CheckManager(service, user_id)) return true;
  auto handle = db::postgres::RawDB(service);
  model::User user = GetUserByID(*handle, user_id);
  return user.applied_policy_id == storage_profile_id;
}

// Collects the permissions the user holds from one of three sources, then requires all the
// requested ones to be among them.
bool CheckSharedDrivePermission(db::Service& service, DirectoryClient& client, const std::string& drive_name,
                                const std::vector<Uuid>& group_ids, const std::vector<model::Permission>& permission_ids,
                                const Uuid& user_id) {
  // Both checks run before a source is chosen, so a directory error ends the call even for a
  // manager.
  bool owner = IsConsoleOwner(client, user_id);
  bool manager = CheckManager(service, user_id);
  auto handle = db::postgres::RawDB(service);
  std::vector<Uuid> held;
  // Owners and managers get the permissions of their fixed role, whatever the drive; drive_name is
  // not used here. The owner role wins when a user is both.
  if (owner || manager) {
    held = IdColumn(*handle, "SELECT permission_id FROM roles_permissions WHERE role_id = $1",
                    {(owner ? model::RoleConsoleOwnerID : model::RoleAdminID).String()});
  } else if (!group_ids.empty()) {
    // Joins roles given to the user directly with roles given through the groups, so either way is
    // enough. Each half of the UNION has its own placeholder for the drive name, which is why it
    // is passed twice.
    held = IdColumn(*handle,
                    "SELECT DISTINCT permission_id FROM ("
                    "SELECT rp.permission_id FROM shared_drives s "
                    "INNER JOIN shared_drives_users_roles sur ON s.id = sur.shared_drive_id AND sur.user_id = $1 "
                    "INNER JOIN roles_permissions rp ON sur.role_id = rp.role_id WHERE s.name = $2 "
                    "UNION "
                    "SELECT rp.permission_id FROM shared_drives s "
                    "INNER JOIN groups_drives_roles gdr ON s.id = gdr.drive_id AND gdr.group_id = ANY($3::uuid[]) "
                    "INNER JOIN roles_permissions rp ON gdr.role_id = rp.role_id WHERE s.name = $4"
                    ") AS combined_permissions",
                    {user_id.String(), drive_name, UuidArray(group_ids), drive_name});
  } else {
    // Without groups only direct roles can count. An unknown drive name gives no rows, so nothing
    // is held.
    held = IdColumn(*handle,
                    "SELECT rp.permission_id FROM shared_drives AS s "
                    "INNER JOIN shared_drives_users_roles AS sur ON s.id = sur.shared_drive_id AND sur.user_id = $1 "
                    "INNER JOIN roles_permissions AS rp ON sur.role_id = rp.role_id WHERE s.name = $2",
                    {user_id.String(), drive_name});
  }
  // With {read, write} held, a request for {read} passes and one for {read, delete} fails. An
  // empty request passes, since nothing in it can be missing.
  for (const auto& p : permission_ids) {
    if (!Contains(held, p.id)) return false;
  }
  return true;
}

// The ordering makes the choice repeatable should several rows carry the same username.
Uuid GetUserID(db::Executor& e, const std::string& username) {
  return e.MustQueryRow("SELECT id FROM users WHERE username = $1 ORDER BY id LIMIT 1", {username}).Get<Uuid>(0);
}

model::User GetUserByID(db::Executor& e, const Uuid& id) {
  model::User user;
  model::FirstUser(e, user, {"id = $1", {id.String()}});
  return user;
}

// The inner join drops a profile that no user has, so that case gives the nil id just as an
// unknown profile does.
Uuid GetUserIDByStorageProfileID(db::Executor& e, const Uuid& profile_id) {
  return IdOrNil(e.QueryRow(
      "SELECT users.id FROM policies INNER JOIN users ON policies.id = users.applied_policy_id and policies.id = $1 LIMIT 1",
      {profile_id.String()}));
}

std::vector<Uuid> GetStorageProfileIDs(db::Executor& e) { return IdColumn(e, "SELECT id FROM policies"); }

Uuid GetStorageProfileIDByUsername(db::Executor& e, const std::string& username) {
  return IdOrNil(e.QueryRow("SELECT applied_policy_id FROM users WHERE username = $1 LIMIT 1", {username}));
}

// An unknown id gives a default Policy and no error, so callers have to look at the record itself.
model::Policy GetStorageProfileByID(db::Executor& e, const Uuid& id) {
  model::Policy p;
  auto row = e.QueryRow("SELECT * FROM policies WHERE id = $1 LIMIT 1", {id.String()});
  if (row) model::PoliciesTable().Load(p, *row);
  return p;
}

Uuid GetStorageProfileIDByProfileName(db::Executor& e, const std::string& name) {
  return IdOrNil(e.QueryRow("SELECT id FROM policies WHERE name = $1 LIMIT 1", {name}));
}

// Loads a personal drive as a profile plus its user. An unknown id, or a profile of another type,
// gives the empty record.
model::PersonalDrive GetPersonalDriveByID(db::Executor& e, const Uuid& id) {
  model::PersonalDrive d;
  auto row = e.QueryRow(
      "SELECT policies.id AS storage_profile_id, policies.name AS storage_profile_name, "
      "policies.enable AS storage_profile_enable, policies.quota AS storage_profile_quota, "
      "policies.storage_pool_id AS storage_profile_storage_pool_id, users.id as user_id, "
      "users.username as user_username, users.must_change_password as user_must_change_password "
      "FROM policies LEFT JOIN users ON policies.id = users.applied_policy_id "
      "WHERE policies.type = $1 AND policies.id = $2 LIMIT 1",
      {std::string(model::kPolicyTypePersonal), id.String()});
  if (!row) return d;
  // Columns are read by position, so these indexes must change together with the SELECT list.
  d.storage_profile.basic.id = row->Get<Uuid>(0);
  d.storage_profile.name = row->Get<std::optional<std::string>>(1).value_or("");
  d.storage_profile.enable = row->Get<bool>(2);
  d.storage_profile.quota = row->Get<std::int64_t>(3);
  d.storage_profile.storage_pool_id = row->Get<std::optional<std::string>>(4).value_or("");
  // The LEFT JOIN keeps a profile whose user is gone, with all the user columns null. Testing the
  // id therefore also guards the two reads below, which do not accept null.
  if (!row->IsNull(5)) {
    d.user.basic.id = row->Get<Uuid>(5);
    d.user.username = row->Get<std::string>(6);
    d.user.must_change_password = row->Get<bool>(7);
  }
  return d;
}

Uuid GetSharedDriveID(db::Executor& e, const std::string& name) {
  return e.MustQueryRow("SELECT id FROM shared_drives WHERE name = $1 ORDER BY id LIMIT 1", {name}).Get<Uuid>(0);
}

model::SharedDrive GetSharedDriveByID(db::Executor& e, const Uuid& id) {
  model::SharedDrive d;
  e.First(model::SharedDrivesTable(), d, {"id = $1", {id.String()}});
  return d;
}

std::vector<Uuid> GetSharedDriveIDs(db::Executor& e) { return IdColumn(e, "SELECT id FROM shared_drives"); }

model::SharedDrive GetSharedDriveByName(db::Executor& e, const std::string& name) {
  model::SharedDrive d;
  auto row = e.QueryRow("SELECT * FROM shared_drives WHERE name = $1 LIMIT 1", {name});
  if (!row) {
    // Clearing both fields makes an absent drive recognisable by its empty status and type,
    // whatever defaults the model sets.
    d.status.clear();
    d.type.value.clear();
    return d;
  }
  model::SharedDrivesTable().Load(d, *row);
  return d;
}

// Unlike GetSharedDriveID, this takes a missing name as an ordinary case and answers with the nil
// id.
Uuid GetSharedDriveIDByName(db::Executor& e, const std::string& name) {
  return IdOrNil(e.QueryRow("SELECT id FROM shared_drives WHERE name = $1 LIMIT 1", {name}));
}

std::vector<std::string> GetSharedDriveMemberIDs(db::Executor& e, const Uuid& drive_id) {
  model::SharedDrive d = GetSharedDriveByID(e, drive_id);
  // Has to come before the loop, which dereferences members.
  d.FillMembers(e);
  std::vector<std::string> out;
  for (const auto& m : *d.members) out.push_back(m.user.basic.id.String());
  return out;
}

std::string GetStoragePoolIDByStorageProfileID(db::Executor& e, const Uuid& profile_id) {
  // Thrown outside the try block, so the caller gets this error as it is, without the prefix added
  // below.
  if (profile_id.IsNil()) throw vask::errors::Invalid("invalid storage profile ID");
  try {
    // A null pool column becomes an empty string, so a profile without a pool is not an error.
    return e.MustQueryRow("SELECT storage_pool_id FROM policies WHERE id = $1 ORDER BY id LIMIT 1", {profile_id.String()})
        .Get<std::optional<std::string>>(0)
        .value_or("");
  } catch (const std::exception& ex) {
    throw vask::errors::Wrapf(ex, "failed to get storage pool ID by storage profile id {}", profile_id.String());
  }
}

// Follows the same rules as the profile version above: a nil id is refused before any query, and a
// null pool gives an empty string.
std::string GetStoragePoolIDBySharedDriveID(db::Executor& e, const Uuid& drive_id) {
  if (drive_id.IsNil()) throw vask::errors::Invalid("invalid shared drive ID");
  try {
    return e.MustQueryRow("SELECT storage_pool_id FROM shared_drives WHERE id = $1 ORDER BY id LIMIT 1", {drive_id.String()})
        .Get<std::optional<std::string>>(0)
        .value_or("");
  } catch (const std::exception& ex) {
    throw vask::errors::Wrapf(ex, "failed to get storage pool ID by shared drive id {}", drive_id.String());
  }
}

// The set merges both queries, so each pool appears once and in sorted order: personal drives on
// "b" and "a" with a shared drive on "a" give "a", "b". Ids without a row add nothing and raise no
// error.
std::vector<std::string> GetStoragePoolIDs(db::Executor& e, const std::vector<Uuid>& personal_drive_ids,
                                           const std::vector<Uuid>& shared_drive_ids) {
  std::set<std::string> pools;
  auto collect = [&](const char* sql, const std::vector<Uuid>& ids, const char* what) {
    // With no ids there is nothing to find, so the query is skipped.
    if (ids.empty()) return;
    try {
      for (const db::Row& row : e.Query(sql, {UuidArray(ids)})) {
        auto v = row.Get<std::optional<std::string>>(0);
        if (v && !v->empty()) pools.insert(*v);
      }
    } catch (const std::exception& ex) {
      throw vask::errors::Wrapf(ex, "failed to query storage pool IDs for {}", what);
    }
  };
  collect("SELECT storage_pool_id FROM policies WHERE id = ANY($1::uuid[])", personal_drive_ids, "personal drives");
  collect("SELECT storage_pool_id FROM shared_drives WHERE id = ANY($1::uuid[])", shared_drive_ids, "shared drives");
  return {pools.begin(), pools.end()};
}

// Builds one helper per profile id. Ids without a row are gathered in missing beside the helpers
// that were built, while a row that cannot give a path throws and ends the whole call.
PathHelperMap GetPersonalDrivePathHelperMap(const zdpath::ServicePaths& paths, db::Service& service,
                                            const std::vector<Uuid>& profile_ids) {
  auto handle = db::postgres::RawDB(service);
  struct Brief {
    std::string username, profile_name;
  };
  std::unordered_map<Uuid, Brief> rows;
  for (const db::Row& row : handle->Query(
           "SELECT policies.id, users.username, policies.name as profile_name FROM policies "
           "LEFT JOIN users ON policies.id = users.applied_policy_id WHERE policies.id = ANY($1::uuid[])",
           {UuidArray(profile_ids)})) {
    // Null names become empty strings, so the choice of path below needs only an empty test.
    rows[row.Get<Uuid>(0)] = {row.Get<std::optional<std::string>>(1).value_or(""),
                              row.Get<std::optional<std::string>>(2).value_or("")};
  }
  PathHelperMap out;
  model::ErrorList missing;
  // Walks the requested ids rather than the rows, because only this shows which of them had no
  // row.
  for (const auto& id : profile_ids) {
    auto it = rows.find(id);
    if (it == rows.end()) {
      // The wrapper adds the id to the message and keeps ErrDriveNotFound as the cause.
      missing.Add(Error(fmt::format("personal drive {}", id.String()), ErrDriveNotFound()));
      continue;
    }
    const Brief& b = it->second;
    // A profile with a user gets the path of that username. Without one it is treated as a removed
    // personal drive and its path comes from the profile name; with neither name no path can be
    // formed.
    if (!b.username.empty()) {
      try {
        out.helpers.insert_or_assign(id, model::drivepath::NewPathHelperFromMyDrive(paths, b.username, ""));
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "username {}", b.username);
      }
    } else if (b.profile_name.empty()) {
      throw vask::errors::Invalid("invalid personal drive");
    } else {
      try {
        out.helpers.insert_or_assign(id,
                                     model::drivepath::NewPathHelperFromRemovedPersonalDrive(paths, b.profile_name, ""));
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "profile name {}", b.profile_name);
      }
    }
  }
  if (!missing.Empty()) {
    // A single error is passed on as it is and several are combined. For ids A, B and C with only
    // A known, helpers holds A and missing combines the errors for B and C.
    out.missing = missing.Errors().size() == 1 ? missing.Errors().front() : model::CombinedError(missing.Errors());
  }
  return out;
}

// Works like the personal version, with one kind of path: the drive's name alone decides it.
PathHelperMap GetSharedDrivePathHelperMap(const zdpath::ServicePaths& paths, db::Service& service,
                                          const std::vector<Uuid>& drive_ids) {
  auto handle = db::postgres::RawDB(service);
  std::unordered_map<Uuid, std::string> names;
  for (const db::Row& row :
       handle->Query("SELECT id, name FROM shared_drives WHERE id = ANY($1::uuid[])", {UuidArray(drive_ids)})) {
    names[row.Get<Uuid>(0)] = row.Get<std::string>(1);
  }
  PathHelperMap out;
  model::ErrorList missing;
  for (const auto& id : drive_ids) {
    auto it = names.find(id);
    if (it == names.end()) {
      missing.Add(Error(fmt::format("shared drive {}", id.String()), ErrDriveNotFound()));
      continue;
    }
    try {
      out.helpers.insert_or_assign(id, model::drivepath::NewPathHelperFromSharedDrive(paths, it->second, ""));
    } catch (const std::exception& e) {
      // A name that cannot be turned into a path ends the call, unlike an unknown id, which is
      // only recorded.
      throw vask::errors::Wrapf(e, "shared drive {}", it->second);
    }
  }
  if (!missing.Empty()) {
    out.missing = missing.Errors().size() == 1 ? missing.Errors().front() : model::CombinedError(missing.Errors());
  }
  return out;
}

}  // namespace sundrel::access
