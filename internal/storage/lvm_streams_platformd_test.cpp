// The state streams against the firmware stand-in of platformd: its disk
// model reaches the backend's caches, and its stream switches (end,
// unimplemented cache slots) behave as a firmware would.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/lvm_service.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;

class LvmStreamsPlatformdTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR, 39);
    nlohmann::json config = ConfigWithEndpoints(nlohmann::json::object());
    // Short enough to wait out in real time; the same value shows up in the log line the test
    // looks for.
    config["storage"]["grpc"]["retryInterval"] = "200ms";
    vask::config::Section section("storage", config["storage"]);
    LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    s_ = NewLvmService(log_.Logger(), temp_->Open(), &section, o);
  }
  void TearDown() override {
    // The observers end first, then the service goes, and only then the database it was given.
    if (s_) s_->Disconnect();
    s_.reset();
    temp_.reset();
    PlatformdTest::TearDown();
  }
  // Gives "" for an unknown slot, which lets a polling caller wait for the disk to appear.
  std::string DiskState(const std::string& slot) {
    for (const auto& d : s_->GetStorage().disks) {
      if (d.slot_id == slot) return d.state;
    }
    return "";
  }
  int Opened(const std::string& stream) { return control().StreamStats(stream)["opened"].get<int>(); }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<LvmService> s_;
};

TEST_F(LvmStreamsPlatformdTest, UnimplementedCacheSlotsLeaveTheOtherStreamsRunningAndAClosedStreamComesBack) {
  if (!s_) GTEST_SKIP() << "no PostgreSQL";
  nlohmann::json on = {{"on", "first_read"}};
  control().Call("POST", "/streams/cache_slot_state/unimplemented", &on);
  control().PutDisk({false, "1"}, {.device = "sda", .serial = "S1", .size = 4'000'000'000'000});
  // Connecting comes last so that the very first cache-slot call already meets the switch.
  s_->Connect();

  ASSERT_TRUE(Eventually([&] { return DiskState("1") == "optimal"; }, 10s));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("cache slot unsupported: "); }, 10s));

  // The stand-in closes the disk stream: the backend opens it again after
  // its retry interval and keeps the disk meanwhile.
  const int before = Opened("disk_state");
  control().EndStream("disk_state");
  ASSERT_TRUE(Eventually([&] { return log_.Contains("disk state stream disconnected, retrying in 200ms: "); }, 10s));
  // The closed stream must not have removed or changed the disk.
  EXPECT_EQ(DiskState("1"), "optimal");
  ASSERT_TRUE(Eventually([&] { return Opened("disk_state") > before; }, 10s));
  // A disk added after the close can be seen only through the reopened stream.
  control().PutDisk({false, "2"}, {.device = "sdb", .serial = "S2", .size = 4'000'000'000'000});
  ASSERT_TRUE(Eventually([&] { return DiskState("2") == "optimal"; }, 10s));

  // The disk stream has come back after the same 200 ms interval by now, so a cache-slot retry
  // would show as a second open.
  EXPECT_EQ(Opened("cache_slot_state"), 1);
  EXPECT_EQ(log_.Count("cache slot unsupported: "), 1);
}

}  // namespace
}  // namespace sundrel::storage
