// The client against a real rsync daemon that the fixture starts on the
// loopback (admitted by the test-only setting), with real failures: a
// wrong password, a closed port, an ssh banner where a daemon was asked
// for, a missing and an unreadable module, a full destination.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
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

// A distinctive value, so that finding it in a command line or in the log can only mean that the
// password leaked there.
constexpr const char* kPassword = "Pw-7c41e09b-secret";

// Binds with port 0, left by the zeroed address, so that the kernel picks a free port, which
// getsockname then reads back into `port`. The backlog lets a connection complete before anyone
// accepts it. The caller owns the returned descriptor.
int Listen(int& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 16);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// Closes the listener at once, so nobody listens on the returned port: the daemon can bind it, or
// a test can use it as a port that refuses connections.
int FreePort() {
  int port = 0;
  ::close(Listen(port));
  return port;
}

using testing::AllCommandLines;

// Each test gets its own folder tree, daemon and client. The modules are served as nobody, so the
// file modes set up here decide what the daemon can read.
class RsyncDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp and the test body does not run, but TearDown still does,
    // which is why it checks that `daemon_` and `dir_` were set.
    if (!osext::Run({"sh", "-c", "command -v rsync"}).Succeeded()) GTEST_SKIP() << "rsync not installed";
    char tmpl[] = "/tmp/rsync-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // mkdtemp makes the folder with mode 0700; without this the daemon, serving as nobody, could
    // not reach any module below it.
    fs::permissions(dir_, fs::perms(0755));
    tmp_ = dir_ / "tmp";
    // A temporary folder of the test's own, so that an empty `tmp_` after a run shows that the
    // password file was removed.
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    fs::create_directories(dir_ / "media" / "sub");
    std::ofstream(dir_ / "media" / "a.txt") << "alpha";
    std::ofstream(dir_ / "media" / "sub" / "b.txt") << "beta";
    {
      // Four MiB make a pull last when its bandwidth is limited, and overflow the 1 MiB filesystem
      // of the disk-full test. The bytes are not zero, so the pull's --sparse cannot turn them
      // into holes.
      std::ofstream big(dir_ / "media" / "big.bin", std::ios::binary);
      std::string block(1 << 20, 'x');
      for (int i = 0; i < 4; ++i) big << block;
    }
    fs::create_directories(dir_ / "locked" / "inner");
    // Only the owner may enter, so the daemon's change into this module's folder fails for nobody.
    fs::permissions(dir_ / "locked", fs::perms(0700));
    fs::create_directories(dir_ / "empty");
    std::ofstream(dir_ / "secrets") << "backup:" << kPassword << "\n";
    // rsync by default refuses a secrets file that other users can read, and every login would
    // then fail.
    fs::permissions(dir_ / "secrets", fs::perms(0600));
    const std::string secrets = (dir_ / "secrets").string();
    std::ofstream conf(dir_ / "rsyncd.conf");
    conf << "use chroot = no\nuid = nobody\ngid = nogroup\n";
    // The module listing follows the order of the sections, and a test expects "media" first.
    for (const char* m : {"media", "locked", "empty"}) {
      conf << "[" << m << "]\n  path = " << (dir_ / m).string() << "\n  read only = yes\n  auth users = backup\n"
           << "  secrets file = " << secrets << "\n  comment = module " << m << "\n";
    }
    // Flushes the configuration to disk before the daemon reads it; the stream would otherwise
    // stay open until SetUp ends.
    conf.close();
    port_ = FreePort();
    // With --no-detach the daemon stays the spawned process, so the pid kept below is the one to
    // kill and reap.
    const auto sp = osext::Spawn({"rsync", "--daemon", "--no-detach", "--address", "127.0.0.1",
                                  "--port", std::to_string(port_), "--config", (dir_ / "rsyncd.conf").string()},
                                 osext::StderrMode::kDiscard);
    ASSERT_EQ(sp.start_error, 0);
    ::close(sp.out);
    daemon_ = sp.pid;
    // The probe throws while nothing listens yet, so each failed try sleeps 50 ms, at most 100
    // times or 5 s in all. If the daemon never answers, the loop just ends and the test's own
    // calls fail.
    for (int i = 0; i < 100; ++i) {
      try {
        if (DetectTransport({}, "127.0.0.1", port_) == "daemon") break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    // The 5 is the connection timeout, which returns as --contimeout=5 in the logged command;
    // `true` lets loopback hosts pass the host check.
    client_ = NewClient(log_.Logger(), {(dir_ / "known_hosts").string(), 5, true});
  }
  void TearDown() override {
    // The negated pid addresses the daemon's process group, so children serving a connection die
    // too. Without the guard, the initial -1 would be negated into process 1.
    if (daemon_ > 0) {
      ::kill(-daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    // A filesystem still mounted on "small" would make remove_all fail, so it is detached first.
    // In tests that mounted nothing the call fails and its result is ignored.
    if (!dir_.empty()) {
      ::umount2((dir_ / "small").c_str(), MNT_DETACH);
      fs::remove_all(dir_);
    }
  }

  // The fields follow the declaration order of RemoteConfig. The user must be the one named in
  // "auth users" and in the secrets file.
  RemoteConfig Cfg(std::string password = kPassword) const {
    return RemoteConfig{"127.0.0.1", port_, "backup", std::move(password), "daemon"};
  }
  SyncParams Pull(const fs::path& dst, int bwlimit = 0) const {
    SyncParams p;
    p.module = "media";
    p.destination = dst.string();
    p.bw_limit_kbps = bwlimit;
    return p;
  }

  fs::path dir_, tmp_;
  int port_ = 0;
  pid_t daemon_ = -1;
  vask::logger::testing::LogCapture log_{vask::logger::Level::kDebug};
  std::unique_ptr<Client> client_;
  vask::ctx::Context ctx_;
};

TEST_F(RsyncDaemon, ConnectionModulesAndFolders) {
  EXPECT_NO_THROW(client_->TestConnection(ctx_, Cfg()));
  const auto mods = client_->ListModules(ctx_, Cfg());
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[0].name, "media");
  EXPECT_EQ(mods[0].comment, "module media");
  const auto entries = client_->ListDir(ctx_, Cfg(), "media", "");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // Sorted so that the comparison does not depend on the order in which the listing arrives.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "big.bin", "sub/"}));
  const auto sub = client_->ListDir(ctx_, Cfg(), "media", "sub");
  ASSERT_EQ(sub.size(), 1u);
  // The size of "beta", in bytes.
  EXPECT_EQ(sub[0].size, 4);
  // An empty folder gives an empty list and no exception.
  EXPECT_TRUE(client_->ListDir(ctx_, Cfg(), "empty", "").empty());
}

// Each case provokes the failure for real, then checks both the code found along the error chain
// and a piece of the text. An empty `text_has` is found in any text, so such a case checks the
// code alone.
TEST_F(RsyncDaemon, RealFailuresAreTyped) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string_view code;
    const char* text_has;
  };
  int ssh_port = 0;
  const int ssh_listener = Listen(ssh_port);
  std::atomic<int> accepted{0};
  std::thread fake_ssh([&] {
    // One connection is all the probe makes; rsync never gets this far.
    while (true) {
      const int c = ::accept(ssh_listener, nullptr, nullptr);
      // The shutdown at the end of the test makes accept fail, which is how this thread ends.
      if (c < 0) return;
      ++accepted;
      (void)!::write(c, "SSH-2.0-OpenSSH_9.2p1\r\n", 23);
      ::close(c);
    }
  });
  const int closed = FreePort();
  const std::vector<Case> cases = {
      {"wrong password", [&] { client_->ListDir(ctx_, Cfg("wrong"), "media", ""); }, kAuthErrorCode, "auth failed"},
      {"wrong password test", [&] { client_->TestConnection(ctx_, Cfg("wrong")); }, kAuthErrorCode, ""},
      {"unknown module", [&] { client_->ListDir(ctx_, Cfg(), "nope", ""); }, kSrcNotFoundErrorCode,
       "Unknown module"},
      {"locked module", [&] { client_->ListDir(ctx_, Cfg(), "locked", ""); }, kSrcLockedErrorCode, "Permission denied"},
      {"closed port",
       [&] {
         auto c = Cfg();
         c.port = closed;
         client_->ListModules(ctx_, c);
       },
       kConnErrorCode, "rsync connection failed"},
      {"daemon on an ssh port",
       [&] {
         auto c = Cfg();
         c.port = ssh_port;
         client_->ListModules(ctx_, c);
       },
       kConnErrorCode, "protocol mismatch: port "},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name;
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(c.code)) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text_has), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // Must be read before the call below, which connects to the fake server again.
  EXPECT_EQ(accepted.load(), 1);
  auto c = Cfg();
  c.port = ssh_port;
  try {
    client_->ListModules(ctx_, c);
  } catch (const vask::errors::Error& e) {
    const auto f = FindConnError(e);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->detected_transport, "ssh");
    EXPECT_EQ(f->detected_port, ssh_port);
    // The text comes back without the " (detected ssh on port N)" suffix, which FindConnError
    // splits off into the two other fields.
    EXPECT_EQ(f->stderr_text, "protocol mismatch: port " + std::to_string(ssh_port) + " runs ssh, not daemon");
  }
  ::shutdown(ssh_listener, SHUT_RDWR);
  ::close(ssh_listener);
  fake_ssh.join();
}

// A second thread searches the command lines of running processes about every 20 ms while the pull
// runs. At 2048 KiB/s the 4 MiB file takes about 2 s, long enough for many scans.
TEST_F(RsyncDaemon, PullReportsProgressAndKeepsThePasswordOffCommandLines) {
  const fs::path dst = dir_ / "dst";
  std::atomic<bool> done{false};
  std::atomic<bool> seen{false};
  std::atomic<int> scans{0};
  std::thread watcher([&] {
    while (!done) {
      if (AllCommandLines().find(kPassword) != std::string::npos) seen = true;
      ++scans;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<SyncProgress> progress;
  std::vector<std::string> err_lines;
  auto p = Pull(dst, 2048);
  p.on_stderr_line = [&](const std::string& l) { err_lines.push_back(l); };
  client_->Sync(ctx_, Cfg(), p, [&](const SyncProgress& sp) { progress.push_back(sp); });
  done = true;
  watcher.join();
  EXPECT_FALSE(seen);
  // Shows that the watcher really ran alongside the pull; with hardly any scans, `seen` staying
  // false would prove nothing.
  EXPECT_GT(scans.load(), 10);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back().progress, 1.0);
  // The big file alone is 4 MiB and the two small ones come on top, hence "at least".
  EXPECT_GE(progress.back().bytes_transferred, 4 << 20);
  EXPECT_EQ(fs::file_size(dst / "big.bin"), 4u << 20);
  EXPECT_TRUE(fs::exists(dst / "sub" / "b.txt"));
  // The password file is gone, and the command log shows "--" before the
  // addresses.
  EXPECT_TRUE(fs::is_empty(tmp_));
  // One contiguous piece of the logged command, so changing the order of the options breaks this
  // check as surely as dropping one.
  EXPECT_TRUE(log_.Contains("--contimeout=5 -aHv --no-devices --no-specials --sparse --info=progress2 --bwlimit=2048 "
                            "--omit-dir-times --mkpath -- backup@127.0.0.1::media/ " + dst.string()));
  EXPECT_FALSE(log_.Contains(kPassword));
}

// At 256 KiB/s the 4 MiB file would need about 16 s. The stop comes after 700 ms, so returning
// within 10 s shows that the pull was cut short and did not run to its end.
TEST_F(RsyncDaemon, CancelledPullLeavesNoProcess) {
  const fs::path dst = dir_ / "cancelled";
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(700ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client_->Sync(ctx_.WithStopToken(stop.get_token()), Cfg(), Pull(dst, 256)), vask::errors::Error);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::this_thread::sleep_for(100ms);
  // The destination path is an argument of the pull's rsync, so any process left over would show
  // it. The short sleep above gives killed processes time to disappear.
  EXPECT_EQ(AllCommandLines().find(dst.string()), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(RsyncDaemon, FullDestinationIsDiskFull) {
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  // Mounting needs privileges, so the test is skipped where they are lacking. TearDown unmounts
  // the filesystem.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  try {
    client_->Sync(ctx_, Cfg(), Pull(small / "dst"));
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kDiskFullErrorCode)) << e.what();
  }
}

// The listener is open, so any connection made would wait in its queue. The final accept, made
// non-blocking, fails only because that queue is empty.
TEST_F(RsyncDaemon, BlockedHostsAreRefusedBeforeAnyConnection) {
  int port = 0;
  const int listener = Listen(port);
  auto strict = NewClient(log_.Logger(), {(dir_ / "known_hosts").string(), 5, false});
  struct Case {
    Client* client;
    const char* host;
  };
  // The strict client must refuse loopback in each spelling, including IPv4 addresses mapped into
  // IPv6 and a name. The fixture's client, which admits loopback, must still refuse the link-local
  // and the unspecified address.
  const std::vector<Case> cases = {
      {strict.get(), "127.0.0.1"},        {strict.get(), "::1"},  {strict.get(), "[::ffff:127.0.0.1]"},
      {strict.get(), "::ffff:127.0.0.1"}, {strict.get(), "169.254.169.254"}, {strict.get(), "localhost"},
      {client_.get(), "169.254.169.254"}, {client_.get(), "0.0.0.0"},
  };
  for (const auto& c : cases) {
    for (const char* transport : {"daemon", "ssh", "sshPath"}) {
      RemoteConfig cfg{c.host, port, "backup", kPassword, transport};
      try {
        c.client->TestConnection(ctx_, cfg);
        ADD_FAILURE() << c.host;
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), std::string("invalid remote config: invalid host: \"") + c.host + "\"")
            << e.what();
      }
    }
  }
  // The host is admitted here, so the refusal is due to the user: placed at the front of the
  // remote address, a leading dash would make rsync read it as an option.
  RemoteConfig opt{"127.0.0.1", port, "-e/bin/echo", kPassword, "daemon"};
  EXPECT_THROW(client_->TestConnection(ctx_, opt), vask::errors::Error);
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // nobody knocked
  ::close(listener);
}

TEST_F(RsyncDaemon, OversizedListingFails) {
  // Long names make a listing of 16 MiB from about 60,000 entries.
  const fs::path many = dir_ / "media" / "many";
  fs::create_directories(many);
  // With up to five digits appended, a name has at most 245 bytes, within the usual limit of 255.
  const std::string stem(240, 'n');
  // The names alone come to about 15.2 million bytes, short of the 16,777,216 of kMaxListing; the
  // mode, size and date columns of each line carry the listing past it.
  for (int i = 0; i < 62000; ++i) {
    const std::string p = (many / (stem + std::to_string(i))).string();
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  try {
    client_->ListDir(ctx_, Cfg(), "media", "many");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "listing too large");
  }
}

}  // namespace
}  // namespace sundrel::rsyncclient
