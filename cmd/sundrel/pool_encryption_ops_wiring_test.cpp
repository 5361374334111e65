// The pool encryption manager's drive operations in the whole program,
// against platformd's stand-ins over a real PostgreSQL: the owner sets a
// pool password and authorises with it; the shared-drive creation route
// reaches the manager's token check, the manager encrypts a shared drive
// with the drive hooks, and the lock state and overview answer.
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/wiring.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/encryption/storage/manager.h"
#include "internal/encryption/task/manager.h"
#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

constexpr char kPw[] = "pool-secret-1";

class PoolEncryptionOpsWiringTest : public testing::WiringDrivesTest {
 protected:
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    c["encryption"] = EncryptionConfig();
    c["encryption"]["cache"] = {{"enable", false}};
    return c;
  }

  std::string RowStatus(const std::string& drive_id) {
    auto row = app_->RawDB()->QueryRow(
        "SELECT COALESCE(status, '') AS status FROM shared_drive_encryptions WHERE shared_drive_id = $1", {drive_id});
    return row ? row->Get<std::string>("status") : std::string();
  }
};

TEST_F(PoolEncryptionOpsWiringTest, SharedDriveEncryptionThroughTheManager) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  auto mgr = s_->encryption->PoolEncryption();
  ASSERT_NE(mgr, nullptr) << Logs();

  // The engine lists the pool's removed personal drives from the user-trash
  // folder, which the stand-in's pool lacks until a drive is removed; the
  // drive tasks set the pool up again once it is there.
  std::filesystem::create_directories(s_->console.service_paths.GetServicePathUserTrashcanDir(pool_));
  ASSERT_NE(s_->encryption->DriveTasks(), nullptr);
  s_->encryption->DriveTasks()->OnStoragePoolReady()(pool_);

  mgr->SetupPassword(vask::ctx::Background(), pool_, kPw);
  const std::string token = mgr->AuthByPassword(pool_, kPw);
  mgr->VerifyAuth(pool_, token);
  const auto locks = mgr->GetAllLockInfo(vask::ctx::Background());
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_FALSE(locks[0].info.locked);

  // The creation route reaches the manager: a request for an encrypted
  // drive without a token is refused by the token check, no longer with
  // 501 "drive encryption is not available".
  sundrel::model::GroupsUsers managers{sundrel::model::ManagerGroupID, owner_.basic.id};
  sundrel::model::CreateGroupsUsers(*app_->RawDB(), managers);
  const json body = {{"name", "vault"}, {"quota", -1}, {"members", json::array()}, {"storagePoolId", pool_},
                     {"security", "encryption"}};
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  auto refused = Send("POST", "/api/v1/shared", owner_, h, body.dump());
  EXPECT_NE(refused.status, 201) << refused.body;
  EXPECT_NE(refused.status, 501) << refused.body;
  EXPECT_EQ(refused.body.find("drive encryption is not available"), std::string::npos) << refused.body;
  EXPECT_NE(Logs().find("createSharedDrive: verify encryption auth"), std::string::npos) << Logs();

  // The batch is queued with the drive hooks and runs to its end.
  mgr->EncryptDrives(vask::ctx::Background(), owner_.ToNosUser(), pool_, {}, {*sundrel::model::Uuid::Parse(team_)});
  ASSERT_TRUE(Eventually([&] { return RowStatus(team_) == "encrypted" || RowStatus(team_) == "unencrypted"; }, 60s))
      << RowStatus(team_) << "\n" << Logs();
  mgr->WaitForBackgroundTasks();
  EXPECT_NE(Logs().find("cancel thumbnail generation of drive " + team_ + " in pre-queue"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("delete snapshots of shared drive " + team_ + " in pre hook"), std::string::npos) << Logs();
  EXPECT_EQ(RowStatus(team_), "encrypted") << Logs();

  // The overview lists it.
  const auto overview = mgr->GetStorageEncryption(vask::ctx::Background(), false);
  bool listed = false;
  for (const auto& e : overview.shared) listed = listed || e->shared_drive.basic.id.String() == team_;
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace sundrel::cmd
