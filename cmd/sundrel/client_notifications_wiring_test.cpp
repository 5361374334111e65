// Client notifications through the start-up wiring: websocket clients of the
// internal server hear of a pool made through the storage service on the
// LVM/Btrfs stand-in, when they are drive administrators.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "internal/storage/multipool/manager.h"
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
  // An account in the drive administrators' group.
  model::User AddDriveAdministrator(const std::string& name) {
    auto u = AddUser(name, true);
    app_->RawDB()->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                        {sundrel::model::ManagerGroupID.String(), u.basic.id.String()});
    return u;
  }
  std::unique_ptr<vask::websocket::conn::Conn> Connect(const model::User& u) {
    return testing::DialClientEvents(app_->InternalAddr(), u);
  }
  // The (name, body) of the events a client reads until `until` is seen or
  // `wait` passes.
  static std::vector<testing::ClientEvent> ReadEvents(vask::websocket::conn::Conn& c, const std::string& until,
                                                      std::chrono::milliseconds wait) {
    return testing::ReadClientEvents(c, wait, [&](const std::vector<testing::ClientEvent>& got) {
      return got.back().first == until &&
             (until != "STORAGE_POOL_INIT_STATUS_UPDATED" || got.back().second.value("status", "") == "successful");
    });
  }
};

TEST_F(ClientNotificationsWiringTest, DriveAdministratorsHearOfANewPoolOnEveryConnection) {
  if (!Ready()) return;
  auto olga = AddDriveAdministrator("olga");
  auto vera = AddUser("vera", false);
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

// The alarms family takes its provision-state hook back from the pools'
// list when it goes: a pool made afterwards is provisioned without a word of
// its initialisation to the clients, though the event center still holds
// the family's notifications through its handler.
TEST_F(ClientNotificationsWiringTest, TheFamilyTakesBackItsProvisionStateHookWhenItGoes) {
  if (!Ready()) return;
  auto olga = AddDriveAdministrator("olga");
  InitApplication(*app_, *s_);
  StartServers();
  auto client = Connect(olga);
  ASSERT_TRUE(Eventually([&] { return app_->InternalWebsocketServer().Clients().size() == 1; }, 10s));

  s_->alarms.reset();
  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty()) << Logs();
  ASSERT_TRUE(Eventually(
      [&] { return s_->pools->GetProvisionState(pool) == sundrel::storage::multipool::kProvisioned; }, 30s))
      << Logs();
  for (const auto& [name, body] : ReadEvents(*client, "", 2s)) {
    EXPECT_NE(name, "STORAGE_POOL_INIT_STATUS_UPDATED") << body.dump();
  }
}

}  // namespace
}  // namespace sundrel::cmd
