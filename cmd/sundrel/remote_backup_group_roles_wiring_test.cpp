// The local backup destinations of the wired program count a drive role of
// a group the directory holds, as the HTTP routes and the SMB shares do:
// the remote backup family's drive registry reads the users' groups from
// the group service, against platformd's directory over a real PostgreSQL.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/remotebackup/dir_operator.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
using sundrel::platform::testing::Eventually;
using namespace std::chrono_literals;
namespace rb = sundrel::remotebackup;

class RemoteBackupGroupRolesWiringTest : public testing::WiringDrivesTest {
 protected:
  // The folders a local destination lists at `path` for the user, as the
  // destination routes and the task runs read them.
  std::vector<std::string> Listed(const sundrel::model::User& user, const std::string& path) {
    rb::RemoteOption opt;
    opt.remote = sundrel::model::LocalServerConfig{"", user.basic.id};
    std::vector<std::string> names;
    for (const auto& e : s_->remote_backup->Folders().ListDir(vask::ctx::Background(), opt, path)) {
      names.push_back(e.name);
    }
    return names;
  }
  bool Holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

// gail is in the directory group "staff", which is made editor of team:
// team is among the drives gail may back up into, and its folders list for
// her. Before the role neither holds.
TEST_F(RemoteBackupGroupRolesWiringTest, ADirectoryGroupsEditorRoleMakesTheDriveALocalDestinationOfItsMember) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_->remote_backup);
  const auto gail = AddAccount("gail", false, false);
  const std::string staff = "5d0c2b7a-8e41-4f36-9a52-0b7c1d2e3f40";
  const json group = {{"name", "staff"}, {"users", {gail.basic.id.String()}}};
  control().Call("PUT", "/directory/groups/" + staff, &group);
  std::filesystem::create_directories(Shared("team", "/backups/daily"));

  EXPECT_FALSE(Holds(Listed(gail, ""), "team")) << "no role yet";
  EXPECT_THROW(Listed(gail, team_ + "/backups"), std::exception);

  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  const json body = {{"groupPermissions", json::array({{{"id", staff}, {"role", "editor"}}})}};
  ASSERT_EQ(Send("POST", "/api/v2/drives/" + team_ + "/group-permissions", manager_, h, body.dump()).status, 204)
      << Logs();

  EXPECT_TRUE(Eventually([&] { return Holds(Listed(gail, ""), "team"); }, 10s)) << Logs();
  std::vector<std::string> folders;
  try {
    folders = Listed(gail, team_ + "/backups");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the member's destination folder is refused: " << e.what();
  }
  EXPECT_EQ(folders, std::vector<std::string>{"daily"});
}

}  // namespace
}  // namespace sundrel::cmd
