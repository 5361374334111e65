// Client notifications through the start-up wiring: websocket clients of the
// internal server hear of a pool made through the storage service on the
// LVM/Btrfs stand-in, when they are drive administrators.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/pkg/ncpv4/message/event/event.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "platform/testing/eventually.h"
#include "vask/websocket/conn/conn.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class ClientNotificationsWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    return {{"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
  }
  std::unique_ptr<vask::websocket::conn::Conn> Connect(const model::User& u) {
    vask::websocket::conn::DialOptions opts;
    opts.headers = {{"X-UserId", u.basic.id.String()}, {"X-Client-Platform", "web"}};
    return vask::websocket::conn::Dial("ws://" + app_->InternalAddr() + "/api/ws", opts);
  }
  // The (name, body) of the events a client reads until `until` is seen or
  // `wait` passes.
  static std::vector<std::pair<std::string, nlohmann::json>> ReadEvents(vask::websocket::conn::Conn& c,
                                                                       const std::string& until,
                                                                       std::chrono::milliseconds wait) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      c.SetReadDeadline(deadline);
      vask::websocket::conn::Message m;
      try {
        m = c.ReadMessage();
      } catch (const std::exception&) {
        break;
      }
      auto parsed = orvane::ncpv4::CreateMessage(m.data);
      if (!parsed) continue;
      orvane::ncpv4::message::event::Event e(*parsed);
      out.emplace_back(e.Name(), e.Payload().JSON());
      if (out.back().first == until && (until != "STORAGE_POOL_INIT_STATUS_UPDATED" ||
                                        out.back().second.value("status", "") == "successful")) {
        break;
      }
    }
    return out;
  }
};

TEST_F(ClientNotificationsWiringTest, DriveAdministratorsHearOfANewPoolOnEveryConnection) {
  if (!Ready()) return;
  auto olga = AddUser("olga", true);
  auto vera = AddUser("vera", false);
  app_->RawDB()->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                      {sundrel::model::ManagerGroupID.String(), olga.basic.id.String()});
  InitApplication(*app_, *s_);
  StartServers();
  auto first = Connect(olga);
  auto second = Connect(olga);
  auto other = Connect(vera);
  ASSERT_TRUE(Eventually([&] { return app_->InternalWebsocketServer().Clients().size() == 3; }, 10s));

  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty()) << Logs();
  for (auto* c : {first.get(), second.get()}) {
    auto events = ReadEvents(*c, "STORAGE_POOL_INIT_STATUS_UPDATED", 30s);
    std::vector<std::string> init;
    bool added = false;
    for (const auto& [name, body] : events) {
      if (name == "STORAGE_POOL_ADDED") {
        added = true;
        EXPECT_EQ(body["poolId"], pool);
      }
      if (name == "STORAGE_POOL_INIT_STATUS_UPDATED" && body["storagePoolId"] == pool) {
        init.push_back(body["status"].get<std::string>());
      }
    }
    EXPECT_TRUE(added) << Logs();
    ASSERT_FALSE(init.empty()) << Logs();
    EXPECT_EQ(init.front(), "inProgress");
    EXPECT_EQ(init.back(), "successful");
  }
  // Another user's client hears nothing of it.
  EXPECT_TRUE(ReadEvents(*other, "", 1s).empty());
}

}  // namespace
}  // namespace sundrel::cmd
