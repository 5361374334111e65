#include <chrono>

#include <gtest/gtest.h>

#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/alarm/standin.h"
#include "platform/ncore/standin.h"

namespace orvane::ncore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::ncore::HttpReply;

class HttpOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sundrel::platform::ncore::Options so;
    so.grpc = false;
    core_stand_in_ = std::make_unique<sundrel::platform::ncore::StandIn>(so);
    core_stand_in_->Start();
    sundrel::platform::alarm::Options ao;
    ao.port = 0;
    alarm_ = std::make_unique<sundrel::platform::alarm::StandIn>(ao);
    alarm_->Start();
    core_ = std::make_unique<testing::TestCore>(
        json{{"ncore", {{"host", core_stand_in_->Host()}, {"alarmManagerAddress", alarm_->Address()}}},
             {"manifest", {{"name", "sundrel"}, {"version", "2.0"}}}});
    Options o;
    o.message_box_timeout = 200ms;
    client_ = New(*core_, nullptr, o);
  }

  std::unique_ptr<sundrel::platform::ncore::StandIn> core_stand_in_;
  std::unique_ptr<sundrel::platform::alarm::StandIn> alarm_;
  std::unique_ptr<testing::TestCore> core_;
  std::unique_ptr<NCore> client_;
};

TEST_F(HttpOpsTest, AlarmManagerOperations) {
  client_->UpdateAlarmManagerManifest({}, R"({"alarms":[]})");
  client_->ResetAlarmManagerAlarms({}, json{{"alarms", json::array()}});
  client_->SendAlarmManagerEvent({}, json{{"type", "disk_failed"}});
  auto calls = alarm_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method + " " + calls[0].path, "POST /api/v1/alarms/manifest");
  EXPECT_EQ(calls[1].method + " " + calls[1].path, "PUT /api/v1/alarms");
  EXPECT_EQ(calls[2].method + " " + calls[2].path, "POST /api/v1/alarms/events");
  for (const auto& c : calls) {
    EXPECT_EQ(c.source, "sundrel");
    EXPECT_EQ(c.content_type, "application/json");
  }
  EXPECT_EQ(alarm_->Manifests()["sundrel"], R"({"alarms":[]})");
  EXPECT_EQ(alarm_->Events().at(0), R"({"type":"disk_failed"})");

  // Events accept 202 and 204; 200 is unexpected.
  alarm_->SetReply(sundrel::platform::alarm::kEvents, {204, ""});
  EXPECT_NO_THROW(client_->SendAlarmManagerEvent({}, json::object()));
  alarm_->SetReply(sundrel::platform::alarm::kEvents, {200, "fine"});
  try {
    client_->SendAlarmManagerEvent({}, json::object());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unexpected status code(200): fine");
  }
  alarm_->Stop();
  try {
    client_->ResetAlarmManagerAlarms({}, json::object());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("request failed: ")) << e.what();
  }
}

TEST_F(HttpOpsTest, CloudDirectMessages) {
  EXPECT_EQ(client_->SendCloudDM({}, "dev-1", "sso-1", json{{"k", "v"}}), "ok");
  auto call = core_stand_in_->HttpCalls().back();
  EXPECT_EQ(call.path, "/api/cloud/dm/sundrel");
  EXPECT_EQ(call.body, R"({"deviceId":"dev-1","userSsoId":"sso-1","payload":{"k":"v"}})");

  core_stand_in_->SetHttpReply(sundrel::platform::ncore::kCloudDM, {200, R"({"RESULT":"upper"})"});
  EXPECT_EQ(client_->SendCloudDM({}, "d", "s", json::object()), "upper");

  core_stand_in_->SetHttpReply(sundrel::platform::ncore::kCloudDM, {200, "[1,2]"});
  try {
    client_->SendCloudDM({}, "d", "s", json::object());
    FAIL();
  } catch (const NCoreHTTPAPIError& e) {
    EXPECT_TRUE(e.Message().starts_with("failed to parse cloud DM response: ")) << e.Message();
    EXPECT_EQ(e.StatusCode(), 200);
  }
  core_stand_in_->SetHttpReply(sundrel::platform::ncore::kCloudDM, {500, R"({"message":"down"})"});
  try {
    client_->SendCloudDM({}, "d", "s", json::object());
    FAIL();
  } catch (const NCoreHTTPAPIError& e) {
    EXPECT_EQ(e.Message(), "cloud DM request failed");
    EXPECT_EQ(e.StatusCode(), 500);
    EXPECT_EQ(e.Body(), R"({"message":"down"})");
  }
}

TEST_F(HttpOpsTest, GetsAndAppEvents) {
  EXPECT_EQ(json::parse(client_->GetCloudStatus({}))["deviceId"], "device-1");
  EXPECT_TRUE(json::parse(client_->GetApplications({})).is_array());
  client_->GetConsoleList({}, "sso/x y?");
  EXPECT_EQ(core_stand_in_->HttpCalls().back().path, "/api/cloud/console/list/sso%2Fx%20y%3F");

  core_stand_in_->SetHttpReply(sundrel::platform::ncore::kCloudStatus, {403, "no"});
  try {
    client_->GetCloudStatus({});
    FAIL();
  } catch (const NCoreHTTPAPIError& e) {
    EXPECT_EQ(e.Message(), "get cloud status failed");
    EXPECT_EQ(e.StatusCode(), 403);
  }

  EXPECT_EQ(client_->SendAppEvent({}, "backupDone", json{{"a", 1}}, true), std::nullopt);
  auto call = core_stand_in_->HttpCalls().back();
  EXPECT_EQ(call.path, "/api/cloud/applicationEvent/sundrel/backupDone");
  EXPECT_EQ(call.raw_query, "useHttp=");
  core_stand_in_->SetHttpReply(sundrel::platform::ncore::kAppEvent, {200, "{}"});
  EXPECT_EQ(client_->SendAppEvent({}, "e", json::object(), false), std::optional<std::string>("{}"));
  EXPECT_EQ(core_stand_in_->HttpCalls().back().raw_query, "");
}

TEST_F(HttpOpsTest, MessageBoxEventGivesUpAfterItsTimeout) {
  messagebox::Event event("event", "common:controller", "nid_kelvo_updated");
  event.SetData(json{{"id", 1}});
  client_->SendMessageBoxEvent(event);
  auto call = core_stand_in_->HttpCalls().back();
  EXPECT_EQ(call.path, "/mb/pub");
  EXPECT_EQ(json::parse(call.body)["name"], "nid_kelvo_updated");

  core_stand_in_->SetHttpReply(sundrel::platform::ncore::kMessageBox, {200, "", 2s});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client_->SendMessageBoxEvent(event), vask::errors::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  core_stand_in_->SetHttpReply(sundrel::platform::ncore::kMessageBox, {500, "nope"});
  try {
    client_->SendMessageBoxEvent(event);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to send message box event, response code = 500, err: nope");
  }
}

// Payloads are logged at debug level; a peer's credential in them (a key, a
// JSON text held in a value, a token in a link) must not reach the log.
TEST_F(HttpOpsTest, PayloadsAreLoggedWithoutTheirSecrets) {
  json dm = {{"Type", "smbMount"},
             {"Data", {{"share", "docs"}, {"smbCredential", {{"user", "bob"}, {"passwd", "dm-secret-1"}}},
                       {"raw", R"({"password":"dm-secret-2"})"},
                       {"link", "https://c.example/s?access_token=dm-secret-3&x=1"}}}};
  client_->SendCloudDM({}, "dev-1", "sso-1", dm);
  messagebox::Event event("event", "common:controller", "nid_kelvo_updated");
  event.SetData(json{{"id", 1}, {"auth", "Basic mb-secret-4"}, {"credential", "mb-secret-5"}});
  client_->SendMessageBoxEvent(event);

  // What was sent is unchanged.
  auto calls = core_stand_in_->HttpCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[calls.size() - 2].body.find("dm-secret-1"), std::string::npos);
  EXPECT_NE(calls.back().body.find("mb-secret-4"), std::string::npos);

  EXPECT_TRUE(core_->capture.Contains("Sending cloud DM request with payload: "));
  EXPECT_TRUE(core_->capture.Contains("Sending message box event with payload: "));
  EXPECT_TRUE(core_->capture.Contains("docs"));
  for (const auto& line : core_->capture.Lines()) {
    EXPECT_EQ(line.find("-secret-"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace orvane::ncore
