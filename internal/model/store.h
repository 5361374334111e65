#pragma once

#include <vector>

#include "internal/model/policy.h"
#include "internal/model/user.h"
#include "vask/database/db.h"

namespace sundrel::model {

// Table descriptors of the records (tables created by the migrations).
const vask::database::Table<User>& UsersTable();
const vask::database::Table<Policy>& PoliciesTable();
const vask::database::Table<Group>& GroupsTable();
const vask::database::Table<GroupsUsers>& GroupsUsersTable();
const vask::database::Table<GroupsDrivesRoles>& GroupsDrivesRolesTable();
const vask::database::Table<PoliciesUsers>& PoliciesUsersTable();
const vask::database::Table<PoliciesGroups>& PoliciesGroupsTable();
const vask::database::Table<UsersServices>& UsersServicesTable();

// Record operations that run the hooks: BeforeCreate and BeforeSave before
// an insert, BeforeSave before an update, AfterFind after a load (a hook's
// error fails the operation).
void CreateUser(vask::database::Executor& db, User& user);
void CreatePolicy(vask::database::Executor& db, Policy& policy);
void CreateGroup(vask::database::Executor& db, Group& group);
void CreateGroupsUsers(vask::database::Executor& db, GroupsUsers& row);
void CreateGroupsDrivesRoles(vask::database::Executor& db, GroupsDrivesRoles& row);
void CreatePoliciesUsers(vask::database::Executor& db, PoliciesUsers& row);
void CreatePoliciesGroups(vask::database::Executor& db, PoliciesGroups& row);
void UpdatePolicy(vask::database::Executor& db, Policy& policy, const vask::database::Assignments& values);

// First matching row (record-not-found when none), then AfterFind.
void FirstUser(vask::database::Executor& db, User& user, const vask::database::Where& cond);
void FindUsers(vask::database::Executor& db, std::vector<User>& users, const vask::database::Where& cond = {});
void FirstGroup(vask::database::Executor& db, Group& group, const vask::database::Where& cond);

// Loads the members of a group (groups_users); leaves them unchanged on error.
void GroupAfterFind(vask::database::Executor& db, Group& group);

}  // namespace sundrel::model
