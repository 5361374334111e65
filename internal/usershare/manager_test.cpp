#include "internal/usershare/manager.h"

#include "internal/model/drivepath/path.h"
#include "internal/userservice/test_fixture.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::usershare {
namespace {

namespace pb = client::pb;
using nlohmann::json;

class UserShareTest : public userservice::testing::UserServiceTest {
 protected:
  model::User User(std::int64_t quota, bool enable = true, std::string name = "") {
    if (name.empty()) name = "u" + model::Uuid::NewRandom().String().substr(0, 8);
    model::User u = NewUser(name);
    auto profile = ProfileOf(u, quota, enable);
    model::CreatePolicy(*db_, profile);
    u.applied_policy = std::make_shared<model::Policy>(profile);
    return u;
  }
  json Shares() const { return daemon_->State()["samba"]["user_shares"]; }
  // The shares' roots come from the manager's own service paths, which put
  // the pools below the test's folder.
  std::unique_ptr<Manager> Btrfs() {
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths((root_ / "shares").string()),
        [] { return std::string(kPool); }));
    std::filesystem::create_directories(paths_.GetServicePathByStoragePoolID(kPool)->String());
    return NewBtrfsManager(log_.Logger(), db_, *zdc_, paths_);
  }

  zdpath::ServicePaths paths_;
};

TEST_F(UserShareTest, OnlyUsableDrivesOfRealNamesHaveAShare) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto shares = Btrfs();
  auto usable = User(10);
  auto disabled = User(10, false);
  auto zero = User(0);
  auto sys = User(10, true, model::GenSystemUsername(model::Uuid::NewRandom()));
  for (const auto* u : {&disabled, &zero, &sys}) {
    zdc_->SambaUserShareUpdate(u->username, {client::WithRootPath("/old")});
  }
  shares->SyncAll(vask::ctx::Background());
  const json got = Shares();
  ASSERT_TRUE(got.contains(usable.username));
  EXPECT_EQ(got[usable.username].value("root_path", ""), (root_ / "shares" / kPool / ".srv/.sundrel").string());
  EXPECT_EQ(got[usable.username].value("filesystem", ""), "SAMBA_SHARE_FILESYSTEM_BTRFS");
  for (const auto* u : {&disabled, &zero, &sys}) EXPECT_FALSE(got.contains(u->username)) << u->username;
}

TEST_F(UserShareTest, ARenameMovesTheShareAndAStatusChangeRemovesIt) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto shares = Btrfs();
  auto u = User(10);
  shares->SyncForUser(vask::ctx::Background(), u.basic.id);
  ASSERT_TRUE(Shares().contains(u.username));
  const std::string old_name = u.username;
  db_->Exec("UPDATE users SET username = 'renamed2' WHERE id = $1", {u.basic.id.String()});
  shares->PostUsernameChange()(u, "renamed2");
  EXPECT_FALSE(Shares().contains(old_name));
  EXPECT_TRUE(Shares().contains("renamed2"));

  u.username = "renamed2";
  u.status = "deactivated";
  daemon_->ClearRequests();
  shares->PostUserStatusUpdate()(u);
  EXPECT_FALSE(Shares().contains("renamed2"));
  EXPECT_TRUE(Calls(pb::OP_SAMBA_USER_SHARE_UPDATE).empty()) << "the user is not reloaded";
  u.status = "active";
  shares->PostUserStatusUpdate()(u);
  EXPECT_TRUE(Shares().contains("renamed2"));
}

TEST_F(UserShareTest, APolicyNoUserAppliesChangesNothing) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto shares = Btrfs();
  model::Policy stray;
  stray.basic.id = model::Uuid::NewRandom();
  stray.quota = 10;
  stray.enable = true;
  shares->PostPersonalDriveUpdate()("x", "", stray);
  shares->PostEncryptionTerminalSuccess()("encrypt", model::drivepath::NewPathHelperFromMyDrive(paths_, "x", "/"),
                                          stray.basic.id);
  EXPECT_TRUE(daemon_->Requests().empty());
}

TEST_F(UserShareTest, OnZfsNoShareRequestIsEverMade) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto shares = New("ZFS", log_.Logger(), db_, *zdc_, paths_);
  auto u = User(10);
  shares->SyncAll(vask::ctx::Background());
  shares->SyncForUser(vask::ctx::Background(), u.basic.id);
  shares->PostUserStatusUpdate()(u);
  shares->PostUsernameChange()(u, "other");
  shares->PreUserDelete()(u);
  shares->PostPersonalDriveUpdate()(u.username, kPool, *u.applied_policy);
  shares->PostEncryptionTerminalSuccess()("encrypt", model::drivepath::NewPathHelperFromMyDrive(paths_, u.username, "/"),
                                          u.applied_policy_id);
  EXPECT_TRUE(daemon_->Requests().empty());
}

}  // namespace
}  // namespace sundrel::usershare
