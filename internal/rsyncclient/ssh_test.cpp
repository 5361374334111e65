// The ssh transports against a real sshd that the test starts on 127.0.0.2
// inside its sandbox (own network namespace, own copies of the account
// files), logging in with a password as a sandbox account whose
// rsyncd.conf serves the "ssh" transport's modules.

#include <crypt.h>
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
#include "pkg/osext/run.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::rsyncclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "rsyncsrv";
constexpr uid_t kUid = 64123;
constexpr const char* kPassword = "Ssh-5d0c2b7e-secret";
constexpr const char* kHost = "127.0.0.2";

using testing::AllCommandLines;

bool FileHas(const char* path, const std::string& text) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
}

// The account lives in the sandbox's copies of the account files only.
void AddAccount(const fs::path& home) {
  if (FileHas("/etc/passwd", std::string("\n") + kUser + ":")) return;
  crypt_data data{};
  const char* hash = ::crypt_r(kPassword, "$6$rsyncclienttest$", &data);
  ASSERT_NE(hash, nullptr);
  std::ofstream(std::string("/etc/passwd"), std::ios::app)
      << kUser << ":x:" << kUid << ":" << kUid << "::" << home.string() << ":/bin/sh\n";
  std::ofstream(std::string("/etc/group"), std::ios::app) << kUser << ":x:" << kUid << ":\n";
  std::ofstream(std::string("/etc/shadow"), std::ios::app) << kUser << ":" << hash << ":19000:0:99999:7:::\n";
}

class SshServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("SUNDREL_SANDBOX");
    std::error_code e1, e2;
    if (sandbox == nullptr || *sandbox == '\0' ||
        fs::read_symlink("/proc/self/ns/mnt", e1) == fs::read_symlink("/proc/1/ns/mnt", e2)) {
      GTEST_SKIP() << "needs the sandbox (its own account files and network)";
    }
    if (!osext::Run({"sh", "-c", "command -v rsync && command -v sshpass && test -x /usr/sbin/sshd"}).Succeeded()) {
      GTEST_SKIP() << "rsync, sshpass or sshd not installed";
    }
    char tmpl[] = "/tmp/rsync-ssh.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::permissions(dir_, fs::perms(0755));
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    fs::create_directories(dir_ / "data" / "media" / "sub");
    std::ofstream(dir_ / "data" / "media" / "a.txt") << "alpha";
    std::ofstream(dir_ / "data" / "media" / "sub" / "b.txt") << "beta";
    {
      std::ofstream big(dir_ / "data" / "media" / "big.bin", std::ios::binary);
      const std::string block(1 << 20, 'y');
      for (int i = 0; i < 3; ++i) big << block;
    }
    std::ofstream(home / "rsyncd.conf") << "use chroot = no\n[media]\n  path = " << (dir_ / "data" / "media").string()
                                        << "\n  read only = yes\n";
    AddAccount(home);
    ASSERT_EQ(::chown(home.c_str(), kUid, kUid), 0);
    ::mkdir("/run/sshd", 0755);  // sshd's fixed privilege-separation folder
    ASSERT_TRUE(osext::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()})
                    .Succeeded());
    std::ofstream(dir_ / "sshd_config") << "Port 22\nListenAddress " << kHost << "\nHostKey "
                                        << (dir_ / "host_key").string() << "\nPidFile " << (dir_ / "sshd.pid").string()
                                        << "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                        << "PubkeyAuthentication no\nUsePAM no\nPermitRootLogin no\nStrictModes no\n"
                                        << "AllowUsers " << kUser << "\nAuthorizedKeysFile none\n";
    const auto sp = osext::Spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()},
                                 osext::StderrMode::kDiscard);
    ASSERT_EQ(sp.start_error, 0);
    ::close(sp.out);
    sshd_ = sp.pid;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      try {
        up = DetectTransport({}, kHost, 22) == "ssh";
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(up) << "sshd did not come up";
    client_ = NewClient(log_.Logger(), {(dir_ / "known_hosts").string(), 5, true});
  }
  void TearDown() override {
    if (sshd_ > 0) {
      ::kill(-sshd_, SIGKILL);
      ::waitpid(sshd_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  RemoteConfig Cfg(const char* transport, std::string password = kPassword) const {
    return RemoteConfig{kHost, 0, kUser, std::move(password), transport};
  }

  fs::path dir_;
  pid_t sshd_ = -1;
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
  client_->Sync(ctx_, Cfg("ssh"), p, [&](const SyncProgress&) { ++tokens; });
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
