// The program's database handle keeps the sessions a load opened above the
// idle limit for a while after the load, then goes back to the idle limit.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/zdgorm/zdgorm.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::zdgorm {
namespace {

using namespace std::chrono_literals;
using vask::database::testing::ServerSessions;

using SurplusIdleTest = vask::database::testing::DatabaseTest;

// Ten users above the idle limit of 30 hold a session each at the same
// time. Closed at once when they come back, the next burst of requests
// would open ten sessions anew; the handle keeps them for its surplus idle
// time (10 s), and once they stayed unused that long it closes them.
TEST_F(SurplusIdleTest, TheProgramsHandleKeepsSessionsAboveTheIdleLimitForSecondsThenClosesThem) {
  vask::logger::testing::LogCapture log;
  WireDatabaseHandle(handle(), log.Logger(), log.Logger());
  constexpr int kIdle = 30, kUsers = 40;

  vask::database::testing::HoldConnectionsTogether(db(), kUsers);
  const auto released = std::chrono::steady_clock::now();
  EXPECT_EQ(db().Stats().open, kUsers) << "the sessions above the idle limit are kept when they come back";

  // Still there a few seconds later: the surplus time is seconds, not a
  // moment.
  std::this_thread::sleep_until(released + 4s);
  EXPECT_EQ(db().Stats().open, kUsers);
  EXPECT_EQ(db().Stats().idle, kUsers);

  // Back to the idle limit, in the pool and on the server, once unused for
  // the surplus time (the reaper looks every quarter of it).
  auto monitor = temp().Open();
  const auto deadline = released + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         (db().Stats().open != kIdle || ServerSessions(*monitor) != kIdle)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(db().Stats().open, kIdle);
  EXPECT_EQ(db().Stats().idle, kIdle);
  EXPECT_EQ(ServerSessions(*monitor), kIdle);
  EXPECT_GE(std::chrono::steady_clock::now() - released, 9s) << "closed before the surplus idle time";
}

}  // namespace
}  // namespace sundrel::zdgorm
