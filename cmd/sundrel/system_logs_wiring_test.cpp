// The system log routes through the wiring against platformd's LVM/Btrfs
// stand-in, over a real PostgreSQL: the events the program raised when the
// pool and the shared drive were made come back through both versions with
// their texts, for managers only.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

class SystemLogsWiringTest : public testing::WiringDrivesTest {
 protected:
  // The entries of a page: v1's "data", v2's body; none on a failure.
  json Entries(const std::string& path, const sundrel::model::User& as) {
    auto r = Send("GET", path, as);
    if (r.status != 200) return json::array();
    json body = json::parse(r.body, nullptr, false);
    const json& page = path.starts_with("/api/v1/") ? body["data"] : body;
    return page.value("entries", json::array());
  }
  static const json* Find(const json& entries, const std::string& name) {
    for (const auto& e : entries) {
      if (e.value("name", "") == name) return &e;
    }
    return nullptr;
  }
};

TEST_F(SystemLogsWiringTest, PoolAndDriveEventsComeBackThroughBothVersions) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  // The system event service starts once the console is set up and writes
  // what was reported before.
  s_->post_setup.Run(app_->Logger("app"));
  for (const std::string path : {"/api/v2/systems/logs", "/api/v1/systems/logs"}) {
    SCOPED_TRACE(path);
    json entries;
    ASSERT_TRUE(Eventually(
        [&] {
          entries = Entries(path, manager_);
          return Find(entries, "StoragePoolCreatedV1") && Find(entries, "SharedDriveCreatedV1");
        },
        20s))
        << entries.dump() << Logs();
    const json& drive = *Find(entries, "SharedDriveCreatedV1");
    EXPECT_NE(drive["description"].get<std::string>().find("created a new shared drive, team."), std::string::npos)
        << drive.dump();
    EXPECT_EQ(drive["panelData"]["sharedDrive"]["data"]["id"], team_);
    EXPECT_NE(Find(entries, "StoragePoolCreatedV1")->at("description").get<std::string>().find(" was created with "),
              std::string::npos);
    // The drive was made after the pool: newest first.
    EXPECT_LT(&drive, Find(entries, "StoragePoolCreatedV1")) << entries.dump();
    EXPECT_EQ(Send("GET", path, editor_).status, 403);
  }
  auto filtered = Send("GET", "/api/v2/systems/logs?eventName=SharedDriveCreated&keywords=team", manager_);
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(json::parse(filtered.body)["entries"].size(), 1u) << filtered.body;
  auto words = Send("GET", "/api/v1/systems/logs/keyword-recommendations?keyword=team", manager_);
  ASSERT_EQ(words.status, 200) << words.body;
  EXPECT_EQ(json::parse(words.body)["data"][0]["keyword"], "team") << words.body;
  auto defs = Send("GET", "/api/v2/systems/log-definitions", manager_);
  ASSERT_EQ(defs.status, 200) << defs.body;
  EXPECT_EQ(json::parse(defs.body)["types"].size(), 19u);
  EXPECT_EQ(Send("GET", "/api/v2/systems/logs?limit=0", manager_).status, 400);
}

}  // namespace
}  // namespace sundrel::cmd
