#include "internal/nlpgo/nos_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::nlpgo {
namespace {

using nlohmann::json;

TEST(NosJSONTest, UserKeysFollowTheDirectoryAndEmptyOnesAreLeftOut) {
  json in = {{"unique_id", "0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6"},
             {"username", "alice"},
             {"first_name", "Alice"},
             {"email", "alice@example.com"},
             {"create_time", 1700000000},
             {"login_time", 1700000100},
             {"roles", {{{"system_key", "owner"}, {"level", 1}}}},
             {"avatar_rpath2", "/a.png"},
             {"sso_picture", "/b.png"},
             {"sso_uuid", "sso-1"},
             {"extras", {{"member_type", "sundrel"}}},
             {"scopes", {"manage:controller:drive"}},
             {"groups", {{{"unique_id", "1b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6"}, {"name", "staff"}, {"user_count", 2}}}}};
  model::NosUser u = UserFromJSON(in);
  EXPECT_EQ(u.username, "alice");
  EXPECT_EQ(u.created_at, 1700000000);
  EXPECT_EQ(u.avatar_nlp_path, "/a.png");
  EXPECT_EQ(u.sso_id, "sso-1");
  EXPECT_TRUE(u.IsOwner());
  EXPECT_TRUE(u.IsMemberTypeDrive());
  ASSERT_EQ(u.groups.size(), 1u);
  EXPECT_EQ(u.groups[0].member_count, 2);
  EXPECT_EQ(UserToJSON(u), in);

  EXPECT_EQ(UserToJSON(model::NosUser{}), json::object()) << "every empty key is left out";
}

TEST(NosJSONTest, WrongTypesAreRefused) {
  for (const json& bad : {json::array(), json{{"username", 5}}, json{{"roles", "owner"}}, json{{"unique_id", "nope"}},
                          json{{"scopes", {1}}}}) {
    EXPECT_THROW(UserFromJSON(bad), vask::errors::Error) << bad.dump();
  }
  EXPECT_NO_THROW(UserFromJSON(json{{"username", nullptr}})) << "null reads as absent";
}

}  // namespace
}  // namespace sundrel::nlpgo
