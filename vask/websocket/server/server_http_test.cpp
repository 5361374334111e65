// The websocket server behind the project's HTTP server: a handler upgrades
// the request and registers the connection, the client package dials in.

#include <thread>

#include <gtest/gtest.h>

#include "vask/http/server/server.h"
#include "vask/websocket/client/client.h"
#include "vask/websocket/conn/testing.h"
#include "vask/websocket/server/server.h"

namespace vask::websocket::server {
namespace {

using namespace std::chrono_literals;
using conn::testing::WaitFor;

struct Echo : client::MessageHandler {
  std::mutex mu;
  std::vector<std::string> got;
  void Handle(int, std::string_view data) override {
    std::lock_guard lock(mu);
    got.emplace_back(data);
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(ServerHttpTest, UpgradedRequestIsServedByKey) {
  Server ws(vask::logger::Logger{});
  ws.SetMessageHandleFunc([&](const std::string& key, int, std::string_view data) {
    ws.Send(key, "echo:" + std::string(data));
  });
  vask::http::server::Server http({}, [&](vask::http::server::ResponseWriter& w, vask::http::server::Request&) {
    ws.Register("device-1", w.UpgradeWebsocket());
  });
  http.Start();

  auto handler = std::make_shared<Echo>();
  client::Client c(fmt::format("ws://127.0.0.1:{}/ipc", http.Port()), handler, vask::logger::Logger{});
  std::thread loop([&] { c.Connect(); });
  ASSERT_TRUE(WaitFor([&] { return ws.Clients() == std::vector<std::string>{"device-1"}; }));
  ASSERT_TRUE(WaitFor([&] {
    try {
      c.Send("ping");
      return true;
    } catch (const errors::Error&) {
      return false;  // not connected yet
    }
  }));
  ASSERT_TRUE(WaitFor([&] { return handler->Size() == 1; }));
  EXPECT_EQ(handler->got[0], "echo:ping");

  c.Disconnect();
  loop.join();
  EXPECT_TRUE(WaitFor([&] { return ws.Clients().empty(); }));
  http.Shutdown(1s, 1s);
}

}  // namespace
}  // namespace vask::websocket::server
