// The family cloud account API and the B2 stand-in as platformd hosts them:
// the account API checks the device against the hosted console core, the
// control routes change its answers, and the B2 API answers on its port.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvane/internal/service/http/client/client.h"
#include "internal/ncs/api_client.h"
#include "platform/testing/platformd_env.h"
#include "vask/encoding/base64.h"

namespace sundrel::platform::daemon {
namespace {

using nlohmann::json;
namespace http = orvane::service::http::client;

class NcsServicesTest : public testing::PlatformdTest {};

TEST_F(NcsServicesTest, AccountAPIChecksTheConsoleCoresDevice) {
  const json endpoints = control().Endpoints();
  const std::string url = endpoints["services"]["ncscloud"]["url"];
  const std::string core = endpoints["services"]["ncore"]["host"];
  ncs::APIClientOptions o;
  o.base_url = url;
  o.allow_plain_http = true;
  std::string auth = "auth";
  ncs::CloudAPIClient client({}, o, [&](const vask::ctx::Context&) {
    orvane::cloudapi::CloudStatus s;
    s.device_id = "device-1";
    s.device_auth = auth;
    return s;
  });
  EXPECT_EQ(client.GetCredentials({}).prefix, "consoles/device-1/");

  const json status = {{"route", "subscription"}, {"status", 404}};
  control().Call("PUT", "/ncscloud/status", &status);
  EXPECT_THROW(client.GetSubscription({}), vask::errors::Error);

  // The console core's device auth changes: the client's old one is refused.
  const json reply = {{"status", 200}, {"body", {{"deviceId", "device-1"}, {"deviceAuth", "auth-2"}}}};
  control().Call("PUT", "/ncore/http/cloudStatus", &reply);
  auth = "stale";
  EXPECT_THROW(client.GetUsage({}), vask::errors::Error);
  const json calls = control().Call("GET", "/ncscloud/calls");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back()["status"], 401);

  // The console core's client credential answer per service.
  const json cred = {{"status", 200}, {"body", {{"clientId", "db"}, {"clientSecret", "s"}}}};
  control().Call("PUT", "/ncore/client-credential/dropbox", &cred);
  auto hc = http::New({}, "test", "1");
  auto resp = hc.Do({}, {"POST", "http://" + core + "/api/cloud/applicationEvent/sundrel/cloud-backup-client-credential-request?useHttp=",
                         {{"Content-Type", "application/json"}}, R"({"service":"dropbox"})"});
  EXPECT_EQ(json::parse(resp.body)["clientId"], "db");
}

TEST_F(NcsServicesTest, B2AnswersOnItsPort) {
  const std::string url = control().Endpoints()["services"]["b2"]["url"];
  auto hc = http::New({}, "test", "1");
  auto ok = hc.Do({}, {"GET", url + "/b2api/v1/b2_authorize_account",
                       {{"Authorization", "Basic " + vask::encoding::Base64Encode("b2-key-id:b2-app-key")}}, ""});
  EXPECT_EQ(ok.status_code, 200);
  const json faults = json::array({{{"op", "b2_authorize_account"}, {"code", "transaction_cap_exceeded"}}});
  control().Call("PUT", "/b2/faults", &faults);
  auto capped = hc.Do({}, {"GET", url + "/b2api/v2/b2_authorize_account", {}, ""});
  EXPECT_EQ(capped.status_code, 403);
  EXPECT_EQ(json::parse(capped.body)["code"], "transaction_cap_exceeded");
  control().Reset();
  EXPECT_TRUE(control().Call("GET", "/b2/log").empty());
}

}  // namespace
}  // namespace sundrel::platform::daemon
