// A ZFS console through the wiring, against the sandbox's stand-ins (the pool
// tool's model and the configuration daemon) over a real PostgreSQL: the
// usage report gives a pool the capacity the storage view gives it, and the
// data-scrubbing actions answer the status they changed to, the one the
// storage view reads right after.
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "cmd/sundrel/zfs_wiring_testing.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

class ZfsUsageWiringTest : public testing::ZfsWiring<testing::WiringDrivesTest> {
 protected:
  // The pool's record in the storage view.
  json ViewedPool() {
    const auto r = Send("GET", "/api/v2/storage", owner_);
    EXPECT_EQ(r.status, 200) << r.body;
    const json view = json::parse(r.body, nullptr, false);
    if (view.is_object() && view.contains("pools")) {
      for (const auto& p : view["pools"]) {
        if (p.value("id", "") == pool_) return p;
      }
    }
    ADD_FAILURE() << "pool " << pool_ << " not in the storage view: " << r.body;
    return json::object();
  }
  std::string ScrubStatus() { return ViewedPool()["dataScrubbing"].value("status", ""); }
  json Action(const std::string& verb) {
    const auto r = Send("POST", "/api/v2/storage/pools/" + pool_ + "/data-scrubbing/" + verb, owner_);
    EXPECT_EQ(r.status, 200) << verb << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(ZfsUsageWiringTest, TheUsageCapacityIsTheStorageViewsCapacityOfThePool) {
  if (!Ready()) return;
  StartZfs();
  if (HasFatalFailure()) return;
  const json pool = ViewedPool();
  const auto capacity = pool.value("capacity", std::uint64_t{0});
  ASSERT_EQ(capacity, 4ull << 40) << "a mirror of two 4 TiB disks: " << pool.dump();

  const auto manager = AddAccount("mona", false, true);
  const auto r = Send("GET", "/api/v2/storage/usage", manager);
  ASSERT_EQ(r.status, 200) << r.body;
  const json usage = json::parse(r.body)[pool_];
  EXPECT_EQ(usage.value("capacity", std::uint64_t{0}), capacity) << usage.dump();
  EXPECT_EQ(usage.value("used", std::uint64_t{0}), pool.value("usage", std::uint64_t{0})) << usage.dump();
  EXPECT_EQ(usage.value("used", std::uint64_t{0}) + usage.value("available", std::uint64_t{0}), capacity);
}

TEST_F(ZfsUsageWiringTest, ScrubActionsAnswerTheStatusTheyChangedTo) {
  if (!Ready()) return;
  StartZfs();
  if (HasFatalFailure()) return;
  using namespace std::chrono_literals;
  using sundrel::platform::testing::Eventually;
  // The storage takes an action only once its pool shows the previous one.
  auto pool_reads = [&](const std::string& status) {
    return Eventually([&] { return ViewedPool().value("status", "") == status; }, 30s);
  };
  ASSERT_EQ(ScrubStatus(), "idle");
  EXPECT_EQ(Action("start"), (json{{"poolId", pool_}, {"status", "inProgress"}}));
  EXPECT_EQ(ScrubStatus(), "inProgress");
  ASSERT_TRUE(pool_reads("scrubbing")) << ViewedPool().dump();
  EXPECT_EQ(ScrubStatus(), "inProgress");
  EXPECT_EQ(Action("pause"), (json{{"poolId", pool_}, {"status", "paused"}}));
  EXPECT_EQ(ScrubStatus(), "paused");
  ASSERT_TRUE(pool_reads("scrubbingPaused")) << ViewedPool().dump();
  EXPECT_EQ(Action("resume"), (json{{"poolId", pool_}, {"status", "inProgress"}}));
  EXPECT_EQ(ScrubStatus(), "inProgress");
  ASSERT_TRUE(pool_reads("scrubbing")) << ViewedPool().dump();
  EXPECT_EQ(Action("cancel"), (json{{"poolId", pool_}, {"status", "idle"}}));
  EXPECT_EQ(ScrubStatus(), "idle");
}

}  // namespace
}  // namespace sundrel::cmd
