// An rsync pull task (the pull backend, confined, into a drive on
// PostgreSQL) against plain `rsync -a` of the same 10,000-file tree over the
// same transport into the same disk, alternating, for both transports: the
// source rsync daemon on the loopback and rsync over ssh (a real sshd on
// 127.0.0.2). Prints each round and the ratio of the totals. Runs in the
// platform sandbox (own network and account files) and needs PostgreSQL:
//
//   eval "$(bash scripts/pg.sh start /tmp/pg-bench)"
//   BENCH_FILES=10000 BENCH_ROUNDS=3 <build>/bench/rsync_pull_vs_rsync
//
// Not a test: it measures, and fails only when a pull fails.

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/remotebackup/rsync_backend.h"
#include "internal/remotebackup/rsync_daemon_testing.h"
#include "internal/rsyncclient/ssh_server_testing.h"
#include "pkg/osext/run.h"
#include "pkg/rclone/daemon_testing.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Bench-6e2d91a0-secret";

int Flag(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

class Sealed final : public model::AccountCredentialCryptor {
 public:
  std::string Encrypt(const std::string& plain) const override { return "sealed:" + plain; }
  std::string Decrypt(const std::string& sealed) const override { return sealed.substr(7); }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class RsyncPullBench : public testing::BackupDrives {
 protected:
  void SetUp() override {
    BackupDrives::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::getgrnam("sundrel") == nullptr) std::ofstream(std::string("/etc/group"), std::ios::app) << "sundrel:x:64300:\n";
    ::chmod(dir_.c_str(), 0755);
    server_ = dir_ / "sshsrv";
    fs::create_directories(server_);
    ::chmod(server_.c_str(), 0755);
    if (const std::string why = sshd_.Start(server_); !why.empty()) GTEST_SKIP() << why;
    // The tree: 100 folders of `files / 100` files of 1 KiB to 4 KiB.
    const int files = Flag("BENCH_FILES", 10000);
    const fs::path tree = server_ / "data" / "media" / "tree";
    for (int i = 0; i < files; ++i) {
      const fs::path p = tree / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
      if (i < 100) fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << std::string(1024 + (i % 4) * 1024, static_cast<char>('a' + i % 26));
    }
    osext::Run({"chmod", "-R", "a+rX", (server_ / "data").string()});
    // The source daemon serves the same folder as the ssh transport.
    std::ofstream(dir_ / "secrets") << "backup:" << kPassword << "\n";
    fs::permissions(dir_ / "secrets", fs::perms(0600));
    std::ofstream(dir_ / "rsyncd.conf") << "use chroot = no\nuid = nobody\ngid = nogroup\n[media]\n  path = "
                                        << (server_ / "data" / "media").string()
                                        << "\n  read only = yes\n  auth users = backup\n  secrets file = "
                                        << (dir_ / "secrets").string() << "\n";
    const std::string why = daemon_.Start(dir_ / "rsyncd.conf");
    ASSERT_EQ(why, "");
    port_ = daemon_.Port();
    registry_ = std::make_unique<drives::Drives>(handle());
  }
  void TearDown() override {
    daemon_.Stop();
    sshd_.Stop();
    BackupDrives::TearDown();
  }

  // One pull through the backend into the team drive; its time.
  Clock::duration Task(const std::string& transport) {
    RsyncBackendDeps d;
    d.client = rsyncclient::NewClient(vask::logger::Logger(), {(dir_ / "ssh" / "known_hosts").string(), 5, true});
    d.cryptor = std::make_shared<Sealed>();
    d.drives = registry_.get();
    d.data_path = Paths();
    d.log_dir = (dir_ / "logs").string();
    d.known_hosts_path = (dir_ / "ssh" / "known_hosts").string();
    RsyncBackend b(d);
    model::RemoteBackupTask t;
    t.basic.id = model::Uuid::NewRandom();
    t.name = "Bench";
    t.remote.type = "rsync";
    t.remote.transport = transport;
    if (transport == "daemon") {
      t.remote.ip = "127.0.0.1";
      t.remote.port = port_;
      t.remote.username = "backup";
      t.remote.encrypted_secret = std::string("sealed:") + kPassword;
    } else {
      t.remote.ip = rsyncclient::testing::kSshHost;
      t.remote.username = rsyncclient::testing::kSshUser;
      t.remote.encrypted_secret = std::string("sealed:") + rsyncclient::testing::kSshPassword;
    }
    t.source_dirs = {"media/tree"};
    t.destination_dir = team_.basic.id.String() + "/Backups";
    model::RemoteBackupTaskRun run;
    run.run.basic.id = model::Uuid::NewRandom();
    fs::remove_all(dir_ / team_.basic.id.String() / "Backups");
    fs::create_directories(dir_ / team_.basic.id.String() / "Backups");
    const auto start = Clock::now();
    const SyncOutcome o = b.FullSync({}, t, run, [](const SyncEvent&) {});
    const auto took = Clock::now() - start;
    EXPECT_FALSE(o.err) << o.err->what();
    EXPECT_EQ(Count(dir_ / team_.basic.id.String() / "Backups" / "Bench" / "tree"), Flag("BENCH_FILES", 10000));
    return took;
  }

  // The same pull with plain rsync -a into a folder beside the drive.
  Clock::duration Plain(const std::string& transport) {
    const fs::path dst = dir_ / "plain";
    fs::remove_all(dst);
    fs::create_directories(dst);
    std::vector<std::string> argv;
    if (transport == "daemon") {
      argv = {"env", std::string("RSYNC_PASSWORD=") + kPassword, "rsync", "-a",
              "rsync://backup@127.0.0.1:" + std::to_string(port_) + "/media/tree", dst.string() + "/"};
    } else {
      argv = {"env", std::string("SSHPASS=") + rsyncclient::testing::kSshPassword, "rsync", "-a", "-e",
              "sshpass -e ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                  (dir_ / "plain_known_hosts").string(),
              std::string(rsyncclient::testing::kSshUser) + "@" + rsyncclient::testing::kSshHost + "::media/tree",
              dst.string() + "/"};
    }
    osext::RunOptions opts;
    opts.timeout = 10min;
    const auto start = Clock::now();
    const auto r = osext::Run(argv, opts);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(r.Succeeded()) << r.Failure(argv);
    EXPECT_EQ(Count(dst / "tree"), Flag("BENCH_FILES", 10000));
    return took;
  }

  static int Count(const fs::path& p) {
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }

  std::unique_ptr<drives::Drives> registry_;
  rsyncclient::testing::SshServerProcess sshd_;
  fs::path server_;
  int port_ = 0;
  testing::RsyncDaemonProcess daemon_;
};

TEST_F(RsyncPullBench, TaskAgainstPlainRsync) {
  const int rounds = Flag("BENCH_ROUNDS", 3);
  for (const std::string transport : {"daemon", "ssh"}) {
    Clock::duration task{}, plain{};
    for (int i = 0; i < rounds; ++i) {
      // Alternating, the first of each pair swapped every round.
      Clock::duration a{}, b{};
      if (i % 2 == 0) {
        a = Task(transport);
        b = Plain(transport);
      } else {
        b = Plain(transport);
        a = Task(transport);
      }
      task += a;
      plain += b;
      std::printf("%-6s round %d: task %.2f s, rsync -a %.2f s\n", transport.c_str(), i + 1, Seconds(a), Seconds(b));
    }
    std::printf("%-6s %d files x %d rounds: task %.2f s, rsync -a %.2f s, ratio %.2f\n", transport.c_str(),
                Flag("BENCH_FILES", 10000), rounds, Seconds(task), Seconds(plain), Seconds(task) / Seconds(plain));
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace sundrel::remotebackup
