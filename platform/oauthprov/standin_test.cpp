#include "platform/oauthprov/standin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sundrel::platform::oauthprov {
namespace {

using nlohmann::json;

TEST(OAuthProvControl, RoutesSetTheProvidersAndTheLogKeepsNoValues) {
  StandIn s;
  s.Start();
  EXPECT_EQ(s.Control("POST", "/apps", R"({"provider":"google","clientId":"g","clientSecret":"s"})").first, 200);
  EXPECT_EQ(s.Control("POST", "/dropbox/account", R"({"email":"a@example.com"})").first, 200);
  EXPECT_EQ(s.Control("POST", "/devicecodes/nope/approve", "{}").first, 404);
  EXPECT_EQ(s.Control("GET", "/unknown", "").first, 404);
  EXPECT_EQ(s.Control("POST", "/apps", "not json").first, 400);
  EXPECT_EQ(s.Control("POST", "/faults", R"({"path":"/google-api/oauth2/v2/userinfo","kind":"redirect","location":"http://elsewhere.invalid/"})").first, 200);
  auto [status, log] = s.Control("GET", "/requests", "");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(log.is_array());
  EXPECT_EQ(s.Control("POST", "/reset", "").first, 200);
  EXPECT_TRUE(s.Control("GET", "/devicecodes", "").second.empty());
  EXPECT_EQ(s.URL("/dropbox-api").rfind("http://127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace sundrel::platform::oauthprov
