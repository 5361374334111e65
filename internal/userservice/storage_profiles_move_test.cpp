#include <filesystem>

#include <gtest/gtest.h>

#include "internal/model/policy.h"
#include "internal/userservice/storage_profiles.h"
#include "internal/userservice/test_fixture.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::userservice {
namespace {

namespace fs = std::filesystem;

using InvalidPersonalDrivesTest = testing::UserServiceTest;

TEST_F(InvalidPersonalDrivesTest, FoldersOfNoUserGoToTheTrash) {
  if (!db_) return;
  const std::string generated = "qxsys-" + std::string(26, 'a');
  for (const std::string& n : {std::string("alice"), std::string("carol"), std::string("ghost"), std::string("dave"), generated}) {
    fs::create_directories(fs::path(DrivePath(n)) / "docs");
  }
  fs::create_directories(zdpath::GetServicePathUserTrashcanDir(kPool));
  model::User alice = NewUser("alice");
  model::Policy pa = ProfileOf(alice, 5);
  model::CreatePolicy(*db_, pa);
  model::User carol = NewUser("carol");  // quota 0: no personal drive
  model::Policy pc = ProfileOf(carol, 0, false);
  model::CreatePolicy(*db_, pc);
  NewUser("dave");  // its profile row is missing

  EXPECT_THROW(MoveInvalidPersonalDrivesToTrash(log_.Logger(), *db_, *zdc_, kPool), std::exception);

  EXPECT_TRUE(fs::exists(DrivePath("alice")));
  EXPECT_TRUE(fs::exists(DrivePath("dave")));  // kept: its profile could not be read
  for (const std::string& n : {std::string("carol"), std::string("ghost"), generated}) {
    EXPECT_FALSE(fs::exists(DrivePath(n))) << n;
  }
  const fs::path trash = zdpath::GetServicePathUserTrashcanDir(kPool);
  for (const char* n : {"carol", "ghost", "Invalid User"}) {
    EXPECT_TRUE(fs::exists(trash / n / "docs")) << n;
    EXPECT_EQ(db_->MustQueryRow("SELECT count(*) AS n FROM policies WHERE name = $1 AND quota = -1 AND enable = false "
                                "AND storage_pool_id = $2",
                                {n, kPool})
                  .Get<int>("n"),
              1)
        << n;
  }
  EXPECT_TRUE(log_.Contains("check user ("));
  EXPECT_TRUE(log_.Contains("move personal drive (ghost) to trash successfully"));
}

}  // namespace
}  // namespace sundrel::userservice
