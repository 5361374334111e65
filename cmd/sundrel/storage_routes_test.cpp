// The v2 storage routes of the wired program over its internal HTTP server,
// against the LVM/Btrfs backend on platformd's firmware stand-in: a pool
// created over HTTP from the two bays shows in the storage view, and its
// slots are refused to a second pool.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/model/basic.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd::testing {
namespace {

using nlohmann::json;
using sundrel::platform::testing::Eventually;
using namespace std::chrono_literals;

class StorageRoutesTest : public WiringDrivesTest {
 protected:
  // The wiring and its servers with the owner in the directory, and no pool
  // yet.
  void StartWithoutPool() {
    owner_ = AddUser("olga", true);
    member_ = AddUser("max", false);
    InitApplication(*app_, *s_);
    StartServers();
    const std::string addr = app_->InternalAddr();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    ASSERT_TRUE(Eventually([&] { return s_->storage->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  }

  vask::http::server::testing::ClientResponse Post(const std::string& target, const json& body,
                                                   const sundrel::model::User& as) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return Send("POST", target, as, h, body.dump());
  }

  json View() {
    auto r = Send("GET", "/api/v2/storage", owner_);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  sundrel::model::User member_;
};

TEST_F(StorageRoutesTest, CreatePoolOverHTTPThenItsSlotsAreTaken) {
  if (!Ready()) return;
  StartWithoutPool();
  if (HasFatalFailure()) return;
  const json raid1 = {{"preferLevel", "raid1"}, {"raidGroups", json::array({{{"slotIds", {"1", "2"}}}})}};

  // Only the owner changes storage; a slot no bay has is refused before the
  // storage service sees the request.
  auto other = Post("/api/v2/storage/pools", raid1, member_);
  EXPECT_EQ(other.status, 403) << other.body;
  auto unknown = Post("/api/v2/storage/pools",
                      {{"preferLevel", "raid1"}, {"raidGroups", json::array({{{"slotIds", {"1", "99"}}}})}}, owner_);
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(json::parse(unknown.body)["err"]["msg"], "invalid slot ID: 99");
  EXPECT_TRUE(View()["pools"].empty());

  auto created = Post("/api/v2/storage/pools", raid1, owner_);
  ASSERT_EQ(created.status, 202) << created.body << "\n" << Logs();
  EXPECT_EQ(created.body, "null");

  // The pool shows in the view once the task has made it, on both bays.
  json pool;
  ASSERT_TRUE(Eventually([&] {
    const json v = View();
    if (!v.is_object() || v["pools"].size() != 1) return false;
    pool = v["pools"][0];
    return pool.value("status", "") != "creating" && !pool.value("id", "").empty();
  }, 20s)) << Logs();
  EXPECT_EQ(pool["preferLevel"], "raid1");
  EXPECT_EQ(pool["type"], "lvm");
  EXPECT_FALSE(pool["raidGroups"].empty());
  EXPECT_TRUE(pool.contains("initializingStatus"));
  const std::string pool_id = pool["id"];
  ASSERT_TRUE(Eventually([&] {
    const json v = View();
    int on_pool = 0;
    for (const auto& d : v["disks"]) on_pool += d.value("poolId", "") == pool_id ? 1 : 0;
    return on_pool == 2;
  }, 10s)) << View().dump();

  // Slot 1 belongs to that pool now: the storage service refuses it.
  auto again = Post("/api/v2/storage/pools",
                    {{"preferLevel", "raid1"}, {"raidGroups", json::array({{{"slotIds", {"1"}}}})}}, owner_);
  EXPECT_EQ(again.status, 422) << again.body;
  const std::string msg = json::parse(again.body, nullptr, false)["err"].value("msg", "");
  EXPECT_TRUE(msg.starts_with("validation failed")) << msg;
  EXPECT_EQ(View()["pools"].size(), 1u);
}

// Disk and SMART routes of the wired program: the slot check over the
// service's bays, the manager guard over the stored managers, and the
// service's own history answer.
TEST_F(StorageRoutesTest, DiskAndSmartRoutesBehindTheirGuards) {
  if (!Ready()) return;
  const auto boss = AddUser("mia", false, true);
  StartWithoutPool();
  if (HasFatalFailure()) return;
  app_->RawDB()->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                      {sundrel::model::ManagerGroupID.String(), boss.basic.id.String()});
  auto unknown = Send("POST", "/api/v2/storage/disks/99/hotspare", owner_);
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(json::parse(unknown.body, nullptr, false)["err"].value("msg", ""), "invalid slot ID: 99");
  EXPECT_EQ(Send("POST", "/api/v2/storage/disks/1/hotspare", member_).status, 403);
  EXPECT_EQ(Send("GET", "/api/v2/storage/disks/1/smart-tests", member_).status, 403);
  auto bad_limit = Send("GET", "/api/v2/storage/disks/1/smart-tests?limit=abc", boss);
  EXPECT_EQ(bad_limit.status, 400) << bad_limit.body;
  auto history = Send("GET", "/api/v2/storage/disks/1/smart-tests", boss);
  EXPECT_EQ(history.status, 200) << history.body << "\n" << Logs();
  const json list = json::parse(history.body, nullptr, false);
  EXPECT_TRUE(list.is_null() || list.is_array()) << history.body;
  auto cache_slot = Send("GET", "/api/v2/storage/cache-slots/3/smart-tests", boss);
  EXPECT_EQ(cache_slot.status, 400) << cache_slot.body;
}

}  // namespace
}  // namespace sundrel::cmd::testing
