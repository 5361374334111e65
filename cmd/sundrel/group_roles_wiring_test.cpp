// Groups made over the groups routes holding drive roles, through the
// start-up wiring against platformd's stand-ins over a real PostgreSQL: the
// group is listed by both route versions, a role given over either side's
// v2 route reaches the drive's share for the group's members, and a change
// of members, a revocation and the group's deletion take it away again. A
// role of a group of the directory lets its members at the drive's files
// over HTTP as it does over SMB.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

class GroupRolesWiringTest : public testing::WiringDrivesTest {
 protected:
  vask::http::server::Headers JSONHeaders() const {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return h;
  }
  // The drive's SMB share as the daemon stand-in holds it.
  std::string Share() const { return control().ZdcdState()["samba"]["shares"].value(team_, json()).dump(); }
  bool ShareNames(const std::string& user) const { return Share().find(user) != std::string::npos; }

  // A group made over v1 with the members; its id.
  std::string CreateGroup(const std::string& name, const std::vector<std::string>& members) {
    auto r = Send("POST", "/api/v1/groups", manager_, JSONHeaders(), json{{"name", name}, {"userIds", members}}.dump());
    EXPECT_EQ(r.status, 201) << r.body << "\n" << Logs();
    if (r.status != 201) return "";
    return json::parse(r.body)["data"].value("id", "");
  }
  int GiveOnDrive(const std::string& group_id, const std::string& role) {
    const json body = {{"groupPermissions", json::array({{{"id", group_id}, {"role", role}}})}};
    return Send("POST", "/api/v2/drives/" + team_ + "/group-permissions", manager_, JSONHeaders(), body.dump()).status;
  }
  // The group's element of GET /api/v2/groups; null when it is not listed.
  json V2Listed(const std::string& group_id) {
    auto r = Send("GET", "/api/v2/groups", manager_);
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& g : json::parse(r.body, nullptr, false).value("groups", json::array())) {
      if (g.value("id", "") == group_id) return g;
    }
    return nullptr;
  }
  bool V1Listed(const std::string& group_id) {
    auto r = Send("GET", "/api/v1/groups", manager_);
    EXPECT_EQ(r.status, 200) << r.body;
    const json listed = json::parse(r.body, nullptr, false);
    for (const auto& g : listed.value("data", json::array())) {
      if (g.value("id", "") == group_id) return true;
    }
    return false;
  }
  bool DriveListedFor(const sundrel::model::User& user) {
    auto r = Send("GET", "/api/v2/drives", user);
    return r.status == 200 && r.body.find(team_) != std::string::npos;
  }
  // StartWithTeam and the console user gail, in no group and no member of
  // team.
  void StartWithGail() {
    StartWithTeam();
    if (HasFatalFailure()) return;
    gail_ = AddAccount("gail", false, false);
  }
  long long RoleRows(const std::string& group_id) {
    return app_->RawDB()
        ->QueryRow("SELECT count(*) AS n FROM groups_drives_roles WHERE group_id = $1", {group_id})
        ->Get<long long>("n");
  }

  sundrel::model::User gail_;
};

TEST_F(GroupRolesWiringTest, AConsoleGroupsDriveRoleReachesItsMembers) {
  if (!Ready()) return;
  StartWithGail();
  if (HasFatalFailure()) return;
  const auto& gail = gail_;
  const std::string crew = CreateGroup("crew", {gail.basic.id.String()});
  ASSERT_FALSE(crew.empty());
  EXPECT_TRUE(V1Listed(crew));
  const json fresh = V2Listed(crew);
  ASSERT_TRUE(fresh.is_object()) << "a group made over v1 is listed by v2";
  EXPECT_EQ(fresh["name"], "crew");
  EXPECT_EQ(fresh["drivePermissions"], json::array());
  EXPECT_FALSE(ShareNames("gail")) << Share();
  EXPECT_FALSE(DriveListedFor(gail));

  ASSERT_EQ(GiveOnDrive(crew, "viewer"), 204) << Logs();
  const json held = V2Listed(crew);
  ASSERT_EQ(held["drivePermissions"].size(), 1u) << held.dump();
  EXPECT_EQ(held["drivePermissions"][0]["role"], "viewer");
  EXPECT_EQ(held["drivePermissions"][0]["drive"]["id"], team_);
  EXPECT_TRUE(V1Listed(crew));
  EXPECT_TRUE(ShareNames("gail")) << Share();
  EXPECT_TRUE(DriveListedFor(gail)) << "the member reaches the drive through the group";
  auto one = Send("GET", "/api/v2/groups/" + crew, manager_);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body)["drivePermissions"][0]["role"], "viewer") << one.body;

  // The role removed from the drive's side.
  auto revoke = Send("POST", "/api/v2/drives/" + team_ + "/group-permissions", manager_, JSONHeaders(),
                     json{{"revokeGroupIds", {crew}}}.dump());
  ASSERT_EQ(revoke.status, 204) << revoke.body << "\n" << Logs();
  EXPECT_FALSE(ShareNames("gail")) << Share();
  EXPECT_FALSE(DriveListedFor(gail));
  EXPECT_EQ(V2Listed(crew)["drivePermissions"], json::array());
  EXPECT_TRUE(V1Listed(crew)) << "only the role went";
}

TEST_F(GroupRolesWiringTest, MembersAndDeletionOfAConsoleGroupReachTheShare) {
  if (!Ready()) return;
  StartWithGail();
  if (HasFatalFailure()) return;
  const auto& gail = gail_;
  const std::string crew = CreateGroup("crew", {});
  ASSERT_FALSE(crew.empty());
  // The role given from the group's side.
  auto give = Send("POST", "/api/v2/groups/" + crew + "/drive-permissions", manager_, JSONHeaders(),
                   json{{"drivePermissions", {{{"driveId", team_}, {"role", "editor"}}}}}.dump());
  ASSERT_EQ(give.status, 204) << give.body << "\n" << Logs();
  EXPECT_FALSE(ShareNames("gail")) << Share();

  // gail joins over v1, then the group goes.
  auto join = Send("PATCH", "/api/v1/groups/" + crew, manager_, JSONHeaders(),
                   json{{"name", "crew"}, {"userIds", {gail.basic.id.String()}}}.dump());
  ASSERT_EQ(join.status, 200) << join.body << "\n" << Logs();
  EXPECT_TRUE(ShareNames("gail")) << Share();
  EXPECT_TRUE(DriveListedFor(gail));
  EXPECT_EQ(V2Listed(crew)["drivePermissions"][0]["role"], "editor");

  ASSERT_EQ(Send("DELETE", "/api/v1/groups/" + crew, manager_).status, 200) << Logs();
  EXPECT_FALSE(ShareNames("gail")) << Share();
  EXPECT_FALSE(DriveListedFor(gail));
  EXPECT_TRUE(V2Listed(crew).is_null());
  EXPECT_EQ(RoleRows(crew), 0) << "a deleted group's roles go with it";
  EXPECT_TRUE(ShareNames("ed")) << "the direct member keeps the drive: " << Share();
}

// A group named in the body of the v1 shared-drive creation is known to
// that route too: the drive is made with the group's role, its members reach
// it; a group that does not exist is refused and makes no drive.
TEST_F(GroupRolesWiringTest, AGroupNamedAtTheV1CreationHoldsItsRoleOnTheNewDrive) {
  if (!Ready()) return;
  StartWithGail();
  if (HasFatalFailure()) return;
  const std::string crew = CreateGroup("crew", {gail_.basic.id.String()});
  ASSERT_FALSE(crew.empty());
  auto create = [&](const std::string& name, const std::string& group_id) {
    const json body = {{"name", name},
                       {"quota", -1},
                       {"members", json::array()},
                       {"storagePoolId", pool_},
                       {"groups", {{{"id", group_id}, {"role", "viewer"}}}}};
    return Send("POST", "/api/v1/shared", manager_, JSONHeaders(), body.dump());
  };
  auto made = create("crewdrive", crew);
  ASSERT_EQ(made.status, 201) << made.body << "\n" << Logs();
  const std::string id = json::parse(made.body)["data"].value("id", "");
  ASSERT_FALSE(id.empty()) << made.body;
  const std::string share = control().ZdcdState()["samba"]["shares"].value(id, json()).dump();
  EXPECT_NE(share.find("gail"), std::string::npos) << share;
  auto listed = Send("GET", "/api/v2/drives", gail_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(id), std::string::npos) << "the member reaches the new drive through the group";
  const json held = V2Listed(crew);
  ASSERT_EQ(held["drivePermissions"].size(), 1u) << held.dump();
  EXPECT_EQ(held["drivePermissions"][0]["drive"]["id"], id);
  EXPECT_EQ(held["drivePermissions"][0]["role"], "viewer");

  auto refused = create("nodrive", "0b7e6c1a-1d2e-4f3a-9b8c-7d6e5f4a3b2c");
  EXPECT_EQ(refused.status, 400) << refused.body;
  auto all = Send("GET", "/api/v2/drives", manager_);
  EXPECT_EQ(all.body.find("nodrive"), std::string::npos) << all.body;
  EXPECT_EQ(Logs().find("group helper not initialized"), std::string::npos);
}

// A group the directory holds (not one made over the groups routes), given
// viewer on team: its member reads the drive's files over both route
// versions, as the drive's SMB share lets him, and may not write there.
TEST_F(GroupRolesWiringTest, ADirectoryGroupsViewerRoleLetsItsMemberReadTheDriveOverHTTPButNotWrite) {
  if (!Ready()) return;
  StartWithGail();
  if (HasFatalFailure()) return;
  const std::string staff = "c36f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
  const json body = {{"name", "staff"}, {"users", {gail_.basic.id.String()}}};
  control().Call("PUT", "/directory/groups/" + staff, &body);
  const std::filesystem::path file = Shared("team", "/crew/read.txt");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "hello";
  const std::string item = "/api/v2/drives/" + team_ + "/files/crew%252Fread.txt";
  const std::string folder = "/api/v2/drives/" + team_ + "/files/crew%252Fmade?newFolder=true";
  ASSERT_EQ(Send("GET", item, gail_).status, 403) << "no role yet";

  ASSERT_EQ(GiveOnDrive(staff, "viewer"), 204) << Logs();
  ASSERT_EQ(V2Listed(staff)["drivePermissions"][0]["role"], "viewer");
  ASSERT_TRUE(ShareNames("gail")) << "the member reaches the share: " << Share();
  struct Case {
    const char* what;
    std::string method, target;
    int status;
    std::string holds;  // what a 200's body holds
  };
  const Case cases[] = {
      {"v2 item", "GET", item, 200, "read.txt"},
      {"v2 content", "GET", item + "/content", 200, "hello"},
      {"v1 resource", "GET", "/api/v1/resources/shared/team/crew/read.txt", 200, "read.txt"},
      {"v1 search in the drive", "GET", "/api/v1/search?location=/shared/team&query=read", 200, "read.txt"},
      {"v1 search in all shared drives", "GET", "/api/v1/search?location=/shared&query=read", 200, "read.txt"},
      {"v2 new folder", "POST", folder, 403, ""},
      {"v1 new folder", "POST", "/api/v1/resources/shared/team/crew/made1", 403, ""},
  };
  for (const Case& c : cases) {
    auto r = Send(c.method, c.target, gail_);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << c.what << ": " << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(Shared("team", "/crew/made")));
  EXPECT_FALSE(std::filesystem::exists(Shared("team", "/crew/made1")));
  EXPECT_EQ(Send("GET", item, editor_).status, 200) << "the direct member keeps his role";
}

TEST_F(GroupRolesWiringTest, UnknownGroupIdsAreNotFoundAndChangeNothing) {
  if (!Ready()) return;
  StartWithGail();
  if (HasFatalFailure()) return;
  const auto& gail = gail_;
  const std::string crew = CreateGroup("crew", {gail.basic.id.String()});
  ASSERT_FALSE(crew.empty());
  const std::string nobody = "0b7e6c1a-1d2e-4f3a-9b8c-7d6e5f4a3b2c";
  struct Case {
    const char* what;
    std::string target;
    json body;
  };
  const std::string on_drive = "/api/v2/drives/" + team_ + "/group-permissions";
  const Case cases[] = {
      {"an unknown group given a role", on_drive, {{"groupPermissions", {{{"id", nobody}, {"role", "viewer"}}}}}},
      {"a known and an unknown group",
       on_drive,
       {{"groupPermissions", {{{"id", crew}, {"role", "viewer"}}, {{"id", nobody}, {"role", "viewer"}}}}}},
      {"an unknown group revoked", on_drive, {{"revokeGroupIds", {nobody}}}},
      {"the drive roles of an unknown group",
       "/api/v2/groups/" + nobody + "/drive-permissions",
       {{"drivePermissions", {{{"driveId", team_}, {"role", "viewer"}}}}}},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", c.target, manager_, JSONHeaders(), c.body.dump());
    EXPECT_EQ(r.status, 404) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.find("/var/"), std::string::npos) << c.what << ": " << r.body;
  }
  EXPECT_EQ(RoleRows(crew), 0) << "the known group of a refused update got no role";
  EXPECT_FALSE(ShareNames("gail")) << Share();
  EXPECT_EQ(Send("GET", "/api/v2/groups/" + nobody, manager_).status, 404);
}

}  // namespace
}  // namespace sundrel::cmd
