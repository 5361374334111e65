// The sandbox's rclone daemon, reached with the program's own client
// through the configuration platformd publishes.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"
#include "pkg/rclone/client.h"
#include "platform/testing/platformd_env.h"

namespace sundrel::platform::daemon {
namespace {

using nlohmann::json;

class RcloneStandIn : public testing::PlatformdTest {
 protected:
  // Checks for both tools first, since a skip returns before the base SetUp runs, and sets the
  // extra argument ahead of that SetUp.
  void SetUp() override {
    if (!osext::Run({"sh", "-c", "command -v rclone && command -v socat"}).Succeeded()) {
      GTEST_SKIP() << "rclone or socat not installed";
    }
    testing::Platformd::Instance().SetExtraArgs({"--rclone"});
    PlatformdTest::SetUp();
  }
};

// Masks off the file type: a socket with st_mode 0140600 gives 0600. The setuid, setgid and sticky
// bits stay in, so a stray one would fail the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(RcloneStandIn, OwnerOnlySocketAndConfiguration) {
  const json cfg = ConfigWithEndpoints(json::object());
  const std::string sock = cfg.at("remoteBackup").at("rclone").at("socketAddress");
  const std::string conf = cfg.at("remoteBackup").at("syncTaskWorker").at("rcloneConfigFile");
  EXPECT_EQ(ModeOf(sock), 0600u);
  EXPECT_EQ(ModeOf(conf), 0600u);
  EXPECT_EQ(ModeOf(conf.substr(0, conf.rfind('/'))), 0700u);

  auto client = rclone::NewRcloneClient(sock, std::chrono::seconds(2));
  const vask::ctx::Context ctx;
  // The round trip goes through the socket to the daemon and back, and checks that the extra
  // "__sundrel_user" key is kept beside the type. The remote is deleted again so that it does not
  // stay in the configuration.
  client->CreateConfig(ctx, "sandbox-local", rclone::RawConfig{{"type", "local"}, {"__sundrel_user", "u"}});
  EXPECT_EQ(client->GetConfig(ctx, "sandbox-local").at("__sundrel_user"), "u");
  client->DeleteConfig(ctx, "sandbox-local");
}

}  // namespace
}  // namespace sundrel::platform::daemon
