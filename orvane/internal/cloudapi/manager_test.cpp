#include "orvane/internal/cloudapi/manager.h"

#include <gtest/gtest.h>

#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/ncore/standin.h"

namespace orvane::internal::cloudapi {
namespace {

using nlohmann::json;
namespace standin = sundrel::platform::ncore;

class CloudAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Options so;
    so.grpc = false;
    stand_in_ = std::make_unique<standin::StandIn>(so);
    stand_in_->Start();
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(
        json{{"ncore", {{"host", stand_in_->Host()}}}, {"manifest", {{"name", "sundrel"}}}});
    ncore_ = orvane::ncore::New(*core_, nullptr);
    manager_ = std::make_unique<Manager>(core_->capture.Logger(), *ncore_);
  }
  std::unique_ptr<standin::StandIn> stand_in_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::unique_ptr<orvane::ncore::NCore> ncore_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(CloudAPITest, ConsoleListIsNormalised) {
  stand_in_->SetHttpReply(standin::kConsoleList,
                          {200, R"([{"deviceid":"d1","ConsoleState":"connecting","applications":[)"
                                R"({"name":"a","status":"updating"},{"name":"b","status":"ok"}]},)"
                                R"({"DeviceID":"d2","ConsoleState":"connected","AuthToken":"t"}])"});
  auto list = manager_->GetConsoleList({}, "sso-1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "d1");
  EXPECT_EQ(list[0].console_state, "disconnected");
  EXPECT_EQ(list[0].applications[0].status, "offline");
  EXPECT_EQ(list[0].applications[1].status, "ok");
  EXPECT_EQ(list[1].console_state, "connected");
  EXPECT_EQ(list[1].auth_token, "t");
}

TEST_F(CloudAPITest, ErrorAnswersBecomeCloudErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {400, R"({"errors":["first"],"message":"m","error":"e"})", "400: first"},
      {409, R"({"error":"e","message":"m"})", "409: e"},
      {403, R"({"Message":"m"})", "403: m"},
      {500, "gateway exploded", "500: gateway exploded"},
  };
  for (const auto& c : cases) {
    stand_in_->SetHttpReply(standin::kCloudStatus, {c.status, c.body});
    try {
      manager_->GetCloudStatus({});
      ADD_FAILURE() << c.body;
    } catch (const CloudError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_EQ(e.StatusCode(), c.status);
    }
  }
  EXPECT_TRUE(core_->capture.Contains("unrecognized ncore error response"));
}

TEST_F(CloudAPITest, TransportFailureIsNotACloudError) {
  stand_in_->Stop();
  try {
    manager_->GetCloudStatus({});
    FAIL();
  } catch (const CloudError&) {
    FAIL() << "a transport failure became a CloudError";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to get cloud status, send req failed")) << e.what();
  }
}

TEST_F(CloudAPITest, TypedResults) {
  auto status = manager_->GetCloudStatus({});
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.direct_connect_domain, "dc.example");
  auto apps = manager_->GetConsoleApplications({});
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].application.name, "sundrel");
  EXPECT_TRUE(apps[0].is_configured);
  EXPECT_EQ(manager_->SendDM({}, "d", "s", json::object()).result, "ok");
  EXPECT_FALSE(manager_->SendAppEvent({}, "e", json::object(), false).HasBody());
  stand_in_->SetHttpReply(standin::kAppEvent, {200, ""});
  EXPECT_TRUE(manager_->SendAppEvent({}, "e", json::object(), false).HasBody());
}

TEST_F(CloudAPITest, RequestDMNeedsAListener) {
  auto [status, answer, err] = manager_->RequestDM({}, "{}");
  EXPECT_EQ(status, 404);
  ASSERT_TRUE(err.has_value());
  EXPECT_STREQ(err->what(), "no DM listener registered");

  struct Echo : DMListener {
    std::tuple<int, std::string> OnCloudDM(const vask::ctx::Context&, const std::string& body) override {
      return {200, "echo " + body};
    }
  };
  manager_->RegisterDM(std::make_shared<Echo>());
  auto [s2, a2, e2] = manager_->RequestDM({}, "hi");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(a2, "echo hi");
  EXPECT_FALSE(e2.has_value());
}

}  // namespace
}  // namespace orvane::internal::cloudapi
