// The alarms through the start-up wiring against platformd's alarm service
// stand-in: the filtered manifest before set-up, the managers' alarms after
// it, and legacy events from the event center, repeated ones throttled.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/eventcenter/center.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class AlarmWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    return {{"alarm", {{"manifestPath", SUNDREL_ALARM_MANIFEST}}},
            {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
  }
  nlohmann::json Received() { return control().Call("GET", "/alarm/received"); }
  sundrel::model::User owner_;
};

TEST_F(AlarmWiringTest, ManifestAlarmsAndThrottledEventsReachTheAlarmService) {
  if (!Ready()) return;
  owner_ = AddUser("olga", true);
  InitApplication(*app_, *s_);
  StartServers();
  s_->pre_setup.Run(app_->Logger("app"));
  ASSERT_TRUE(Eventually([&] { return !Received()["manifests"].empty(); }, 20s)) << Logs();
  const std::string manifest = Received()["manifests"].begin()->get<std::string>();
  EXPECT_NE(manifest.find("storage.pool.at.risk"), std::string::npos);
  s_->post_setup.Run(app_->Logger("app"));
  ASSERT_TRUE(Eventually([&] { return !Received()["alarms"].empty(); }, 20s)) << Logs();
  EXPECT_TRUE(app_->RawDB()->MustQueryRow("SELECT alarm_manager_initialized FROM settings").Get<bool>(0));

  model::SysEvent risk;
  risk.type = "storagePoolAtRisk";
  risk.data.params["pool"] = model::SysEventDataParam{.text = "Storage Pool 1"};
  s_->event_center->ProcessEvents({risk});
  s_->event_center->ProcessEvents({risk});
  ASSERT_TRUE(Eventually([&] { return Received()["events"].size() >= 2; }, 10s)) << Logs();
  auto events = Received()["events"];
  ASSERT_EQ(events.size(), 2u);
  auto first = nlohmann::json::parse(events[0].get<std::string>());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"], "storage.pool.at.risk");
  EXPECT_EQ(first[0]["data"]["data"]["pool"]["text"], "Storage Pool 1");
  EXPECT_EQ(nlohmann::json::parse(events[1].get<std::string>()), nlohmann::json::array());

  // The action route serves the local alarm service only: a console user's
  // relayed request is refused.
  const std::string addr = app_->InternalAddr();
  vask::http::server::testing::Client client(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  const std::string action = R"({"alarm_id": "a", "events": [{"id": "storage.pool.at.risk", "data": {}}],
                                 "receivers": []})";
  vask::http::server::Headers relayed;
  relayed.Set("X-UserId", owner_.basic.id.String());
  relayed.Set("Content-Type", "application/json");
  EXPECT_EQ(client.Do("POST", "/api/v2/alarms/actions/notify", relayed, action).status, 403);
  vask::http::server::Headers local;
  local.Set("Content-Type", "application/json");
  auto ok = client.Do("POST", "/api/v2/alarms/actions/notify", local, action);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "null");
  EXPECT_EQ(client.Do("POST", "/api/v2/alarms/actions/notify", local, "no envelope").status, 500);
}

}  // namespace
}  // namespace sundrel::cmd
