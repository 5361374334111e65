// The users and groups routes through the start-up wiring against
// platformd's stand-ins over a real PostgreSQL: a user's direct role moved
// from viewer to editor reaches the drive's share, a group's v2 drive role
// (a directory group's, and one made over v1) reaches it through the group
// service, the interface state and the notification settings round-trip
// through their stores.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/group/service.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

class UsersAPIWiringTest : public testing::WiringDrivesTest {
 protected:
  vask::http::server::Headers JSONHeaders() const {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return h;
  }
  json Share() const { return control().ZdcdState()["samba"]["shares"].value(team_, json()); }
};

TEST_F(UsersAPIWiringTest, DirectAndGroupRolesReachTheShare) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  const auto vic = AddAccount("vic", false, false);
  const std::string path = "/api/v1/users/" + vic.basic.id.String() + "/shared-drives";
  auto viewer = Send("POST", path, manager_, JSONHeaders(), json::array({{{"id", team_}, {"role", "viewer"}}}).dump());
  ASSERT_EQ(viewer.status, 200) << viewer.body << "\n" << Logs();
  auto editor = Send("PUT", path, manager_, JSONHeaders(), json::array({{{"id", team_}, {"role", "editor"}}}).dump());
  ASSERT_EQ(editor.status, 200) << editor.body << "\n" << Logs();
  auto listed = Send("GET", path, manager_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body)["data"][0]["role"], "editor") << listed.body;
  EXPECT_NE(Share().dump().find("vic"), std::string::npos) << Share().dump();
  EXPECT_EQ(Send("PUT", path, editor_, JSONHeaders(), "[]").status, 403);

  // A group made over v1 with gus, given "viewer" on the drive over v2.
  const auto gus = AddAccount("gus", false, false);
  auto crew = Send("POST", "/api/v1/groups", manager_, JSONHeaders(),
                   json{{"name", "crew"}, {"userIds", {gus.basic.id.String()}}}.dump());
  ASSERT_EQ(crew.status, 201) << crew.body << "\n" << Logs();
  const std::string crew_id = json::parse(crew.body)["data"]["id"];
  EXPECT_EQ(Send("PATCH", "/api/v1/groups/" + crew_id, manager_, JSONHeaders(), json{{"name", "-"}}.dump()).status,
            400);
  EXPECT_EQ(Send("DELETE", "/api/v1/groups/26e6e0b2-53fc-4b59-a5a3-01f644778383", manager_).status, 403);
  // The group service knows the console's own groups beside the
  // directory's: one made over v1 holds drive roles too.
  auto v1_group = Send("POST", "/api/v2/groups/" + crew_id + "/drive-permissions", manager_, JSONHeaders(),
                       json{{"drivePermissions", {{{"driveId", team_}, {"role", "viewer"}}}}}.dump());
  EXPECT_EQ(v1_group.status, 204) << v1_group.body << "\n" << Logs();
  // A directory group with gus, given "viewer" on the drive over v2.
  const std::string staff = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
  json entry = {{"name", "staff"}, {"users", json::array({gus.basic.id.String()})}};
  control().Call("PUT", "/directory/groups/" + staff, &entry);
  s_->groups->Service().RefreshGroups(vask::ctx::Background());
  auto role = Send("POST", "/api/v2/groups/" + staff + "/drive-permissions", manager_, JSONHeaders(),
                   json{{"drivePermissions", {{{"driveId", team_}, {"role", "viewer"}}}}}.dump());
  ASSERT_EQ(role.status, 204) << role.body << "\n" << Logs();
  EXPECT_NE(Share().dump().find("gus"), std::string::npos) << Share().dump();
  auto read = Send("GET", "/api/v2/groups/" + staff, manager_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json::parse(read.body)["drivePermissions"][0]["role"], "viewer") << read.body;
  EXPECT_EQ(Send("POST", "/api/v2/groups/" + crew_id + "/drive-permissions", editor_, JSONHeaders(), "{}").status,
            403);
}

TEST_F(UsersAPIWiringTest, StateAndNotificationSettingsRoundTrip) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  const json value = {{"columns", {"name", "size"}}, {"dense", true}};
  ASSERT_EQ(
      Send("PUT", "/api/v2/users/me/states/view", editor_, JSONHeaders(), json{{"value", value}}.dump()).status, 200)
      << Logs();
  auto state = Send("GET", "/api/v2/users/me/states/view", editor_);
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(json::parse(state.body)["value"], value);

  const std::string config = "/api/v1/users/me/notification-config";
  ASSERT_EQ(Send("PUT", config, manager_, JSONHeaders(), json{{"enable", true}, {"storagePoolFailed", {{"email", true}}}}
                                                             .dump())
                .status,
            200)
      << Logs();
  auto got = Send("GET", config, manager_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["data"]["storagePoolFailed"], 1) << got.body;
  EXPECT_EQ(Send("GET", config, editor_).status, 403);
}

// A console stopped right after a personal drive changed: the hooks after
// the change (the shadow and per-user shares, over the daemon client) still
// run on the user service's thread when the shutdown begins. They end
// before the teardowns return, since the daemon client and the database
// close and the wiring's owner is freed right after.
TEST_F(UsersAPIWiringTest, TheTeardownsEndThePersonalDriveHooksStillRunning) {
  using namespace std::chrono_literals;
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  struct Hook {
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
  };
  auto hook = std::make_shared<Hook>();
  auto slow_hook = s_->users->Service().AddPostPersonalDriveUpdateFns([hook](const std::string&, const std::string&, const sundrel::model::Policy&) {
    hook->started = true;
    std::this_thread::sleep_for(500ms);
    hook->ended = true;
  });
  sundrel::model::Policy profile;
  profile.basic.id = owner_.applied_policy_id;
  profile.name = "olga";
  s_->users->Service().DeactivatePersonalDrive(profile);
  ASSERT_TRUE(sundrel::platform::testing::Eventually([&] { return hook->started.load(); }, 10s)) << Logs();

  app_->Shutdown();
  started_ = false;
  s_->teardowns.Run(app_->Logger("app"));
  EXPECT_TRUE(hook->ended.load()) << "the teardowns returned while a hook of the user service ran";
  s_.reset();
  app_->Disconnect();
  app_.reset();
}

}  // namespace
}  // namespace sundrel::cmd
