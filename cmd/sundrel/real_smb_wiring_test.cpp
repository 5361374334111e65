// Shared drives over real SMB: the wired program against platformd in its
// real SMB mode (Debian's smbd on the sandbox's loopback port 445) and its
// message box, over a real PostgreSQL. smbclient meets the access the
// drive's members and directory groups give, and the directory's group
// changes reach the program over the box's socket.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/group/helper.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/smb_server.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

constexpr const char* kStaff = "c26f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f7";

class RealSmbWiringTest : public testing::WiringDrivesTest {
 protected:
  void SetUp() override {
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--real-smb"});
    WiringDrivesTest::SetUp();
    if (!Ready()) return;
    const json zdcd = control().Endpoints().at("services").at("zdcd");
    ASSERT_TRUE(zdcd.contains("smbConf")) << "platformd runs without its real SMB mode";
    conf_ = zdcd.at("smbConf").get<std::string>();
    local_ = dir_ / "upload.txt";
    std::ofstream(local_) << "over smb\n";
  }
  json ExtraConfig() const override {
    json extra = WiringDrivesTest::ExtraConfig();
    extra["messageBox"] = {{"subscribeURL", control().Endpoints().at("services").at("messagebox").at("url")}};
    return extra;
  }

  // A console user whose account has an SMB password.
  sundrel::model::User SmbUser(const std::string& name, const std::string& password) {
    auto u = AddUser(name, false, false);
    s_->zdc->CreateLocalUser(name, password, false);
    return u;
  }

  // smbclient as the user on the share, credentials in an owner-only file.
  sundrel::platform::zdcd::ToolResult Smb(const std::string& share, const std::string& user,
                                          const std::string& password, const std::string& command) {
    const fs::path auth = dir_ / ("auth-" + user);
    std::ofstream(auth, std::ios::trunc) << "username = " << user << "\npassword = " << password << "\n";
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return sundrel::platform::zdcd::RunWithInput(
        {"smbclient", "//127.0.0.1/" + share, "-s", conf_, "-A", auth.string(), "-c", command}, "");
  }
  bool CanPut(const std::string& user, const std::string& password, const std::string& remote) {
    return Smb("team", user, password, "put " + local_.string() + " " + remote).exit_code == 0;
  }
  // The installed share document of the drive names the user.
  bool ShareNames(const std::string& drive, const std::string& user) {
    const json share = control().ZdcdState()["samba"]["shares"].value(drive, json());
    return share.is_string() && share.get<std::string>().find("\"" + user + "\"") != std::string::npos;
  }
  int Subscribers() const { return control().Call("GET", "/message-box").value("subscribers", 0); }

  std::string conf_;
  fs::path local_;
};

TEST_F(RealSmbWiringTest, MembersAndDirectoryGroupsGetTheAccessTheirRolesGiveOverSmb) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 1; }, 15s)) << "the program subscribes to the box\n" << Logs();
  const auto mona = AddAccount("mona", false, true);
  const auto ed = SmbUser("ed", "Ed-pass-2024");
  const auto vic = SmbUser("vic", "Vic-pass-2024");
  const auto gus = SmbUser("gus", "Gus-pass-2024");

  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  const json body = {{"name", "team"},
                     {"quota", -1},
                     {"members", json::array({{{"id", ed.basic.id.String()}, {"role", "editor"}},
                                              {{"id", vic.basic.id.String()}, {"role", "viewer"}}})},
                     {"storagePoolId", pool_}};
  auto made = Send("POST", "/api/v1/shared", mona, h, body.dump());
  ASSERT_EQ(made.status, 201) << made.body << "\n" << Logs();
  const std::string team = json::parse(made.body)["data"].value("id", "");
  ASSERT_TRUE(Eventually([&] { return ShareNames(team, "ed"); }, 10s)) << Logs();

  // An editor puts, a viewer lists but cannot put.
  auto put = Smb("team", "ed", "Ed-pass-2024", "put " + local_.string() + " from-ed.txt");
  ASSERT_EQ(put.exit_code, 0) << put.output << "\n" << Logs();
  EXPECT_TRUE(fs::exists(Shared("team", "/from-ed.txt")));
  auto ls = Smb("team", "vic", "Vic-pass-2024", "ls");
  EXPECT_EQ(ls.exit_code, 0) << ls.output;
  EXPECT_NE(ls.output.find("from-ed.txt"), std::string::npos) << ls.output;
  EXPECT_FALSE(CanPut("vic", "Vic-pass-2024", "from-vic.txt"));
  EXPECT_FALSE(CanPut("gus", "Gus-pass-2024", "from-gus.txt")) << "gus holds no role yet";

  // A directory group given "editor" over the route lets its member put.
  json staff = {{"name", "staff"}, {"users", json::array({gus.basic.id.String()})}};
  control().Call("PUT", std::string("/directory/groups/") + kStaff, &staff);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& g : s_->group_lookups->GetAllGroups()) {
      if (g.name == "staff") return true;
    }
    return false;
  }, 10s)) << "the box's add event fills the group cache\n" << Logs();
  const json perms = {{"groupPermissions", json::array({{{"id", kStaff}, {"role", "editor"}}})}};
  auto granted = Send("POST", "/api/v2/drives/" + team + "/group-permissions", mona, h, perms.dump());
  ASSERT_EQ(granted.status, 204) << granted.body << "\n" << Logs();
  ASSERT_TRUE(Eventually([&] { return ShareNames(team, "gus"); }, 10s)) << Logs();
  EXPECT_TRUE(CanPut("gus", "Gus-pass-2024", "from-gus.txt"));

  // Gus leaves the group in the directory: once the box's update event is
  // handled, the share no longer lets him write.
  json without = {{"users", json::array()}};
  control().Call("PUT", std::string("/directory/groups/") + kStaff, &without);
  ASSERT_TRUE(Eventually([&] { return !ShareNames(team, "gus"); }, 15s)) << Logs();
  EXPECT_FALSE(CanPut("gus", "Gus-pass-2024", "again-gus.txt"));
  EXPECT_TRUE(CanPut("ed", "Ed-pass-2024", "again-ed.txt")) << "the members keep their access";

  // Back in the group, then the group deleted in the directory: its roles
  // go, the share is rewritten and the member's assignments are reported.
  control().Call("PUT", std::string("/directory/groups/") + kStaff, &staff);
  ASSERT_TRUE(Eventually([&] { return ShareNames(team, "gus"); }, 15s)) << Logs();
  control().Call("DELETE", "/directory/requests");
  control().Call("DELETE", std::string("/directory/groups/") + kStaff);
  ASSERT_TRUE(Eventually([&] { return !ShareNames(team, "gus"); }, 15s)) << Logs();
  EXPECT_FALSE(CanPut("gus", "Gus-pass-2024", "after-delete.txt"));
  auto roles = app_->RawDB()->QueryRow("SELECT count(*) FROM groups_drives_roles WHERE group_id = $1", {kStaff});
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->Get<std::int64_t>(0), 0);
  EXPECT_TRUE(Eventually([&] {
    const json reqs = control().Call("GET", "/directory/requests?operation=ReplaceAllUsersAssignments");
    return reqs.at("requests").dump().find(gus.basic.id.String()) != std::string::npos;
  }, 10s)) << control().Call("GET", "/directory/requests").dump();
}

}  // namespace
}  // namespace sundrel::cmd
