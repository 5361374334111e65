/*
 * Checks StandIn in two tests: one drives the control routes and their status codes, the other
 * takes a Google device code through approval, exchange, expiry and refresh. Requests go straight
 * to Control or Handle, so no HTTP client is involved.
 */
#include "platform/oauthprov/standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace sundrel::platform::oauthprov {
namespace {

using nlohmann::json;

TEST(OAuthProvControl, RoutesSetTheProvidersAndTheLogKeepsNoValues) {
  StandIn s;
  s.Start();
  EXPECT_EQ(s.Control("POST", "/apps", R"({"provider":"google","clientId":"g","clientSecret":"s"})").first, 200);
  EXPECT_EQ(s.Control("POST", "/dropbox/account", R"({"email":"a@example.com"})").first, 200);
  // No device code has been requested yet, so the user code is unknown and there is nothing to set
  // an outcome on.
  EXPECT_EQ(s.Control("POST", "/devicecodes/nope/approve", "{}").first, 404);
  EXPECT_EQ(s.Control("GET", "/unknown", "").first, 404);
  EXPECT_EQ(s.Control("POST", "/apps", "not json").first, 400);
  EXPECT_EQ(s.Control("POST", "/faults", R"({"path":"/google-api/oauth2/v2/userinfo","kind":"redirect","location":"http://elsewhere.invalid/"})").first, 200);
  // Control calls don't pass through State::Handle and aren't logged, so the array is empty here.
  auto [status, log] = s.Control("GET", "/requests", "");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(log.is_array());
  EXPECT_EQ(s.Control("POST", "/reset", "").first, 200);
  EXPECT_TRUE(s.Control("GET", "/devicecodes", "").second.empty());
  EXPECT_EQ(s.URL("/dropbox-api").rfind("http://127.0.0.1:", 0), 0u);
}

// A refresh grant through Handle (as the providers' front forwards it) gives
// a token whose account the file stand-ins can look up until it expires.
TEST(OAuthProvTokens, AccountOfFollowsTheTokensLifeAndProvider) {
  // Never started: Handle works on the state directly and needs no listener.
  StandIn s;
  ASSERT_EQ(s.Control("POST", "/apps", R"({"provider":"google","clientId":"g","clientSecret":"s"})").first, 200);
  // The refused 0 leaves the lifetime as it was. The 1 that follows is the smallest value the
  // route accepts and keeps the wait below short.
  EXPECT_EQ(s.Control("PUT", "/tokenlifetime", R"({"seconds":0})").first, 400);
  ASSERT_EQ(s.Control("PUT", "/tokenlifetime", R"({"seconds":1})").first, 200);
  // A device code approved, then exchanged.
  msgraph::HttpRequest code_req;
  code_req.method = "POST";
  code_req.path = "/google-oauth2/device/code";
  code_req.body = "client_id=g&scope=email";
  const json code = json::parse(s.Handle(code_req).body);
  // Approval goes by user code, while the exchange below sends the device code; both belong to the
  // same entry.
  ASSERT_TRUE(s.SetDeviceOutcome(code.value("user_code", ""), "approve", "ann@example.com"));
  msgraph::HttpRequest token_req;
  token_req.method = "POST";
  token_req.path = "/google-oauth2/token";
  token_req.body = "client_id=g&client_secret=s&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=" +
                   code.value("device_code", "");
  const auto answer = s.Handle(token_req, "oauth2.googleapis.com");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json token = json::parse(answer.body);
  const std::string access = token.value("access_token", "");
  EXPECT_EQ(s.AccountOf("google", access), "ann@example.com");
  // The token is live, but it was issued for the other provider.
  EXPECT_EQ(s.AccountOf("dropbox", access), "");
  EXPECT_EQ(s.AccountOf("google", "google-at-unknown"), "");
  const auto log = s.Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().host, "oauth2.googleapis.com");
  EXPECT_EQ(log.back().status, 200);
  // 1100 ms outlasts the 1-second lifetime, which began when the token was issued.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(s.AccountOf("google", access), "") << "an expired token still names its account";
  // The refresh grant gives a new token of the same account.
  token_req.body = "client_id=g&client_secret=s&grant_type=refresh_token&refresh_token=" + token.value("refresh_token", "");
  // The refresh token still works after the access token has expired. The new access token also
  // lasts just 1 second, so the lookup has to follow promptly.
  const json fresh = json::parse(s.Handle(token_req).body);
  EXPECT_EQ(s.AccountOf("google", fresh.value("access_token", "")), "ann@example.com") << fresh.dump();
}

}  // namespace
}  // namespace sundrel::platform::oauthprov
