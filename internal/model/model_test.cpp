#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/user.h"
#include "internal/zdpath/service_path.h"
#include "vask/meta/meta.h"

namespace sundrel::model {
namespace {

nlohmann::json Json(const View& v) { return nlohmann::json::parse(vask::meta::Marshal(v)); }

TEST(Uuid, ParseFormatAndRandom) {
  auto id = Uuid::MustParse("A1B2C3D4-E5F6-4789-A012-BCDEF0123456");
  EXPECT_EQ(id.String(), "a1b2c3d4-e5f6-4789-a012-bcdef0123456");
  EXPECT_EQ(PermissionEditGroupPermissions.String(), "a1b2c3d4-e5f6-4789-a012-bcdef0123456");
  for (const char* bad : {"", "xyz", "a1b2c3d4-e5f6-4789-a012-bcdef012345", "a1b2c3d4+e5f6-4789-a012-bcdef0123456",
                          "g1b2c3d4-e5f6-4789-a012-bcdef0123456"}) {
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
  }
  Uuid r = Uuid::NewRandom();
  EXPECT_EQ(r.bytes[6] >> 4, 4);
  EXPECT_EQ(r.bytes[8] >> 6, 2);
  EXPECT_NE(r, Uuid::NewRandom());
  EXPECT_EQ(CompareUUID(kNilUuid, r), -1);
  EXPECT_EQ(CompareUUID(r, r), 0);
}

TEST(Basic, HooksKeepGivenIds) {
  Basic b;
  b.BeforeCreate();
  EXPECT_FALSE(b.id.IsNil());
  Basic fixed{ManagerGroupID};
  fixed.BeforeCreate();
  EXPECT_EQ(fixed.id, ManagerGroupID);
  fixed.BeforeSave();
  EXPECT_NE(fixed.updated_at, Time{});
  EXPECT_FALSE(DriveTypeColumn{"usb"}.SupportSMB());
  EXPECT_TRUE(DriveTypeColumn{}.SupportSMB());
}

TEST(AccountNames, ShadowAndSystem) {
  EXPECT_EQ(GenShadowUsername(kNilUuid), "qxshd-" + std::string(26, '0'));
  auto [nil, nil_found] = GetUserIDFromShadowUsername(GenShadowUsername(kNilUuid));
  EXPECT_TRUE(nil_found);
  EXPECT_TRUE(nil.IsNil());
  for (int i = 0; i < 50; ++i) {
    Uuid id = Uuid::NewRandom();
    std::string name = GenShadowUsername(id);
    ASSERT_EQ(name.size(), 32u);
    auto [back, found] = GetUserIDFromShadowUsername(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(back, id);
  }
  // Known value: 0xff.. gives base32hex "vvvv...s" (last digit holds 3 bits).
  Uuid ones;
  ones.bytes.fill(0xff);
  EXPECT_EQ(GenShadowUsername(ones), "qxshd-" + std::string(25, 'v') + "s");
  std::string upper = GenShadowUsername(ones);
  upper[10] = 'V';
  for (const std::string& bad : {upper, std::string("qxshd-") + std::string(25, '0'), std::string("qxshd-") + std::string(27, '0'),
                                 std::string("qxsys-") + std::string(26, '0'), std::string("qxshd-") + std::string(25, '0') + "w"}) {
    EXPECT_FALSE(GetUserIDFromShadowUsername(bad).second) << bad;
  }
  EXPECT_TRUE(IsSysGenUsername(GenSystemUsername(ones)));
  EXPECT_FALSE(IsSysGenUsername(GenShadowUsername(ones)));
}

TEST(Users, MergedStatus) {
  struct Case {
    std::string user_status, status, email, email_status;
    std::vector<std::string> scopes;
    bool must_change;
    std::string merged, display;
  } cases[] = {
      {"PENDING", "active", "", "verified", {}, false, "pending", "pending"},
      {"", "Active", "a@b", "UNVERIFIED", {"manage:controller:drive"}, false, "pending", "pending"},
      {"", "Active", "a@b", "unverified", {}, false, "active", "active"},
      {"", "Active", "a@b", "unverified", {}, true, "pending", "active"},
      {"", "weird", "a@b", "unverified", {"manage:controller:drive"}, false, "unknown", "pending"},
      {"", "deactivated", "a@b", "unverified", {"manage:controller:drive"}, false, "deactivated", "deactivated"},
      {"Bogus", "active", "", "", {}, false, "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_status + "/" + c.status);
    NosUser n;
    n.user_status = c.user_status;
    n.status = c.status;
    n.email = c.email;
    n.email_status = c.email_status;
    n.scopes = c.scopes;
    User u;
    u.must_change_password = c.must_change;
    u.MergeNosUser(n);
    EXPECT_EQ(u.status, c.merged);
    EXPECT_EQ(n.DisplayStatus(), c.display);
  }
}

TEST(Users, MergeAndViews) {
  NosUser n;
  n.id = Uuid::NewRandom();
  n.username = "dir-name";
  n.last_name = "Solo";
  n.user_email = "u@x";
  n.email_status = "VERIFIED";
  n.created_at = 0;
  n.last_login = 0;
  n.avatar_nlp_path = "a/../b.png";
  n.roles = {{"owner", 1}};
  User u;
  u.basic.id = n.id;
  u.username = "local";
  u.MergeNosUser(n);
  EXPECT_EQ(u.Name(), "Solo");
  EXPECT_EQ(u.email, "u@x");
  EXPECT_EQ(u.email_status, "verified");
  EXPECT_EQ(u.avatar, "/proxy/users/b.png");
  EXPECT_TRUE(u.is_owner);
  EXPECT_EQ(u.basic.created_at, Time{});

  auto brief = Json(u.ToBrief());
  EXPECT_EQ(brief["username"], "local");
  EXPECT_EQ(brief["id"], n.id.String());
  auto detail = Json(u.ToDetail());
  EXPECT_EQ(detail["username"], "dir-name");
  EXPECT_EQ(detail["isInSyncWithSambaAccount"], false);
  EXPECT_EQ(detail["lastLogin"], "");
  EXPECT_TRUE(detail["createdAt"].is_null());
  EXPECT_TRUE(detail["appliedStorageProfile"].is_null());
  EXPECT_EQ(detail["roles"], nlohmann::json::parse(R"([{"level":1,"systemKey":"owner"}])"));
  EXPECT_EQ(detail["linkedToAD"], false);

  n.created_at = 1700000000;
  u.MergeNosUser(n);
  EXPECT_EQ(u.basic.created_at, Time(std::chrono::seconds(1700000000)));
  EXPECT_FALSE(Json(u.ToDetail())["createdAt"].is_null());
  User nil_user;
  EXPECT_TRUE(Json(nil_user.ToBrief())["id"].is_null());
}

TEST(Users, SmallRules) {
  User u;
  EXPECT_THROW(u.HasPersonalDrive(), vask::errors::Error);
  EXPECT_THROW(u.IsPersonalDriveActive(), vask::errors::Error);
  const zdpath::ServicePaths paths(
      zdpath::DefaultServicePathHelper(zdpath::NewDummyServicePathDB(), [] { return std::string("P"); }));
  EXPECT_EQ(u.PersonalDrivePath(paths), "");
  u.username = "qxsys-" + std::string(26, 'a');
  EXPECT_FALSE(u.HasSambaAccess());
  u.ad_logon_name = "DOM\\u";
  EXPECT_TRUE(u.HasSambaAccess());
  u.password = "secret";
  u.must_change_password = true;
  EXPECT_EQ(u.ToNosUser().password, "");
  u.must_change_password = false;
  EXPECT_EQ(u.ToNosUser().password, "secret");

  User a, b;
  a.roles = {{"admin", 2}};
  b.roles = {{"admin", 2}};
  EXPECT_FALSE(a.RoleHigherThan(b));
  EXPECT_FALSE(b.RoleHigherThan(a));
  a.is_owner = true;
  EXPECT_TRUE(a.RoleHigherThan(b));
  User none;
  EXPECT_FALSE(none.RoleHigherThan(a));
  EXPECT_TRUE(b.RoleHigherThan(none));

  u.group_ids = {ManagerGroupID};
  EXPECT_TRUE(u.IsManager());

  u.applied_policy = std::make_shared<Policy>();
  u.applied_policy->storage_pool_id = "P";
  u.username = "u1";
  EXPECT_EQ(u.PersonalDrivePath(paths), "/volume/P/.srv/.sundrel/homes/u1");
}

TEST(Policies, BestPolicy) {
  auto make = [](std::int64_t quota, bool enable) {
    Policy p = GenUserPolicy("p", quota);
    p.enable = enable;
    return p;
  };
  struct Case {
    std::vector<std::pair<std::int64_t, bool>> offers;
    int winner;  // index, -1 for the empty start value
  } cases[] = {
      {{{100, true}, {100, true}}, 0},
      {{{500, true}, {-1, true}, {-1, true}}, 1},
      {{{5, false}}, -1},
      {{{0, true}}, -1},
      {{{1, true}, {3, true}, {2, true}}, 1},
  };
  for (const auto& c : cases) {
    User u;
    u.updated_policy = std::make_shared<Policy>();
    std::vector<Policy> offered;
    for (auto [q, e] : c.offers) offered.push_back(make(q, e));
    for (auto& p : offered) u.AddPolicy(p);
    if (c.winner < 0) {
      EXPECT_TRUE(u.updated_policy->basic.id.IsNil());
    } else {
      EXPECT_EQ(u.updated_policy->basic.id, offered[c.winner].basic.id);
    }
  }
  EXPECT_FALSE(GenUserPolicy("x", 0).enable);
  EXPECT_TRUE(GenUserPolicy("x", -1).enable);

  User u;
  u.applied_policy = std::make_shared<Policy>(make(5, true));
  u.updated_policy = std::make_shared<Policy>(*u.applied_policy);
  EXPECT_FALSE(u.PolicyChanged());
  u.updated_policy->enable = false;
  EXPECT_TRUE(u.PolicyChanged());
  u.updated_policy = std::make_shared<Policy>(*u.applied_policy);
  u.updated_policy->quota = 6;
  EXPECT_TRUE(u.PolicyChanged());
}

TEST(Policies, Views) {
  Policy p = GenUserPolicy("prof", 2);
  p.type = "default";
  p.user_ids = {ManagerGroupID};
  auto detail = Json(p.ToDetail());
  EXPECT_EQ(detail["default"], true);
  EXPECT_EQ(detail["userIds"][0], ManagerGroupID.String());
  EXPECT_EQ(detail["groupIds"], nlohmann::json::array());
  EXPECT_EQ(Json(p.ToBrief()).size(), 5u);

  PersonalDrive d;
  d.storage_profile = p;
  auto view = Json(d.ToDetailMap());
  EXPECT_EQ(view["user"], nlohmann::json::parse(R"({"id":"","status":"","firstName":"","lastName":""})"));
  EXPECT_EQ(view["storageProfile"]["name"], "prof");
  EXPECT_EQ(view["encryptionStatus"], "unknown");

  NosGroup ng;
  ng.id = Uuid::NewRandom();
  ng.name = "g";
  ng.member_count = 3;
  ng.users.resize(2);
  ng.users[0].id = Uuid::NewRandom();
  Group g = ng.ToGroup();
  EXPECT_EQ(g.type, "nos");
  EXPECT_EQ(g.user_ids.size(), 2u);
  EXPECT_EQ(Json(g.ToDetail())["userIds"][0], ng.users[0].id.String());
  EXPECT_EQ(Json(g.ToBrief()).size(), 2u);
}

}  // namespace
}  // namespace sundrel::model
