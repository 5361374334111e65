#include "pkg/slidingwindow/limiter.h"

#include <gtest/gtest.h>

namespace sundrel::slidingwindow {
namespace {

using namespace std::chrono_literals;

TEST(LimiterTest, AllowsTheLimitWithinTheWindowAndRefusalsDoNotExtendIt) {
  auto t = std::chrono::steady_clock::time_point() + 1h;
  auto limiter = New(10min, 4, [&] { return t; });
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(limiter->Allow()) << i;
    t += 10s;
  }
  EXPECT_FALSE(limiter->Allow());
  t += 9min;  // the first allowed lies 9 min 40 s back
  EXPECT_FALSE(limiter->Allow());
  t += 30s;  // now more than 10 minutes after the first
  EXPECT_TRUE(limiter->Allow());
  EXPECT_FALSE(limiter->Allow());  // the second allowed lies exactly 10 minutes back
}

TEST(LimiterTest, NoSlotsRefuseEverything) {
  EXPECT_FALSE(New(1s, 0)->Allow());
  EXPECT_FALSE(New(1s, -3)->Allow());
}

}  // namespace
}  // namespace sundrel::slidingwindow
