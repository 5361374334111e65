/*
 * Checks the defaults, a plain-http configuration carried through to both options objects, and the
 * inputs that must be refused.
 */
#include "internal/protect/msgraph/settings.h"

#include <gtest/gtest.h>

namespace sundrel::protect::msgraph {
namespace {

TEST(SettingsTest, DefaultsArePublicAndPlainHTTPNeedsTheSwitch) {
  auto d = ParseSettings("{}");
  EXPECT_EQ(d.graph_base_url, kDefaultGraphBaseURL);
  EXPECT_EQ(d.login_base_url, kDefaultLoginBaseURL);
  EXPECT_FALSE(d.allow_plain_http);

  // The graph URL ends in a slash here, so the first expectation also covers the trimming.
  auto standin = ParseSettings(
      R"({"graphBaseUrl":"http://127.0.0.1:11071/v1.0/","loginBaseUrl":"http://127.0.0.1:11070","allowPlainHttp":true})");
  EXPECT_EQ(standin.graph_base_url, "http://127.0.0.1:11071/v1.0");
  EXPECT_TRUE(ClientOptionsFor(standin).allow_plain_http);
  EXPECT_EQ(AuthSettingsFor(standin).login_base_url, "http://127.0.0.1:11070");

  // In order: http without the switch, a foreign scheme, a number, a text for a boolean, an array.
  for (const char* bad : {R"({"graphBaseUrl":"http://127.0.0.1:11071/v1.0"})", R"({"loginBaseUrl":"ftp://x.example/a"})",
                          R"({"graphBaseUrl":5})", R"({"allowPlainHttp":"yes"})", "[]"}) {
    EXPECT_THROW(ParseSettings(bad), vask::errors::Error) << bad;
  }
}

}  // namespace
}  // namespace sundrel::protect::msgraph
