// The console state read from a real console core client talking to the
// console core stand-in over loopback sockets.
#include "cmd/sundrel/console_state.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "vask/logger/testing/log_capture.h"
#include "platform/ncore/standin.h"
#include "platform/testing/eventually.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/core/console/v1/api.pb.h"
#pragma GCC diagnostic pop

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace console_v1 = norvi::core::console::v1;

using sundrel::platform::testing::Eventually;

console_v1::ConsoleStatusResponse Status(console_v1::State state) {
  console_v1::ConsoleStatusResponse r;
  r.set_state(state);
  return r;
}

class ConsoleStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_ = std::make_unique<platform::ncore::StandIn>();
    stand_in_->Start();
    json info = platform::ncore::DefaultInfo();
    // The tests start from a console that is not set up; SetSetup makes the switch later.
    info["isSetup"] = false;
    stand_in_->SetInfo(info);
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(
        json{{"ncore", {{"host", stand_in_->Host()}, {"grpcAddress", stand_in_->GrpcAddress()}, {"retryInterval", "50ms"}}},
             {"manifest", {{"name", "sundrel"}, {"version", "1.0.0"}}}});
    orvane::ncore::Options o;
    o.info_interval = 50ms;
    o.reconnect_delay = 50ms;
    client_ = orvane::ncore::New(*core_, std::make_shared<orvane::event::Manager>(), o);
    state_ = std::make_unique<NCoreConsoleState>(*client_);
  }
  void TearDown() override {
    state_.reset();
    client_.reset();
    stand_in_.reset();
  }

  void SetSetup(bool setup) {
    // Changes the current answer instead of building a new one, so the name that InfoArrived looks
    // for stays in it.
    json info = stand_in_->Info();
    info["isSetup"] = setup;
    stand_in_->SetInfo(info);
  }
  // The information loop has answered (the snapshot holds the stand-in's name).
  bool InfoArrived() const { return client_->SysInfoSnapshot().name == "Console"; }

  std::unique_ptr<platform::ncore::StandIn> stand_in_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::unique_ptr<orvane::ncore::NCore> client_;
  std::unique_ptr<NCoreConsoleState> state_;
};

TEST_F(ConsoleStateTest, ConnectedNeedsBothTheInformationAnswerAndAConsoleStatus) {
  EXPECT_FALSE(state_->Connected());
  client_->Connect();
  ASSERT_TRUE(Eventually([&] { return InfoArrived(); }));
  // Two information intervals of 50 ms, so that a status flag set by mistake has time to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(state_->Connected()) << "no console status has arrived yet";

  stand_in_->Grpc().console_status.Set(Status(console_v1::STATE_NOT_SETUP));
  ASSERT_TRUE(Eventually([&] { return state_->Connected(); }));
  EXPECT_FALSE(state_->IsSetup());

  SetSetup(true);
  ASSERT_TRUE(Eventually([&] { return state_->IsSetup(); }));
  EXPECT_TRUE(state_->Connected());
}

TEST_F(ConsoleStateTest, ConsoleStatusWithoutTheWebsocketIsNotConnected) {
  // With this side stopped no information answer can arrive, while the console status is still
  // served over gRPC.
  stand_in_->StopIpc();
  stand_in_->Grpc().console_status.Set(Status(console_v1::STATE_RUNNING));
  client_->Connect();
  // Without this wait the check below could pass merely because the client had not opened its
  // status stream yet.
  ASSERT_TRUE(stand_in_->Grpc().console_status.WaitOpened(1, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(state_->Connected());

  // The status is not sent again here: the flag it set earlier still counts, so the information
  // answer alone completes the connection.
  stand_in_->StartIpc();
  ASSERT_TRUE(Eventually([&] { return state_->Connected(); }));
}

// The waiters of the program over this state: pre-setup once while the
// console is not set up, post-setup and the after-setup steps once after the
// switch.
TEST_F(ConsoleStateTest, WaitersRunThePhasesOnTheConsoleCoresWord) {
  vask::logger::testing::LogCapture log;
  Steps pre, post, after;
  std::atomic<int> pre_runs{0}, post_runs{0}, after_runs{0};
  pre.Add("pre", [&] { ++pre_runs; });
  post.Add("post", [&] { ++post_runs; });
  after.Add("after", [&] { ++after_runs; });
  SetupWaiters waiters(*state_, pre, post, after, log.Logger());
  // Started before the client connects, so the waiters first meet a state that is not connected.
  waiters.Start();

  stand_in_->Grpc().console_status.Set(Status(console_v1::STATE_NOT_SETUP));
  client_->Connect();
  ASSERT_TRUE(Eventually([&] { return pre_runs.load() == 1; }));
  // Gives the later phases time to run wrongly while "isSetup" is still false.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(post_runs.load(), 0);
  EXPECT_EQ(after_runs.load(), 0);

  SetSetup(true);
  stand_in_->Grpc().console_status.Set(Status(console_v1::STATE_RUNNING));
  ASSERT_TRUE(Eventually([&] { return post_runs.load() == 1 && after_runs.load() == 1; }));
  // The counters are read again after a pause, because Eventually returns at the first match and
  // would miss a second run.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pre_runs.load(), 1);
  EXPECT_EQ(post_runs.load(), 1);
  EXPECT_EQ(after_runs.load(), 1);
  waiters.Stop();
}

}  // namespace
}  // namespace sundrel::cmd
