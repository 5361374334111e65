// The device credentials of the cloud sign-in, and the record of the states
// handed out.

#include <gtest/gtest.h>

#include "internal/protect/m365backup/onboarding/signin.h"
#include "internal/protect/m365backup/store/store_testing.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onboarding {
namespace {

using namespace std::chrono_literals;

using store::testing::ErrorOf;

TEST(DeviceAuthTest, NeedsAConnectedCloudWithBothCredentials) {
  struct Case {
    CloudStatus status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{true, true, "d", "a"}, ""},
      {{false, true, "d", "a"}, "device not connected to cloud"},
      {{true, false, "d", "a"}, "device not connected to cloud"},
      {{true, true, "", "a"}, "device auth not available (deviceId or deviceAuth empty)"},
      {{true, true, "d", ""}, "device auth not available (deviceId or deviceAuth empty)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { GetDeviceAuth({}, [&](const vask::ctx::Context&) { return c.status; }); }), c.want);
  }
  EXPECT_EQ(ErrorOf([] {
              GetDeviceAuth({}, [](const vask::ctx::Context&) -> CloudStatus { throw vask::errors::Unavailable("core down"); });
            }),
            "get cloud status: core down");
  EXPECT_EQ(GetDeviceAuth({}, [](const vask::ctx::Context&) { return CloudStatus{true, true, "d", "a"}; }).device_auth,
            "a");
}

TEST(ConsentStatesTest, OnlyTheStartingUserTakesAnUnexpiredStateOnce) {
  auto now = std::chrono::system_clock::now();
  ConsentStates states([&] { return now; });
  const auto ms = [&](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  states.Record("s1", "alice", ms(now + 5min));
  EXPECT_FALSE(states.Take("s1", "bob"));
  EXPECT_TRUE(states.Take("s1", "alice"));
  EXPECT_FALSE(states.Take("s1", "alice"));
  EXPECT_FALSE(states.Take("invented", "alice"));

  // Milliseconds, seconds, or 10 minutes when the cloud gave nothing usable.
  states.Record("ms", "alice", ms(now + 5min));
  states.Record("sec", "alice", std::chrono::duration_cast<std::chrono::seconds>((now + 5min).time_since_epoch()).count());
  states.Record("none", "alice", 0);
  states.Record("past", "alice", ms(now - 1min));
  now += 6min;
  EXPECT_FALSE(states.Take("ms", "alice"));
  EXPECT_FALSE(states.Take("sec", "alice"));
  EXPECT_TRUE(states.Take("none", "alice"));
  EXPECT_TRUE(states.Take("past", "alice"));
  now += 5min;

  for (int i = 0; i < 65; ++i) states.Record("p" + std::to_string(i), "alice", 0);
  EXPECT_EQ(states.Pending(), ConsentStates::kMaxPending);
  EXPECT_FALSE(states.Take("p0", "alice"));
  EXPECT_TRUE(states.Take("p64", "alice"));
  EXPECT_TRUE(states.Take("p1", "alice"));
}

}  // namespace
}  // namespace sundrel::protect::m365backup::onboarding
