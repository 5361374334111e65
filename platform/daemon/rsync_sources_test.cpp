// The sandbox's source servers on 127.0.0.2, reached with the program's
// own rsync client (loopback hosts admitted, as the test-only setting does).

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/rsyncclient/client.h"
#include "pkg/osext/run.h"
#include "platform/testing/platformd_env.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::platform::daemon {
namespace {

using nlohmann::json;

// Takes host, user and password file from the daemon's endpoint list, so the tests hold no
// credentials of their own.
class RsyncSources : public testing::PlatformdTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a null client_ is
    // never used.
    if (!osext::Run({"sh", "-c", "command -v rsync && command -v sshpass && test -x /usr/sbin/sshd"}).Succeeded()) {
      GTEST_SKIP() << "rsync, sshpass or sshd not installed";
    }
    // The flag has to be set before the base SetUp. The endpoint list is read after it and must
    // hold "rsyncSources", or at() throws and the test fails.
    testing::Platformd::Instance().SetExtraArgs({"--rsync-sources"});
    PlatformdTest::SetUp();
    std::ifstream in(layout().run_dir + "/endpoints.json");
    src_ = json::parse(in).at("services").at("rsyncSources");
    std::ifstream pw(src_.at("passwordFile").get<std::string>());
    std::getline(pw, password_);
    client_ = rsyncclient::NewClient(log_.Logger(), {layout().run_dir + "/known_hosts", 5, true});
  }
  rsyncclient::RemoteConfig Cfg(const char* transport) const {
    return {src_.at("host"), 0, src_.at("user"), password_, transport};
  }
  json src_;
  std::string password_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<rsyncclient::Client> client_;
};

TEST_F(RsyncSources, DaemonAndSshServeTheModules) {
  const vask::ctx::Context ctx;
  EXPECT_NO_THROW(client_->TestConnection(ctx, Cfg("daemon")));
  EXPECT_EQ(client_->ListModules(ctx, Cfg("daemon")).size(), 3u);
  const auto files = client_->ListDir(ctx, Cfg("daemon"), "media", "");
  // An ASSERT, because files[0] on an empty list would read out of range.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "hello.txt");
  // Caught by hand because the error's code matters, not just the throw. A listing that succeeds
  // ends in FAIL.
  try {
    client_->ListDir(ctx, Cfg("daemon"), "locked", "");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(rsyncclient::kSrcLockedErrorCode)) << e.what();
  }
  EXPECT_NO_THROW(client_->TestConnection(ctx, Cfg("ssh")));
  EXPECT_EQ(client_->ListDir(ctx, Cfg("ssh"), "media", "").size(), 1u);
}

}  // namespace
}  // namespace sundrel::platform::daemon
