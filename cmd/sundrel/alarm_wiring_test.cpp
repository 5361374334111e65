// The alarms through the start-up wiring against platformd's alarm service
// stand-in: the filtered manifest before set-up, the managers' alarms after
// it, legacy events from the event center, repeated ones throttled, and the
// service's actions delivered back to the program and mailed.
#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/eventcenter/center.h"
#include "internal/system/manager.h"
#include "internal/userservice/nos_user.h"
#include "internal/userservice/options.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class AlarmWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    // An empty list of blocked names, so that users can be created.
    const auto blacklist = dir_ / "blacklist.txt";
    std::ofstream(blacklist) << "";
    return {{"nameBlacklist", {{"path", blacklist.string()}}},
            {"alarm", {{"manifestPath", SUNDREL_ALARM_MANIFEST},
                       // The console stand-in's model (system id 42).
                       {"deviceTypes", {{{"sysid", 42}, {"code", "kelvo-pro"}}}}}},
            {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
  }
  nlohmann::json Received() { return control().Call("GET", "/alarm/received"); }
  nlohmann::json Deliveries() { return control().Call("GET", "/alarm/deliveries")["deliveries"]; }
  // Points the alarm service's actions at the program's action route, then
  // reports an at-risk pool through the event center.
  void ReportAtRiskWithDelivery() {
    nlohmann::json callback = {{"url", "http://" + app_->InternalAddr() + "/api/v2/alarms/actions/notify"}};
    control().Call("PUT", "/alarm/callback", &callback);
    model::SysEvent risk;
    risk.type = "storagePoolAtRisk";
    risk.data.params["pool"] = model::SysEventDataParam{.text = "Storage Pool 1"};
    s_->events->Center().ProcessEvents({risk});
  }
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
  s_->events->Center().ProcessEvents({risk});
  s_->events->Center().ProcessEvents({risk});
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

  // With remote access off, as the console reports it, an action for a
  // receiver with e-mail on mails nothing and fails.
  nlohmann::json off = {{"status", 200},
                        {"body", {{"ssoId", "sso-1"}, {"deviceId", "device-1"}, {"enabled", false}, {"connected", true}}}};
  control().Call("PUT", "/ncore/http/cloudStatus", &off);
  s_->system_manager->Poll();
  ASSERT_FALSE(s_->system_manager->IsRemoteAccessEnabled());
  const std::string mailed = R"({"alarm_id": "a", "events": [{"id": "storage.pool.at.risk", "data": {}}],
                                 "receivers": [{"user_id": ")" + owner_.basic.id.String() + R"(", "email": true}]})";
  EXPECT_EQ(client.Do("POST", "/api/v2/alarms/actions/notify", local, mailed).status, 500);
  EXPECT_TRUE(control().Call("GET", "/ncore/requests?action=sendEmail")["requests"].empty());
}

TEST_F(AlarmWiringTest, ALaterStartGivesEveryManagerAnAlarmPerNewTriggerAndDropsAlarmsWithoutTriggers) {
  if (!Ready()) return;
  owner_ = AddUser("olga", true);
  const std::string olga = owner_.basic.id.String();
  app_->RawDB()->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                      {sundrel::model::ManagerGroupID.String(), olga});
  app_->RawDB()->Exec("UPDATE settings SET alarm_manager_initialized = true");
  // One alarm of hers for a trigger, and one whose triggers are gone.
  nlohmann::json alarms = nlohmann::json::array(
      {{{"id", "kept"}, {"title", "mine"}, {"created_at", "2026-01-01T00:00:00Z"},
        {"trigger_categories", {{{"triggers", {{{"id", "drive:storage.pool.at.risk"}}}}}}},
        {"action_categories", {{{"id", "drive:notify"}, {"actions", {{{"id", "drive:notify"}, {"data", {{"receivers", {olga}}}}}}}}}},
        {"preferences", {{"push", false}, {"email", false}}}},
       {{"id", "orphan"}, {"title", "gone"}, {"created_at", "2026-01-01T00:00:00Z"},
        {"trigger_categories", nlohmann::json::array()},
        {"action_categories", {{{"id", "drive:notify"}, {"actions", {{{"id", "drive:notify"}, {"data", {{"receivers", {olga}}}}}}}}}},
        {"preferences", {{"push", false}, {"email", true}}}}});
  control().Call("PUT", "/model?pointer=/alarms/drive/" + olga, &alarms);
  InitApplication(*app_, *s_);
  StartServers();
  s_->post_setup.Run(app_->Logger("app"));
  auto list = control().Call("GET", "/model?pointer=/alarms/drive/" + olga);
  std::set<std::string> triggers;
  for (const auto& a : list) {
    EXPECT_NE(a["id"], "orphan");
    for (const auto& c : a["trigger_categories"]) {
      for (const auto& t : c["triggers"]) triggers.insert(t["id"].get<std::string>());
    }
  }
  EXPECT_TRUE(triggers.count("drive:storage.pool.at.risk"));
  EXPECT_GT(triggers.size(), 1u) << list.dump();
  // Each trigger once: the kept alarm's trigger got no second alarm.
  std::size_t at_risk = 0;
  for (const auto& a : list) {
    if (a["trigger_categories"].dump().find("storage.pool.at.risk\"") != std::string::npos) ++at_risk;
  }
  EXPECT_EQ(at_risk, 1u);

  // An event reaches her own alarm of its trigger with its preferences (no
  // application alarms were sent on this start).
  ReportAtRiskWithDelivery();
  ASSERT_TRUE(Eventually([&] { return !Deliveries().empty(); }, 20s)) << Deliveries().dump();
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 1u) << d.dump();
  EXPECT_EQ(d[0]["status"], 200) << d.dump();
  std::set<std::string> ids;
  for (const auto& one : d) {
    ids.insert(one["alarm_id"].get<std::string>());
    if (one["alarm_id"] == "kept") {
      EXPECT_EQ(one["envelope"]["receivers"],
                nlohmann::json::parse(R"([{"user_id": ")" + olga + R"(", "email": false, "push": false}])"));
    }
  }
  EXPECT_TRUE(ids.count("kept")) << d.dump();
}

TEST_F(AlarmWiringTest, AnAtRiskPoolIsMailedToTheManagersThroughTheAlarmServicesAction) {
  if (!Ready()) return;
  owner_ = AddUser("olga", true);
  auto viewer = AddUser("vera", false);
  // Both are drive administrators; only olga has the manager scope and an
  // SSO id in the directory.
  nlohmann::json olga = {{"username", "olga"},
                         {"roles", {{{"system_key", "owner"}, {"level", 1}}}},
                         {"scopes", {std::string(sundrel::userservice::kDriveManageScope)}},
                         {"sso_uuid", "sso-olga"}};
  control().Call("PUT", "/directory/users/" + owner_.basic.id.String(), &olga);
  nlohmann::json vera = {{"username", "vera"}, {"sso_uuid", "sso-vera"}};
  control().Call("PUT", "/directory/users/" + viewer.basic.id.String(), &vera);
  for (const auto& u : {owner_, viewer}) {
    app_->RawDB()->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                        {sundrel::model::ManagerGroupID.String(), u.basic.id.String()});
  }
  nlohmann::json cloud = {{"status", 200}, {"body", {{"enabled", true}}}};
  control().Call("PUT", "/ncore/http/cloudStatus", &cloud);
  InitApplication(*app_, *s_);
  StartServers();
  s_->pre_setup.Run(app_->Logger("app"));
  s_->post_setup.Run(app_->Logger("app"));
  ASSERT_TRUE(Eventually([&] { return !Received()["alarms"].empty(); }, 20s)) << Logs();
  ASSERT_TRUE(Eventually([&] { return s_->system_manager->IsRemoteAccessEnabled(); }, 20s)) << Logs();
  ReportAtRiskWithDelivery();
  ASSERT_TRUE(Eventually([&] { return !Deliveries().empty(); }, 20s)) << Logs();
  auto d = Deliveries();
  ASSERT_EQ(d.size(), 1u) << d.dump();
  EXPECT_EQ(d[0]["event_id"], "storage.pool.at.risk");
  EXPECT_EQ(d[0]["status"], 200) << d.dump() << Logs();

  auto mails = control().Call("GET", "/ncore/requests?action=sendEmail")["requests"];
  ASSERT_EQ(mails.size(), 1u) << mails.dump();
  const std::string mail = mails[0]["payload"].dump();
  EXPECT_NE(mail.find("drive-app-storage-pool-array-at-risk-v2"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Storage Pool 1"), std::string::npos) << mail;
  EXPECT_NE(mail.find("sso-olga"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("sso-vera"), std::string::npos) << mail;
  EXPECT_NE(Logs().find("is skipped for email notification"), std::string::npos);
}

TEST_F(AlarmWiringTest, AManagerCreatedThroughTheUserServiceGetsTheDefaultPreferences) {
  if (!Ready()) return;
  owner_ = AddUser("olga", true);
  app_->RawDB()->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                      {sundrel::model::ManagerGroupID.String(), owner_.basic.id.String()});
  InitApplication(*app_, *s_);
  StartServers();
  s_->post_setup.Run(app_->Logger("app"));
  ASSERT_TRUE(Eventually([&] { return !Received()["alarms"].empty(); }, 20s)) << Logs();
  // The managers' default alarms are made one by one; the patch of a new
  // manager finds only those made by then.
  ASSERT_TRUE(Eventually([&] { return Logs().find("Alarm manager initialized") != std::string::npos; }, 20s)) << Logs();

  sundrel::model::User mona;
  mona.basic.id = sundrel::model::Uuid::NewRandom();
  mona.username = "mona";
  mona.first_name = "Mona";
  mona.last_name = "Lind";
  mona.password = "Passw0rd!Passw0rd";
  mona.status = "active";
  // A profile without a personal drive, as a manager without storage has.
  auto profile = sundrel::model::GenUserPolicy("Mona Lind", 0);
  profile.type = "personal";
  mona.applied_policy = std::make_shared<sundrel::model::Policy>(profile);
  mona.group_ids = {sundrel::model::ManagerGroupID};
  try {
    s_->users->Service().CreateUser(mona, {sundrel::userservice::WithCreateManagerPerm(true)});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  // The per-user alarm API as mona: the application's at-risk alarm with
  // her preferences patched to the trigger's defaults.
  vask::http::server::testing::Client api(11011);
  vask::http::server::Headers as_mona;
  as_mona.Set("X-UserId", mona.basic.id.String());
  auto at_risk_prefs = [&]() -> nlohmann::json {
    auto r = api.Do("GET", "/api/v2/alarms/drive", as_mona, "");
    if (r.status != 200) return nullptr;
    for (const auto& a : nlohmann::json::parse(r.body)) {
      if (a["trigger_categories"].dump().find("drive:storage.pool.at.risk\"") != std::string::npos &&
          a["id"].get<std::string>().find('-') != std::string::npos && a["id"].get<std::string>().rfind("alarm-", 0) != 0) {
        return a["preferences"];
      }
    }
    return nullptr;
  };
  ASSERT_TRUE(Eventually([&] { return at_risk_prefs() == nlohmann::json({{"push", false}, {"email", true}}); }, 20s))
      << at_risk_prefs().dump() << Logs();
}

}  // namespace
}  // namespace sundrel::cmd
