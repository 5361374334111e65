// The group service through the start-up wiring against platformd's
// directory stand-in, over a real PostgreSQL: the post-setup steps fill the
// group cache the process-wide helper reads, and directory groups can hold
// drive roles.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/group/helper.h"
#include "internal/group/service.h"
#include "internal/shareddrive/manager.h"
#include "internal/shareddriveevent/event.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStaff = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";

class GroupWiringTest : public testing::WiringPlatformdTest {};

std::vector<std::string> HelperGroupNames(const sundrel::group::HelperSlot& group_lookups) {
  std::vector<std::string> names;
  for (const auto& g : group_lookups.GetAllGroups()) names.push_back(g.name);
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
  EXPECT_TRUE(HelperGroupNames(*s_->group_lookups).empty()) << "nothing is read from the directory before set-up";

  s_->post_setup.Run(app_->Logger("app"));
  EXPECT_EQ(HelperGroupNames(*s_->group_lookups), std::vector<std::string>{"staff"});

  // A group of the directory has no row in table groups, yet holds a role.
  const std::string drive = "7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
  app_->RawDB()->Exec("INSERT INTO shared_drives (id, name, type, status) VALUES ($1, 'docs', 'shared', 'active')",
                      {drive});
  sundrel::model::NosUser admin;
  admin.username = "olga";
  s_->groups->Service().UpdateDriveGroupRoles(vask::ctx::Background(), admin, sundrel::model::Uuid::MustParse(drive),
                                    {{sundrel::model::Uuid::MustParse(kStaff), "viewer"}}, {});
  const auto roles = s_->groups->Service().GetDriveGroupRolesMap(vask::ctx::Background(), {});
  ASSERT_EQ(roles.count(drive), 1u);
  EXPECT_EQ(roles.at(drive).at(0).group.name, "staff");
}

// The family takes back its subscription in the shared drives' change list
// when it goes: a drive deleted afterwards no longer reaches the service,
// even while another holder (as the routes do) keeps the service.
TEST_F(GroupWiringTest, TheFamilyTakesBackItsSharedDriveSubscriptionWhenItGoes) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->groups);
  auto* changes = dynamic_cast<sundrel::shareddriveevent::ChangeSubject*>(&s_->shared_drives->Manager().OnChanged());
  ASSERT_NE(changes, nullptr);
  const auto db = app_->RawDB();
  auto give_role = [&](const std::string& drive) {
    db->Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) SELECT $1, $2, id FROM roles WHERE name = "
             "'viewer'",
             {std::string(kStaff), drive});
  };
  auto has_role = [&](const std::string& drive) {
    return db->MustQueryRow("SELECT count(*) > 0 FROM groups_drives_roles WHERE drive_id = $1", {drive}).Get<bool>(0);
  };
  auto deleted = [](const std::string& drive) {
    sundrel::shareddriveevent::Event e;
    e.action = sundrel::shareddriveevent::Action::kDelete;
    e.shared_drive.basic.id = sundrel::model::Uuid::MustParse(drive);
    return e;
  };
  const std::string before = "2b9e4c1a-5d6f-4a7b-8c9d-0e1f2a3b4c5d";
  const std::string after = "3c0f5d2b-6e7a-4b8c-9d0e-1f2a3b4c5d6e";
  give_role(before);
  give_role(after);
  ASSERT_TRUE(has_role(before));

  changes->Publish(deleted(before));
  EXPECT_FALSE(has_role(before)) << "a deleted drive's group roles go while the family lives";

  const std::shared_ptr<sundrel::group::Service> kept = s_->groups->SharedService();
  s_->groups.reset();
  changes->Publish(deleted(after));
  EXPECT_TRUE(has_role(after)) << "the subscription went with the family";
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
    for (const auto& g : s_->groups->Service().RefreshGroups(vask::ctx::Background())) {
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
