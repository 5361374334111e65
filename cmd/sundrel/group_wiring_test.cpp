// The group service through the start-up wiring against platformd's
// directory stand-in, over a real PostgreSQL: the post-setup steps fill the
// group cache the process-wide helper reads, and directory groups can hold
// drive roles.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/group/helper.h"
#include "internal/group/service.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStaff = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";

class GroupWiringTest : public testing::WiringPlatformdTest {};

std::vector<std::string> HelperGroupNames(const Sundrel& s) {
  std::vector<std::string> names;
  for (const auto& g : s.group_lookups->GetAllGroups()) names.push_back(g.name);
  return names;
}

TEST_F(GroupWiringTest, SetUpStepsFillTheHelpersGroupsAndDirectoryGroupsHoldRoles) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->groups);
  const auto teardowns = s_->teardowns.Names();
  EXPECT_NE(std::find(teardowns.begin(), teardowns.end(), "stopping group service..."), teardowns.end());

  json staff = {{"name", "staff"}, {"users", json::array()}};
  control().Call("PUT", std::string("/directory/groups/") + kStaff, &staff);
  EXPECT_TRUE(HelperGroupNames(*s_).empty()) << "nothing is read from the directory before set-up";

  s_->post_setup.Run(app_->Logger("app"));
  EXPECT_EQ(HelperGroupNames(*s_), std::vector<std::string>{"staff"});

  // A group of the directory has no row in table groups, yet holds a role.
  const std::string drive = "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
  app_->RawDB()->Exec("INSERT INTO shared_drives (id, name, type, status) VALUES ($1, 'docs', 'shared', 'active')",
                      {drive});
  sundrel::model::NosUser admin;
  admin.username = "olga";
  s_->groups->UpdateDriveGroupRoles(vask::ctx::Background(), admin, sundrel::model::Uuid::MustParse(drive),
                                    {{sundrel::model::Uuid::MustParse(kStaff), "viewer"}}, {});
  const auto roles = s_->groups->GetDriveGroupRolesMap(vask::ctx::Background(), {});
  ASSERT_EQ(roles.count(drive), 1u);
  EXPECT_EQ(roles.at(drive).at(0).group.name, "staff");
}

class GroupPermissionsWiringTest : public testing::WiringDrivesTest {};

// A directory group given "editor" on a shared drive over the v2 route: the
// role is stored and the drive's share names the group's member.
TEST_F(GroupPermissionsWiringTest, GroupRoleOverTheRouteReachesTheShare) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  const auto gus = AddAccount("gus", false, false);
  json staff = {{"name", "staff"}, {"users", json::array({gus.basic.id.String()})}};
  control().Call("PUT", std::string("/directory/groups/") + kStaff, &staff);
  // A refresh joins one already in flight (the start-up's own, which may
  // have asked the directory before the group was there) and gets its
  // answer: refresh until the group is cached.
  ASSERT_TRUE(sundrel::platform::testing::Eventually([&] {
    for (const auto& g : s_->groups->RefreshGroups(vask::ctx::Background())) {
      if (g.basic.id.String() == kStaff) return true;
    }
    return false;
  }, 10s)) << "the directory's group reaches the cache";
  control().ClearZdcdRequests();

  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  const json body = {{"groupPermissions", json::array({{{"id", kStaff}, {"role", "editor"}}})}};
  const std::string target = "/api/v2/drives/" + team_ + "/group-permissions";
  EXPECT_EQ(Send("POST", target, gus, h, body.dump()).status, 403) << "gus holds no role on the drive yet";
  auto r = Send("POST", target, manager_, h, body.dump());
  ASSERT_EQ(r.status, 204) << r.body << "\n" << Logs();

  auto row = app_->RawDB()->QueryRow(
      "SELECT r.name FROM groups_drives_roles g JOIN roles r ON r.id = g.role_id WHERE g.drive_id = $1", {team_});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0), "editor");
  const json share = control().ZdcdState()["samba"]["shares"].value(team_, json());
  EXPECT_NE(share.dump().find("gus"), std::string::npos) << share.dump();
}

}  // namespace
}  // namespace sundrel::cmd
