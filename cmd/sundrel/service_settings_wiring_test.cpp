// The service settings routes as the program wires them: NFS switched on
// through the service manager reaches the daemon's unit, a saved NFS rule
// reaches its exports, the SMB recycle bin of personal drives is switched
// through the recycle manager, and the manual clean-up runs the clean-up
// manager with its refusal of an unforced run right after another. Against
// platformd's stand-ins and a real PostgreSQL, every request over the
// internal server's socket.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

class ServiceSettingsWiringTest : public testing::WiringDrivesTest {
 protected:
  vask::http::server::testing::ClientResponse Json(const std::string& method, const std::string& target,
                                                   const sundrel::model::User& as, const json& body) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return Send(method, target, as, h, body.dump());
  }
};

TEST_F(ServiceSettingsWiringTest, SwitchesSavesAndTheCleanupReachTheirManagers) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;

  auto refused = Json("PUT", "/api/v1/services/nfs/settings", editor_, {{"enable", true}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  auto on = Json("PUT", "/api/v1/services/nfs/settings", manager_, {{"enable", true}});
  ASSERT_EQ(on.status, 200) << on.body << "\n" << Logs();
  EXPECT_EQ(json::parse(on.body)["data"]["enable"], true);
  EXPECT_EQ(control().ZdcdState()["units"].value("nfs-server", ""), "active");

  const json rule = {{"connections",
                      {{{"client", "127.0.0.1"}, {"sharedDrives", {{{"id", team_}, {"permission", "rw"}}}}}}}};
  auto saved = Json("PUT", "/api/v1/services/nfs/advanced-settings", manager_, rule);
  ASSERT_EQ(saved.status, 200) << saved.body << "\n" << Logs();
  bool exported = false;
  const json state = control().ZdcdState();
  for (const auto& c : state["nfs"].value("exports", json::array())) {
    for (const auto& client : c.value("clients", json::array())) {
      exported = exported || (c.value("name", "") == "team" && client.value("hostname", "") == "127.0.0.1" &&
                              !client.value("readonly", false));
    }
  }
  EXPECT_TRUE(exported) << state["nfs"].dump();
  auto read = Send("GET", "/api/v1/services/nfs/advanced-settings", manager_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json::parse(read.body)["data"]["connections"][0]["sharedDrives"][0]["name"], "team") << read.body;

  auto smb = Json("PATCH", "/api/v1/services/smb/advanced-settings", manager_, {{"personalDriveRecycleBin", true}});
  ASSERT_EQ(smb.status, 200) << smb.body << "\n" << Logs();
  auto smb_read = Send("GET", "/api/v1/services/smb/advanced-settings", manager_);
  EXPECT_EQ(json::parse(smb_read.body)["data"]["personalDriveRecycleBin"], true) << smb_read.body;

  auto forced = Send("POST", "/api/v1/cleanup?force=true", manager_);
  ASSERT_EQ(forced.status, 200) << forced.body << "\n" << Logs();
  EXPECT_FALSE(json::parse(forced.body)["data"]["startedAt"].is_null()) << forced.body;
  auto too_soon = Send("POST", "/api/v1/cleanup", manager_);
  EXPECT_EQ(too_soon.status, 429) << too_soon.body;
}

}  // namespace
}  // namespace sundrel::cmd
