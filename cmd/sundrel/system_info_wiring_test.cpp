// The system information routes of the wired program against platformd over
// a real PostgreSQL: the device information with the console core's state
// and the adoption flag in both API versions, the public and signed-in
// system information, and the setting summary changed by a manager and read
// back by a member.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class SystemInfoWiringTest : public testing::WiringDrivesTest {};

TEST_F(SystemInfoWiringTest, DeviceAndSystemInformationAnswerFromTheRunningProgram) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;

  json device;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Send("GET", "/api/v1/systems/device-info", editor_);
        if (r.status != 200) return false;
        device = json::parse(r.body, nullptr, false);
        return device["data"]["status"].is_string() && device["data"]["status"] != "STATE_UNSPECIFIED";
      },
      20s))
      << device.dump() << "\n" << Logs();
  EXPECT_EQ(device["data"]["isNCSAdopted"], false);
  EXPECT_FALSE(device["data"]["name"].get<std::string>().empty()) << device.dump();

  auto v2 = Send("GET", "/api/v2/systems/device-info", editor_);
  ASSERT_EQ(v2.status, 200) << v2.body;
  EXPECT_EQ(json::parse(v2.body)["status"], device["data"]["status"]);

  auto info = Send("GET", "/api/v1/systems/info", editor_);
  ASSERT_EQ(info.status, 200) << info.body;
  auto d = json::parse(info.body)["data"];
  EXPECT_EQ(d["console"]["name"], device["data"]["name"]);
  EXPECT_TRUE(d["features"].contains("iscsi")) << d.dump();

  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  EXPECT_EQ(Send("PUT", "/api/v1/settings/summary", editor_, h, R"({"createdUsers":true})").status, 403);
  auto put = Send("PUT", "/api/v1/settings/summary", manager_, h, R"({"createdUsers":true})");
  ASSERT_EQ(put.status, 200) << put.body << "\n" << Logs();
  auto back = Send("GET", "/api/v1/settings/summary", editor_);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json::parse(back.body)["data"]["createdUsers"], true);
}

}  // namespace
}  // namespace sundrel::cmd
