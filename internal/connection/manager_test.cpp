/*
 * Runs Manager against in-memory sources and a clock that the tests move by hand. The fixture owns
 * both, so a test can change the data or the time between two calls on the same manager and see
 * whether it counted again.
 */
#include "internal/connection/manager.h"

#include <gtest/gtest.h>

#include "internal/connection/testing_sources.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::connection {
namespace {

using namespace std::chrono_literals;

class ConnectionCountTest : public ::testing::Test {
 protected:
  // Returned as a temporary, which C++17 builds in place; the mutex member makes Manager
  // impossible to move. `sessions_` is passed twice because it serves as both the SMB and the NFS
  // source.
  Manager Make() {
    return Manager(log_.Logger(), web_, sessions_, sessions_, [this] { return now_; });
  }
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<testing::FakeWebClients> web_ = std::make_shared<testing::FakeWebClients>();
  std::shared_ptr<testing::FakeSessions> sessions_ = std::make_shared<testing::FakeSessions>();
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(ConnectionCountTest, CountsByKind) {
  web_->Set({
      "u1_10.0.0.1_web_t1", "u1_10.0.0.1_web_t2",  // one user, one address: one
      "u1_10.0.0.2_web_t3",                        // another address: two
      "u2_10.0.0.1_ncore-ios_t4",                  // an identity app
      "u2_10.0.0.1_ncore-windows_t5",              // the same user and address: still one
      "broken_key",                                // skipped, the rest still count
  });
  sessions_->Set(
      {
          {.user = "alice", .machine = "192.168.1.5 (ipv4:192.168.1.5:50000)"},
          {.user = "alice", .machine = "192.168.1.5 (ipv4:192.168.1.5:50001)"},
          {.user = "", .machine = "192.168.1.6"},
          {.user = "bob", .machine = "192.168.1.5"},
      },
      {"10.1.1.1", "10.1.1.1", "10.1.1.1"});
  Manager m = Make();
  ActiveConnections c = m.GetActiveConnections();
  EXPECT_EQ(c, (ActiveConnections{.web = 2, .identity = 1, .file_services = 3}));
  EXPECT_EQ(ToJSON(c), R"({"fileServices":3,"identity":1,"web":2})");
  EXPECT_TRUE(log_.Contains("get web connection count failed: bad ws key (broken_key): bad key"));
}

TEST_F(ConnectionCountTest, CountsAreReusedForFiveSeconds) {
  web_->Set({"u1_a_web_t"});
  Manager m = Make();
  EXPECT_EQ(m.GetActiveConnections().web, 1);
  const int web_calls = web_->calls, smb_calls = sessions_->calls;
  web_->Set({"u1_a_web_t", "u2_a_web_t"});
  // Exactly at the limit, so the old count must stand and the sources must not be asked; one
  // millisecond more triggers the recount.
  now_ += 5s;
  EXPECT_EQ(m.GetActiveConnections().web, 1);
  EXPECT_EQ(web_->calls, web_calls);
  EXPECT_EQ(sessions_->calls, smb_calls);
  now_ += 1ms;
  EXPECT_EQ(m.GetActiveConnections().web, 2);
}

}  // namespace
}  // namespace sundrel::connection
