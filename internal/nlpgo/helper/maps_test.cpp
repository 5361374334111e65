#include "internal/nlpgo/helper/maps.h"

#include <gtest/gtest.h>

#include "internal/model/combined_error.h"
#include "vask/errors/error.h"

namespace sundrel::nlpgo::helper {
namespace {

// A user source that counts which read it was asked for.
class Source : public UserSource {
 public:
  explicit Source(std::vector<model::NosUser> users) : users_(std::make_shared<const std::vector<model::NosUser>>(users)) {}
  UserList GetAllUsersWithCache() override {
    ++cached;
    return users_;
  }
  std::vector<model::NosUser> GetUsers(const std::string& condition) override {
    ++direct;
    EXPECT_EQ(condition, "");
    return *users_;
  }
  int cached = 0, direct = 0;

 private:
  UserList users_;
};

model::NosUser User(const std::string& id, const std::string& username, const std::string& first) {
  model::NosUser u;
  u.id = model::Uuid::MustParse(id);
  u.username = username;
  u.first_name = first;
  return u;
}

TEST(UserMapsTest, AccountNamesIncludeSystemAndShadowNames) {
  auto alice = User("0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6", "alice", "Alice");
  auto nameless = User("1b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6", "", "Nobody");
  Source source({alice, nameless});
  auto names = GetUserFullNameMap(source);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names.at("alice").first_name, "Alice");
  EXPECT_EQ(names.at(model::GenShadowUsername(alice.id)).id, alice.id);
  EXPECT_EQ(names.at(model::GenSystemUsername(nameless.id)).first_name, "Nobody");
  EXPECT_EQ(names.at(model::GenShadowUsername(nameless.id)).id, nameless.id);
  EXPECT_EQ(source.cached, 1);

  auto by_id = GetIDUserFullNameMap(source);
  EXPECT_EQ(by_id.at(nameless.id).first_name, "Nobody");
  auto users = GetUserMap(source, {WithNoCache()});
  EXPECT_EQ(users.at(alice.id).username, "alice");
  EXPECT_EQ(source.direct, 1) << "WithNoCache reads directly";
  EXPECT_EQ(source.cached, 2);
}

TEST(UserMapsTest, OnlyNameGenerationErrorsAreAccepted) {
  vask::errors::Error gen(vask::errors::Kind::kInternal, "gen sys username error: bad id", std::string(kErrGenSysUsername));
  vask::errors::Error other = vask::errors::Unavailable("directory down");
  EXPECT_TRUE(EnsureOnlyErrSysUsername(model::CombinedError({gen, gen})));
  EXPECT_FALSE(EnsureOnlyErrSysUsername(model::CombinedError({gen, other})));
  EXPECT_TRUE(EnsureOnlyErrSysUsername(gen));
  EXPECT_FALSE(EnsureOnlyErrSysUsername(other));
}

}  // namespace
}  // namespace sundrel::nlpgo::helper
