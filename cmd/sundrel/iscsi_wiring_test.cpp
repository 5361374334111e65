// The iSCSI service as start-up builds it, against platformd's stand-ins on
// a real PostgreSQL. Built twice: as the default Btrfs console, where the
// service refuses everything and the routes answer 403, and (with
// SUNDREL_ISCSI_SUPPORTED) as a console whose features say iSCSI is
// supported, where the pool-ready walk completes the default host group and
// a host group made through the route appears in the kernel target.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/iscsi_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/features/features.h"
#include "internal/iscsi/configfs.h"
#include "internal/iscsi/errors.h"
#include "internal/iscsi/service.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

class ISCSIWiringTest : public testing::WiringDrivesTest {
 protected:
  void SetUp() override {
    WiringDrivesTest::SetUp();
    if (!Ready()) return;
    // What the kernel shows once its target modules are loaded.
    for (const auto& e : fs::directory_iterator("/config")) fs::remove_all(e.path());
    fs::create_directories("/config/target/core");
    fs::create_directories("/config/target/iscsi");
  }
};

#ifndef SUNDREL_ISCSI_SUPPORTED

TEST_F(ISCSIWiringTest, OnABtrfsConsoleTheServiceRefusesAndStopsInItsPlace) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_->iscsi);
  try {
    s_->iscsi->Service().ListHostGroups(vask::ctx::Background());
    ADD_FAILURE() << "listed";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, sundrel::iscsi::kErrISCSINotSupported));
  }
  auto r = Send("GET", "/api/v2/iscsi/host-groups", owner_);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_THAT(r.body, ::testing::HasSubstr("iSCSI functionality is not supported on this system"));
  const auto teardowns = s_->teardowns.Names();
  auto it = std::find(teardowns.begin(), teardowns.end(), "stopping iSCSI service...");
  ASSERT_NE(it, teardowns.end());
  // After the storage pools and the groups it depends on, before the API.
  EXPECT_LT(std::find(teardowns.begin(), teardowns.end(), "stopping storage pool manager..."), it);
  EXPECT_GT(std::find(teardowns.begin(), teardowns.end(), "stopping internal api service..."), it);
}

#else

TEST_F(ISCSIWiringTest, WithISCSISupportedAHostGroupMadeThroughTheRouteReachesTheKernelTarget) {
  if (!Ready()) return;
  // The features are decided once per process: here before start-up, as
  // on a console with the target module and tools installed.
  sundrel::features::ISCSIChecks present;
  present.kernel_module = [](const std::string&) { return true; };
  present.package_installed = [](const std::string&) { return true; };
  present.package_version = [](const std::string&, const std::string&) { return true; };
  sundrel::features::InitAppFeatures(app_->Logger("features"), "ZFS", present);
  // A model whose ports include eth0, where the stand-in reports 192.168.1.2.
  json model = {{"hardware", {{"sysid", 22}, {"uuid", "hw-uuid"}, {"name", "Console"}, {"shortname", "CN"},
                              {"firmwareVersion", "4.0.0"}, {"isTarnos", true}, {"debianCodename", "bookworm"}}}};
  control().Call("PATCH", "/ncore/info", &model);
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Eventually([&] { return Logs().find("db and configfs configurations synchronized successfully") !=
                                      std::string::npos; },
                         60s))
      << Logs();
  auto configfs = sundrel::iscsi::NewConfigFSManager(app_->Logger("test"), sundrel::iscsi::ConfigFSOptions{});
  // The walk completed the default host group with a portal on eth0.
  auto portals = [&] {
    return app_->RawDB()->Query("SELECT ip_address FROM iscsi_target_portals WHERE target_id = $1",
                                {std::string(sundrel::iscsi::kDefaultHostGroupID)});
  };
  ASSERT_TRUE(Eventually([&] { return portals().Size() == 1u; }, 20s)) << Logs();
  EXPECT_EQ(portals()[0].Get<std::string>(0), "192.168.1.2");

  const auto manager = AddAccount("mona", false, true);
  const std::string body = R"({"name":"A","targetIqn":"iqn.2024-01.com.example:a","enabled":true,
      "interfaces":[{"interfaceName":"eth0"}],"hostInitiators":[{"iqn":"iqn.2024-01.a.b:h1","os":"linux"}],"lunIds":[]})";
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  auto r = Send("POST", "/api/v2/iscsi/host-groups", manager, h, body);
  ASSERT_EQ(r.status, 201) << r.body << Logs();
  auto view = configfs->GetAllTargets(vask::ctx::Background());
  ASSERT_TRUE(view.targets.count("iqn.2024-01.com.example:a")) << r.body;
  const auto& t = view.targets["iqn.2024-01.com.example:a"];
  EXPECT_TRUE(t.enable);
  EXPECT_EQ(t.portals.size(), 1u);
  EXPECT_EQ(t.acls.size(), 1u);
  auto list = Send("GET", "/api/v2/iscsi/host-groups", manager);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, ::testing::HasSubstr("iqn.2024-01.com.example:a"));
}

#endif

}  // namespace
}  // namespace sundrel::cmd
