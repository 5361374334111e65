#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "orvane/internal/ncore/console_status.h"
#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/ncore/standin.h"
#include "proto/norvi/core/console/v1/api.pb.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/websocket/conn/testing.h"

namespace orvane::ncore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vask::websocket::conn::testing::WaitFor;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_ = std::make_unique<sundrel::platform::ncore::StandIn>();
    stand_in_->Start();
    core_ = std::make_unique<testing::TestCore>(json{{"ncore",
                                                      {{"host", stand_in_->Host()},
                                                       {"grpcAddress", stand_in_->GrpcAddress()},
                                                       {"retryInterval", "50ms"}}},
                                                     {"manifest", {{"name", "sundrel"}}}});
    Options o;
    o.info_interval = 40ms;
    o.reconnect_delay = 50ms;
    o.request_timeout = 500ms;
    client_ = New(*core_, std::make_shared<orvane::event::Manager>(), o);
  }
  void TearDown() override {
    client_.reset();
    stand_in_.reset();
  }
  template <class T>
  std::shared_ptr<std::vector<T>> Record(vask::observer::subject::Subject& subject) {
    auto seen = std::make_shared<std::vector<T>>();
    auto mu = mu_;
    subject.Register(vask::observer::subscriber::New([seen, mu](const std::any& v) {
      std::lock_guard lock(*mu);
      seen->push_back(std::any_cast<T>(v));
    }));
    return seen;
  }
  template <class T>
  std::size_t Count(const std::shared_ptr<std::vector<T>>& v) {
    std::lock_guard lock(*mu_);
    return v->size();
  }

  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::unique_ptr<sundrel::platform::ncore::StandIn> stand_in_;
  std::unique_ptr<testing::TestCore> core_;
  std::unique_ptr<NCore> client_;
};

TEST_F(StatusTest, SnapshotIsEmptyBeforeTheFirstReply) { EXPECT_EQ(client_->SysInfoSnapshot(), system::Info{}); }

TEST_F(StatusTest, PolledInfoFeedsSubjectsOnlyOnChange) {
  auto pub = Record<orvane::system::System>(client_->SystemPublic());
  auto hw = Record<orvane::hardware::Hardware>(client_->Hardware());
  auto st = Record<orvane::storage::Storage>(client_->Storage());
  client_->Connect();
  ASSERT_TRUE(WaitFor([&] { return Count(pub) == 1 && Count(hw) == 1 && Count(st) == 1; }));
  auto info = client_->SysInfoSnapshot();
  EXPECT_EQ(info.name, "Console");
  EXPECT_TRUE(info.is_setup);
  EXPECT_EQ(info.hardware.sys_id, 42);
  EXPECT_EQ(info.zstorage.disks.at(0).power_on_hours, 10);
  EXPECT_EQ(info.network.interfaces.at("eth0").at(0).cidr, "192.168.1.2/24");
  EXPECT_TRUE(info.features.cloud.application_events_http);

  // Unchanged polls notify nobody; a new time zone only the public record.
  ASSERT_TRUE(stand_in_->WaitRequests("info", 3, 5s));
  EXPECT_EQ(Count(pub), 1u);
  json changed = stand_in_->Info();
  changed["timezone"] = "Europe/Berlin";
  stand_in_->SetInfo(changed);
  ASSERT_TRUE(WaitFor([&] { return Count(pub) == 2; }));
  EXPECT_EQ(pub->back().timezone, "Europe/Berlin");
  std::size_t polls = stand_in_->Requests("info").size();
  ASSERT_TRUE(stand_in_->WaitRequests("info", polls + 2, 5s));
  EXPECT_EQ(Count(hw), 1u);
  EXPECT_EQ(Count(st), 1u);
}

TEST_F(StatusTest, OwnerIdDecoding) {
  json info = stand_in_->Info();
  info["owner"]["id"] = "";
  stand_in_->SetInfo(info);
  client_->Connect();
  ASSERT_TRUE(WaitFor([&] { return client_->SysInfoSnapshot().name == "Console"; }));
  EXPECT_TRUE(client_->SysInfoSnapshot().owner.id.is_nil());

  info["owner"]["id"] = "not-a-uuid";
  info["name"] = "Renamed";
  stand_in_->SetInfo(info);
  std::size_t polls = stand_in_->Requests("info").size();
  ASSERT_TRUE(stand_in_->WaitRequests("info", polls + 2, 5s));
  EXPECT_EQ(client_->SysInfoSnapshot().name, "Console");
  EXPECT_TRUE(core_->capture.Contains("decode system info error"));
}

TEST_F(StatusTest, InfoIsTracedWithoutItsSecrets) {
  json info = stand_in_->Info();
  info["wifi"] = {{"ssid", "home"}, {"psk", "info-secret-1"}};
  stand_in_->SetInfo(info);
  client_->Connect();
  ASSERT_TRUE(WaitFor([&] { return core_->capture.Contains("Info() result: "); }));
  EXPECT_TRUE(core_->capture.Contains("home"));
  for (const auto& line : core_->capture.Lines()) EXPECT_EQ(line.find("info-secret-1"), std::string::npos) << line;
}

TEST_F(StatusTest, ConsoleStatusStreamIsFollowedEndedAndResumed) {
  auto seen = Record<ConsoleStatus>(client_->ConsoleStatus());
  norvi::core::console::v1::ConsoleStatusResponse status;
  status.mutable_settings()->set_name("first");
  stand_in_->Grpc().console_status.Set(status);
  client_->Connect();
  ASSERT_TRUE(WaitFor([&] { return Count(seen) == 1; }));
  EXPECT_EQ(seen->back().response.settings().name(), "first");

  // The server ends the stream; the client opens it again and gets the
  // current state, which is unchanged, so nobody is told twice.
  stand_in_->Grpc().console_status.End();
  ASSERT_TRUE(stand_in_->Grpc().console_status.WaitOpened(2, 5s));
  status.mutable_settings()->set_name("second");
  stand_in_->Grpc().console_status.Set(status);
  ASSERT_TRUE(WaitFor([&] { return Count(seen) == 2; }));
  EXPECT_EQ(seen->back().response.settings().name(), "second");

  // A failed stream is logged and resumed as well.
  stand_in_->Grpc().console_status.Fail(grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  ASSERT_TRUE(stand_in_->Grpc().console_status.WaitOpened(3, 5s));
  EXPECT_TRUE(core_->capture.Contains("observe console status error: ConsoleStatus recv:"));

  core_->capture.Clear();
  client_->Disconnect();
  EXPECT_FALSE(core_->capture.Contains("observe console status error"));
  EXPECT_TRUE(core_->capture.Contains("stop observing console status from ncore"));
  EXPECT_TRUE(core_->capture.Contains("stop observing system info from ncore"));
}

TEST(DurationTest, ParsesConfigurationDurations) {
  EXPECT_EQ(ParseDuration("5s"), 5s);
  EXPECT_EQ(ParseDuration("1m30s"), 90s);
  EXPECT_EQ(ParseDuration("250ms"), 250ms);
  EXPECT_EQ(ParseDuration(json(1000000)), 1ms);
  EXPECT_EQ(ParseDuration(json()), 0s);
  EXPECT_THROW(ParseDuration("5 parsecs"), vask::errors::Error);
}

}  // namespace
}  // namespace orvane::ncore
