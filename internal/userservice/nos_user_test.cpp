#include "internal/userservice/nos_user.h"

#include <gtest/gtest.h>

namespace sundrel::userservice {
namespace {

TEST(GenDBUserFromNosUser, CarriesTheDirectoryFieldsAndAFreshEmptyProfile) {
  struct Case {
    const char* name;
    std::string first, last;
    std::vector<std::string> scopes;
    std::string profile_name;
    bool manager;
  };
  const std::vector<Case> cases = {
      {"member", "Ann", "Smith", {"read:self"}, "Ann Smith", false},
      {"manager", "Ann", "", {"read:self", std::string(kDriveManageScope)}, "Ann", true},
      {"no names", "", "", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::NosUser n;
    n.id = model::Uuid::NewRandom();
    n.username = "ann";
    n.first_name = c.first;
    n.last_name = c.last;
    n.scopes = c.scopes;
    const auto u = GenDBUserFromNosUser(n);
    EXPECT_EQ(u.basic.id, n.id);
    EXPECT_EQ(u.username, "ann");
    EXPECT_EQ(u.status, n.DisplayStatus());
    ASSERT_NE(u.applied_policy, nullptr);
    EXPECT_EQ(u.applied_policy->name, c.profile_name);
    EXPECT_EQ(u.applied_policy->quota, 0);
    EXPECT_FALSE(u.applied_policy->enable);
    EXPECT_EQ(u.applied_policy_id, u.applied_policy->basic.id);
    EXPECT_FALSE(u.applied_policy_id.IsNil());
    EXPECT_EQ(u.group_ids, c.manager ? std::vector<model::Uuid>{model::ManagerGroupID} : std::vector<model::Uuid>{});
  }
}

}  // namespace
}  // namespace sundrel::userservice
