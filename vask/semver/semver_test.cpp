#include "vask/semver/semver.h"

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace vask::semver {
namespace {

TEST(SemverTest, ParsesAndPrints) {
  const Version v = Parse("v1.22.3-rc.1+build.7");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 22u);
  EXPECT_EQ(v.patch, 3u);
  EXPECT_EQ(v.prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v.build, "build.7");
  EXPECT_EQ(v.String(), "1.22.3-rc.1+build.7");
  EXPECT_EQ(Parse("0.0.0").String(), "0.0.0");
}

TEST(SemverTest, RefusesMalformedVersions) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                          "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.-3", "99999999999999999999.0.0", "V1.2.3"}) {
    EXPECT_FALSE(TryParse(bad)) << bad;
    EXPECT_THROW(Parse(bad), vask::errors::Error) << bad;
  }
  try {
    Parse("1.2");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "invalid semantic version \"1.2\": want major.minor.patch");
  }
}

TEST(SemverTest, OrdersByPrecedence) {
  // Each strictly before the next.
  const std::vector<std::string> order = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                          "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_LT(Parse(order[i]), Parse(order[i + 1])) << order[i] << " < " << order[i + 1];
    EXPECT_GT(Parse(order[i + 1]), Parse(order[i]));
  }
  EXPECT_EQ(Parse("1.0.0+a"), Parse("1.0.0+b"));  // build metadata is not compared
  EXPECT_GE(Parse("3.2.0"), Parse("v3.2.0"));
}

}  // namespace
}  // namespace vask::semver
