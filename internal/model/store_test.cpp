#include <gtest/gtest.h>

#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::model {
namespace {

class StoreTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
  }
};

// Records the daemon requests.
class FakeDaemon : public PolicyDaemon {
 public:
  void DriveQuotaSet(const std::string& path, const std::string& limit) override {
    calls.push_back("quota " + path + " " + limit);
    if (fail_quota) throw vask::errors::Unavailable("daemon down");
  }
  void SambaDriveOn(const std::string& u, const std::vector<std::string>& k) override {
    calls.push_back("on " + u + " " + k.at(0));
  }
  void SambaDriveOff(const std::string& u, const std::vector<std::string>& k) override {
    calls.push_back("off " + u + " " + k.at(0));
  }
  std::vector<std::string> calls;
  bool fail_quota = false;
};

TEST_F(StoreTest, FixedRowsComeWithTheSchema) {
  EXPECT_EQ(db().QueryRow("SELECT name FROM groups WHERE id = $1", {ManagerGroupID.String()})->Get<std::string>(0), "managers");
  for (const auto& [id, name] : {std::pair{RoleAdminID, "admin"}, {RoleOwnerID, "owner"}, {RoleEditorID, "editor"},
                                 {RoleViewerID, "viewer"}}) {
    EXPECT_EQ(db().QueryRow("SELECT name FROM roles WHERE id = $1", {id.String()})->Get<std::string>(0), name);
  }
  auto count = [&](const Uuid& role) {
    return db().QueryRow("SELECT count(*) FROM roles_permissions WHERE role_id = $1", {role.String()})->Get<std::int64_t>(0);
  };
  EXPECT_EQ(count(RoleConsoleOwnerID), 12);
  EXPECT_EQ(count(RoleAdminID), 12);
  EXPECT_EQ(count(RoleViewerID), 2);
  EXPECT_TRUE(db().QueryRow("SELECT 1 FROM roles_permissions WHERE role_id = $1 AND permission_id = $2",
                            {RoleViewerID.String(), PermissionDownload.String()}));
}

TEST_F(StoreTest, UserRoundTripWithAfterFind) {
  Policy direct = GenUserPolicy("direct", 100);
  direct.storage_pool_id = "P";
  Policy from_group = GenUserPolicy("grp", -1);
  CreatePolicy(db(), direct);
  CreatePolicy(db(), from_group);
  User u;
  u.username = "u1";
  u.applied_policy_id = direct.basic.id;
  CreateUser(db(), u);
  EXPECT_FALSE(u.basic.id.IsNil());
  Group g;
  g.name = "team";
  g.type = "custom";
  CreateGroup(db(), g);
  GroupsUsers gu{g.basic.id, u.basic.id};
  CreateGroupsUsers(db(), gu);
  GroupsUsers mu{ManagerGroupID, u.basic.id};
  CreateGroupsUsers(db(), mu);
  PoliciesUsers pu{direct.basic.id, u.basic.id};
  CreatePoliciesUsers(db(), pu);
  PoliciesGroups pg{from_group.basic.id, g.basic.id};
  CreatePoliciesGroups(db(), pg);

  User loaded;
  FirstUser(db(), loaded, {"username = $1", {"u1"}});
  EXPECT_EQ(loaded.basic.id, u.basic.id);
  ASSERT_TRUE(loaded.applied_policy);
  EXPECT_EQ(loaded.applied_policy->name, "direct");
  EXPECT_EQ(loaded.group_ids.size(), 2u);
  EXPECT_TRUE(loaded.IsManager());
  EXPECT_EQ(loaded.policy_ids, std::vector<Uuid>{direct.basic.id});
  EXPECT_EQ(loaded.group_policy_ids, std::vector<Uuid>{from_group.basic.id});
  EXPECT_TRUE(loaded.HasPersonalDrive());
  EXPECT_EQ(loaded.status, "unknown");

  Group lg;
  FirstGroup(db(), lg, {"id = $1", {g.basic.id.String()}});
  EXPECT_EQ(lg.user_ids, std::vector<Uuid>{u.basic.id});

  // A user without profile rows still loads, with an empty applied profile.
  User bare;
  bare.username = "bare";
  CreateUser(db(), bare);
  User lb;
  FirstUser(db(), lb, {"username = $1", {"bare"}});
  ASSERT_TRUE(lb.applied_policy);
  EXPECT_TRUE(lb.applied_policy->basic.id.IsNil());
  EXPECT_FALSE(lb.HasPersonalDrive());

  // Updates refresh updated_at and keep created_at.
  Policy before = direct;
  UpdatePolicy(db(), direct, {{"quota", 200}});
  EXPECT_EQ(direct.quota, 200);
  EXPECT_EQ(direct.basic.created_at, before.basic.created_at);
  EXPECT_GE(direct.basic.updated_at, before.basic.updated_at);
}

TEST_F(StoreTest, CalcAndApplyBestPolicy) {
  const zdpath::ServicePaths paths(
      zdpath::DefaultServicePathHelper(zdpath::NewServicePathDB(handle()), [] { return std::string("P"); }));
  Policy a = GenUserPolicy("a", 500);
  a.storage_pool_id = "P";
  Policy b = GenUserPolicy("b", 2);
  b.storage_pool_id = "P";
  CreatePolicy(db(), a);
  CreatePolicy(db(), b);
  User u;
  u.username = "u1";
  u.applied_policy_id = a.basic.id;
  CreateUser(db(), u);
  User loaded;
  FirstUser(db(), loaded, {"id = $1", {u.basic.id.String()}});
  loaded.policy_ids = {Uuid::NewRandom(), b.basic.id};  // the first one does not exist: logged and skipped
  loaded.CalcBestPolicy(vask::logger::Logger(), db());
  ASSERT_TRUE(loaded.updated_policy);
  EXPECT_EQ(loaded.updated_policy->basic.id, b.basic.id);
  EXPECT_TRUE(loaded.PolicyChanged());

  FakeDaemon daemon;
  loaded.ApplyNewPolicy(paths, db(), daemon);
  std::string shadow = GenShadowUsername(u.basic.id);
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"quota /volume/P/.srv/.sundrel/homes/u1 2000000000",
                                                    "on u1 " + shadow}));
  EXPECT_EQ(db().QueryRow("SELECT applied_policy_id FROM users WHERE id = $1", {u.basic.id.String()})->Get<Uuid>(0),
            b.basic.id);

  // No enabled profile: quota "0", the nil id stored, the share switched
  // off. The user's pool is still looked up through the applied profile.
  loaded.policy_ids.clear();
  loaded.CalcBestPolicy(vask::logger::Logger(), db());
  daemon.calls.clear();
  loaded.ApplyNewPolicy(paths, db(), daemon);
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"quota /volume/P/.srv/.sundrel/homes/u1 0", "off u1 " + shadow}));
  EXPECT_TRUE(db().QueryRow("SELECT applied_policy_id FROM users WHERE id = $1", {u.basic.id.String()})->Get<Uuid>(0).IsNil());

  // A daemon failure stops before the row changes.
  db().Exec("UPDATE users SET applied_policy_id = $1 WHERE id = $2", {a.basic.id.String(), u.basic.id.String()});
  loaded.updated_policy = std::make_shared<Policy>(b);
  daemon.fail_quota = true;
  EXPECT_THROW(loaded.ApplyNewPolicy(paths, db(), daemon), vask::errors::Error);
  EXPECT_EQ(db().QueryRow("SELECT applied_policy_id FROM users WHERE id = $1", {u.basic.id.String()})->Get<Uuid>(0),
            a.basic.id);

  User ghost;
  ghost.username = "ghost";
  try {
    ghost.ApplyNewPolicy(paths, db(), daemon);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "get personal drive path failed: record not found");
  }
}

}  // namespace
}  // namespace sundrel::model
