// The ssh transports against a real sshd that the test starts on 127.0.0.2
// inside its sandbox (own network namespace, own copies of the account
// files), logging in with a password as a sandbox account whose
// rsyncd.conf serves the "ssh" transport's modules.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/rsyncclient/client.h"
#include "internal/rsyncclient/proc_testing.h"
#include "internal/rsyncclient/ssh_server_testing.h"
#include "pkg/osext/run.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::rsyncclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = testing::kSshUser;
constexpr const char* kPassword = testing::kSshPassword;
constexpr const char* kHost = testing::kSshHost;

using testing::AllCommandLines;

class SshServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rsync-ssh.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::permissions(dir_, fs::perms(0755));
    if (const std::string why = sshd_.Start(dir_); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir_ / "data" / "media" / "sub");
    std::ofstream(dir_ / "data" / "media" / "a.txt") << "alpha";
    std::ofstream(dir_ / "data" / "media" / "sub" / "b.txt") << "beta";
    {
      std::ofstream big(dir_ / "data" / "media" / "big.bin", std::ios::binary);
      const std::string block(1 << 20, 'y');
      for (int i = 0; i < 3; ++i) big << block;
    }
    client_ = NewClient(log_.Logger(), {(dir_ / "known_hosts").string(), 5, true});
  }
  void TearDown() override {
    sshd_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  RemoteConfig Cfg(const char* transport, std::string password = kPassword) const {
    return RemoteConfig{kHost, 0, kUser, std::move(password), transport};
  }

  fs::path dir_;
  testing::SshServerProcess sshd_;
  vask::logger::testing::LogCapture log_{vask::logger::Level::kDebug};
  std::unique_ptr<Client> client_;
  vask::ctx::Context ctx_;
};

TEST_F(SshServer, ListingsOverBothSshTransports) {
  EXPECT_NO_THROW(client_->TestConnection(ctx_, Cfg("ssh")));
  const auto mods = client_->ListModules(ctx_, Cfg("ssh"));
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].name, "media");
  EXPECT_EQ(client_->ListDir(ctx_, Cfg(""), "media", "sub").size(), 1u);
  EXPECT_NO_THROW(client_->TestConnection(ctx_, Cfg("sshPath")));
  const auto entries = client_->ListDirPath(ctx_, Cfg("sshPath"), (dir_ / "data" / "media").string());
  EXPECT_EQ(entries.size(), 3u);
  // The first connection kept the host key in the program's own file.
  EXPECT_TRUE(fs::exists(dir_ / "known_hosts"));
}

TEST_F(SshServer, PullKeepsThePasswordOffCommandLines) {
  std::atomic<bool> done{false}, seen{false};
  std::thread watcher([&] {
    while (!done) {
      if (AllCommandLines().find(kPassword) != std::string::npos) seen = true;
      std::this_thread::sleep_for(20ms);
    }
  });
  SyncParams p;
  p.module = "media";
  p.destination = (dir_ / "dst").string();
  p.bw_limit_kbps = 2048;
  int tokens = 0;
  try {
    client_->Sync(ctx_, Cfg("ssh"), p, [&](const SyncProgress&) { ++tokens; });
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  done = true;
  watcher.join();
  EXPECT_FALSE(seen);
  EXPECT_GT(tokens, 0);
  EXPECT_EQ(fs::file_size(dir_ / "dst" / "big.bin"), 3u << 20);
  EXPECT_FALSE(log_.Contains(kPassword));
}

TEST_F(SshServer, RealFailures) {
  try {
    client_->ListModules(ctx_, Cfg("ssh", "wrong"));
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kAuthErrorCode)) << e.what();
    EXPECT_TRUE(IsExplicitAuthError(e)) << e.what();
  }
  try {
    auto c = Cfg("daemon");
    c.port = 22;
    client_->ListModules(ctx_, c);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("protocol mismatch: port 22 runs ssh, not daemon"), std::string::npos)
        << e.what();
  }
  // A changed host key.
  ASSERT_NO_THROW(client_->ListModules(ctx_, Cfg("ssh")));
  ASSERT_TRUE(osext::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "other_key").string()})
                  .Succeeded());
  std::ifstream pub(dir_ / "other_key.pub");
  std::string type, key;
  pub >> type >> key;
  std::ofstream(dir_ / "known_hosts", std::ios::trunc) << kHost << " " << type << " " << key << "\n";
  try {
    client_->ListModules(ctx_, Cfg("ssh"));
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kConnErrorCode)) << e.what();
    EXPECT_NE(std::string(e.what()).find("host key verification failed: "), std::string::npos) << e.what();
  }
}

TEST(SshSettings, KnownHostsPathWithBlankOrQuoteIsRefused) {
  vask::logger::testing::LogCapture log;
  EXPECT_THROW(NewClient(log.Logger(), {"/tmp/known hosts", 5, false}), vask::errors::Error);
  EXPECT_THROW(NewClient(log.Logger(), {"/tmp/known'hosts", 5, false}), vask::errors::Error);
  auto none = NewClient(log.Logger(), {"", 5, false});
  try {
    none->ListModules({}, RemoteConfig{"10.255.255.1", 0, "u", "p", "ssh"});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("rsync known hosts path is not set"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::rsyncclient
