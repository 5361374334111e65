// The remote backup's clients as the start-up builds them: the rclone
// client reaches the sandbox's daemon through the socket platformd
// publishes, the test-only loopback setting is named in the start-up log,
// and a known-hosts path the remote shell would split stops the start-up.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/rsyncclient/client.h"
#include "pkg/osext/run.h"
#include "pkg/rclone/client.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

bool ToolsThere() { return osext::Run({"sh", "-c", "command -v rclone && command -v socat"}).Succeeded(); }

class RemoteBackupWiringTest : public testing::WiringPlatformdTest {
 protected:
  void SetUp() override {
    if (!ToolsThere()) GTEST_SKIP() << "rclone or socat not installed";
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--rclone"});
    WiringPlatformdTest::SetUp();
  }
  json ExtraConfig() const override {
    return {{"remoteBackup",
             {{"rsync", {{"knownHostsPath", (dir_ / "known_hosts").string()}, {"connTimeoutSec", 5}}},
              {"local", {{"rcloneOperationTimeout", "10s"}}},
              {"storage", {{"connectionTimeout", "10s"}}},
              {"allowLoopbackHostsForTests", true}}}};
  }
};

TEST_F(RemoteBackupWiringTest, ClientsBuiltOnceAndLoopbackSettingNamed) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WireRemoteBackup(*app_, *s_);
  ASSERT_TRUE(s_->rclone);
  ASSERT_TRUE(s_->rsync);
  const vask::ctx::Context ctx;
  s_->rclone->CreateConfig(ctx, "wired", sundrel::rclone::RawConfig{{"type", "local"}});
  EXPECT_EQ(s_->rclone->GetConfig(ctx, "wired").at("type"), "local");
  std::ifstream log(dir_ / "log" / "remoteBackup.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("remoteBackup.allowLoopbackHostsForTests"), std::string::npos) << text;
}

TEST_F(RemoteBackupWiringTest, TaskRemotesGoThroughTheSandboxDaemon) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WireRemoteBackup(*app_, *s_);
  ASSERT_TRUE(s_->remote_configs);
  const vask::ctx::Context ctx;
  const auto task = sundrel::model::Uuid::NewRandom(), user = sundrel::model::Uuid::NewRandom();
  auto [remote, undo] = s_->remote_configs->CreateStaticLocalRemote(ctx, task, user);
  EXPECT_EQ(s_->remote_types->GetRemoteType(ctx, remote.id), "local");
  EXPECT_EQ(s_->local_remotes->GetConfig(ctx, remote.id).user, user);
  EXPECT_GT(s_->remote_storage->GetStorageUsage(ctx, remote.id).total, 0);
  undo();
  EXPECT_FALSE(s_->remote_configs->DeleteRemote(ctx, remote.id));
}

class QuotedKnownHostsWiringTest : public testing::WiringPlatformdTest {
 protected:
  json ExtraConfig() const override {
    return {{"remoteBackup", {{"rsync", {{"knownHostsPath", (dir_ / "known hosts").string()}, {"connTimeoutSec", 5}}}}}};
  }
};

TEST_F(QuotedKnownHostsWiringTest, StopsTheStartUp) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  EXPECT_THROW(WireRemoteBackup(*app_, *s_), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::cmd
