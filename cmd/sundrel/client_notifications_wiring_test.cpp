// Client notifications through the start-up wiring: websocket clients of the
// internal server hear of a pool made through the storage service on the
// LVM/Btrfs stand-in, and of a shared drive made on it, when they are drive
// administrators.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "internal/shareddrive/manager.h"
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
  // The wiring and its servers, with a drive administrator's client
  // connected (client_).
  void StartWithAdministrator() {
    auto olga = AddDriveAdministrator("olga");
    InitApplication(*app_, *s_);
    StartServers();
    client_ = Connect(olga);
    ASSERT_TRUE(Eventually([&] { return app_->InternalWebsocketServer().Clients().size() == 1; }, 10s));
  }
  // A pool made on the stand-in, once provisioned; empty, with a failure
  // added, when it is not.
  std::string ProvisionedPool() {
    const std::string pool = CreatePool();
    if (pool.empty() ||
        !Eventually([&] { return s_->storage->Pools()->GetProvisionState(pool) == storage::multipool::kProvisioned; },
                    30s)) {
      ADD_FAILURE() << "no provisioned pool\n" << Logs();
      return "";
    }
    return pool;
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
  void TearDown() override {
    client_.reset();  // before the servers shut
    WiringPlatformdTest::TearDown();
  }

  std::unique_ptr<vask::websocket::conn::Conn> client_;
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
// list and its subscriptions back from the storage service when it goes: a
// pool made afterwards is provisioned without a word of it to the clients,
// though the system event service still holds the family's members through
// its mail sender.
TEST_F(ClientNotificationsWiringTest, TheFamilyTakesBackItsProvisionStateHookAndStorageSubscriptionsWhenItGoes) {
  if (!Ready()) return;
  StartWithAdministrator();
  if (HasFatalFailure()) return;

  s_->alarms.reset();
  ASSERT_FALSE(ProvisionedPool().empty());
  for (const auto& [name, body] : ReadEvents(*client_, "", 2s)) {
    EXPECT_NE(name, "STORAGE_POOL_INIT_STATUS_UPDATED") << body.dump();
    EXPECT_NE(name, "STORAGE_POOL_ADDED") << body.dump();
  }
}

// The alarms family takes its subscription to the shared drives' changes
// back when it goes: a drive made while it lives reaches a drive
// administrator's client, one made afterwards does not, though the system
// event service still holds the family's notifications.
TEST_F(ClientNotificationsWiringTest, TheFamilyTakesBackItsSharedDriveSubscriptionWhenItGoes) {
  if (!Ready()) return;
  StartWithAdministrator();
  if (HasFatalFailure()) return;
  const std::string pool = ProvisionedPool();
  ASSERT_FALSE(pool.empty());
  auto make = [&](const std::string& name) {
    sundrel::shareddrive::CreateOptions o;
    o.name = name;
    o.storage_pool_id = pool;
    o.create_zdc_drive = true;
    s_->shared_drives->Manager().Create(o);
  };
  auto updated = [](const testing::ClientEvent& e, const std::string& name) {
    return e.first == "SHARED_UPDATED" && e.second.value("name", "") == name;
  };

  make("before");
  auto events = testing::ReadClientEvents(*client_, 15s, [&](const std::vector<testing::ClientEvent>& got) {
    return updated(got.back(), "before");
  });
  ASSERT_FALSE(events.empty()) << Logs();
  ASSERT_TRUE(updated(events.back(), "before")) << events.back().first << " " << events.back().second.dump();

  s_->alarms.reset();
  make("after");
  for (const auto& e : ReadEvents(*client_, "", 2s)) EXPECT_NE(e.first, "SHARED_UPDATED") << e.second.dump();
}

}  // namespace
}  // namespace sundrel::cmd
