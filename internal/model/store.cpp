#include "internal/model/store.h"

#include "internal/model/columns.h"

namespace sundrel::model {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;
using cols::BasicCols;
using cols::Concat;
using cols::TimeCols;

namespace {

std::vector<Uuid> Ids(db::Executor& e, std::string_view sql, const std::vector<db::Value>& args) {
  std::vector<Uuid> out;
  for (const db::Row& row : e.Query(sql, args)) out.push_back(row.Get<Uuid>(0));
  return out;
}

}  // namespace

const db::Table<User>& UsersTable() {
  using T = db::Table<User>;
  static const T table("users", Concat<User>(BasicCols<User>(), {
                                                                    T::Col("username", &User::username),
                                                                    cols::Id<User>("applied_policy_id", &User::applied_policy_id),
                                                                    T::Col("must_change_password", &User::must_change_password),
                                                                    T::Col("quick_start", &User::quick_start),
                                                                    T::Col("status", &User::status),
                                                                    cols::Text<User>("ad_logon_name", &User::ad_logon_name),
                                                                }));
  return table;
}

const db::Table<Policy>& PoliciesTable() {
  using T = db::Table<Policy>;
  static const T table("policies", Concat<Policy>(BasicCols<Policy>(), {
                                                                           cols::Text<Policy>("name", &Policy::name),
                                                                           T::Col("quota", &Policy::quota),
                                                                           cols::Text<Policy>("storage_pool_id", &Policy::storage_pool_id),
                                                                           T::Col("enable", &Policy::enable),
                                                                           cols::Text<Policy>("type", &Policy::type),
                                                                           cols::NullableTime<Policy>("disabled_at", &Policy::disabled_at),
                                                                       }));
  return table;
}

const db::Table<Group>& GroupsTable() {
  static const db::Table<Group> table("groups", Concat<Group>(BasicCols<Group>(), {
                                                                                      cols::Text<Group>("name", &Group::name),
                                                                                      cols::Text<Group>("type", &Group::type),
                                                                                  }));
  return table;
}

const db::Table<GroupsUsers>& GroupsUsersTable() {
  static const db::Table<GroupsUsers> table(
      "groups_users", Concat<GroupsUsers>({cols::Id<GroupsUsers>("group_id", &GroupsUsers::group_id, db::kPrimaryKey),
                                           cols::Id<GroupsUsers>("user_id", &GroupsUsers::user_id, db::kPrimaryKey)},
                                          TimeCols<GroupsUsers>()));
  return table;
}

const db::Table<GroupsDrivesRoles>& GroupsDrivesRolesTable() {
  using R = GroupsDrivesRoles;
  static const db::Table<R> table(
      "groups_drives_roles",
      Concat<R>({cols::Id<R>("group_id", &R::group_id, db::kPrimaryKey), cols::Id<R>("drive_id", &R::drive_id, db::kPrimaryKey),
                 db::Table<R>::Col("drive_type", &R::drive_type), cols::Id<R>("role_id", &R::role_id)},
                TimeCols<R>()));
  return table;
}

const db::Table<PoliciesUsers>& PoliciesUsersTable() {
  using R = PoliciesUsers;
  static const db::Table<R> table(
      "policies_users",
      Concat<R>({cols::Id<R>("policy_id", &R::policy_id, db::kPrimaryKey), cols::Id<R>("user_id", &R::user_id, db::kPrimaryKey)},
                TimeCols<R>()));
  return table;
}

const db::Table<PoliciesGroups>& PoliciesGroupsTable() {
  using R = PoliciesGroups;
  static const db::Table<R> table(
      "policies_groups",
      Concat<R>({cols::Id<R>("policy_id", &R::policy_id, db::kPrimaryKey), cols::Id<R>("group_id", &R::group_id, db::kPrimaryKey)},
                TimeCols<R>()));
  return table;
}

const db::Table<UsersServices>& UsersServicesTable() {
  using R = UsersServices;
  static const db::Table<R> table(
      "users_services",
      Concat<R>({cols::Id<R>("user_id", &R::user_id, db::kPrimaryKey), cols::Id<R>("service_id", &R::service_id, db::kPrimaryKey),
                 db::Table<R>::Col("enable", &R::enable)},
                TimeCols<R>()));
  return table;
}

void CreateUser(db::Executor& e, User& user) {
  user.basic.BeforeCreate();
  user.basic.BeforeSave();
  e.Create(UsersTable(), user);
}
void CreatePolicy(db::Executor& e, Policy& policy) {
  policy.basic.BeforeCreate();
  policy.basic.BeforeSave();
  e.Create(PoliciesTable(), policy);
}
void CreateGroup(db::Executor& e, Group& group) {
  group.basic.BeforeCreate();
  group.basic.BeforeSave();
  e.Create(GroupsTable(), group);
}
void CreateGroupsUsers(db::Executor& e, GroupsUsers& row) {
  row.times.BeforeSave();
  e.Create(GroupsUsersTable(), row);
}
void CreateGroupsDrivesRoles(db::Executor& e, GroupsDrivesRoles& row) {
  row.times.BeforeSave();
  e.Create(GroupsDrivesRolesTable(), row);
}
void CreatePoliciesUsers(db::Executor& e, PoliciesUsers& row) {
  row.times.BeforeSave();
  e.Create(PoliciesUsersTable(), row);
}
void CreatePoliciesGroups(db::Executor& e, PoliciesGroups& row) {
  row.times.BeforeSave();
  e.Create(PoliciesGroupsTable(), row);
}
void UpdatePolicy(db::Executor& e, Policy& policy, const db::Assignments& values) {
  policy.basic.BeforeSave();
  e.Update(PoliciesTable(), policy, values);
}

void User::AfterFind(db::Executor& e) {
  std::string errs[4];
  applied_policy = std::make_shared<Policy>();
  try {
    auto rows = e.Query("SELECT * FROM policies WHERE id = $1 LIMIT 1", {applied_policy_id.String()});
    if (!rows.Empty()) PoliciesTable().Load(*applied_policy, rows[0]);
  } catch (const std::exception& ex) {
    errs[0] = ex.what();
  }
  try {
    group_ids = Ids(e, "SELECT group_id FROM groups_users WHERE user_id = $1 ORDER BY created_at, group_id",
                    {basic.id.String()});
  } catch (const std::exception& ex) {
    errs[1] = ex.what();
  }
  try {
    policy_ids = Ids(e, "SELECT policy_id FROM policies_users WHERE user_id = $1 ORDER BY created_at, policy_id",
                     {basic.id.String()});
  } catch (const std::exception& ex) {
    errs[2] = ex.what();
  }
  try {
    group_policy_ids.clear();
    if (!group_ids.empty()) {
      std::string arr = "{";
      for (std::size_t i = 0; i < group_ids.size(); ++i) arr += (i ? "," : "") + group_ids[i].String();
      arr += "}";
      group_policy_ids = Ids(e,
                             "SELECT policy_id FROM policies_groups WHERE group_id = ANY($1::uuid[]) "
                             "ORDER BY created_at, policy_id",
                             {arr});
    }
  } catch (const std::exception& ex) {
    errs[3] = ex.what();
  }
  bool failed = false;
  for (auto& s : errs) failed |= !s.empty();
  if (failed) {
    auto shown = [](const std::string& s) { return s.empty() ? std::string("<nil>") : s; };
    throw Error(Kind::kInternal, fmt::format("policy err: {}, group err: {}, user policies err: {}, group policy err: {}",
                                             shown(errs[0]), shown(errs[1]), shown(errs[2]), shown(errs[3])));
  }
}

void FirstUser(db::Executor& e, User& user, const db::Where& cond) {
  e.First(UsersTable(), user, cond);
  user.AfterFind(e);
}

void FindUsers(db::Executor& e, std::vector<User>& users, const db::Where& cond) {
  e.Find(UsersTable(), users, cond);
  for (auto& u : users) u.AfterFind(e);
}

void GroupAfterFind(db::Executor& e, Group& group) {
  group.user_ids = Ids(e, "SELECT user_id FROM groups_users WHERE group_id = $1 ORDER BY created_at, user_id",
                       {group.basic.id.String()});
}

void FirstGroup(db::Executor& e, Group& group, const db::Where& cond) {
  e.First(GroupsTable(), group, cond);
  GroupAfterFind(e, group);
}

}  // namespace sundrel::model
