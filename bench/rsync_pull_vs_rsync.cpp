// An rsync pull task (the pull backend, confined, into a drive on
// PostgreSQL) against plain `rsync -a` of the same tree over the same
// transport into the same disk, alternating which goes first each round, for
// both transports: the source rsync daemon on the loopback and rsync over ssh
// (a real sshd on 127.0.0.2), and for a small (100 files) and a large tree
// (BENCH_FILES, default 10,000). A third side runs rsync alone with the
// pull's own command line (the same options, unconfined, its output read and
// dropped): what the task costs over that is the program's own share, what
// that costs over plain `rsync -a` is rsync's for the options the pull asks
// for. The order of the three turns every round. Everything (servers, all
// clients) runs on the same pinned cores. Prints each round and
// min/median/max of the per-round ratios and of the per-round difference
// task - plain. Runs in the platform sandbox (own network and account files) and
// needs PostgreSQL:
//
//   eval "$(bash scripts/pg.sh start /tmp/pg-bench)"
//   BENCH_FILES=10000 BENCH_ROUNDS=5 BENCH_CPUS=8-11 <build>/bench/rsync_pull_vs_rsync
//
// BENCH_CPUS is a core list as taskset takes it; by default the first 4 of
// the cores the process may use. Not a test: it measures, and fails only
// when a pull fails.

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/remotebackup/rsync_backend.h"
#include "internal/remotebackup/rsync_daemon_testing.h"
#include "internal/rsyncclient/client.h"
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

// The cores to run on: BENCH_CPUS ("8-11", "2,3"), else the first 4 allowed.
cpu_set_t BenchCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const char* list = std::getenv("BENCH_CPUS");
  for (std::string_view rest = list != nullptr ? list : ""; !rest.empty();) {
    const std::string part(rest.substr(0, rest.find(',')));
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    const int lo = std::atoi(part.c_str());
    const auto dash = part.find('-');
    for (int c = lo, hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1); c <= hi; ++c) {
      CPU_SET(c, &set);
    }
  }
  if (CPU_COUNT(&set) > 0) return set;
  cpu_set_t allowed;
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&set) < 4; ++c) {
    if (CPU_ISSET(c, &allowed)) CPU_SET(c, &set);
  }
  return set;
}

// Every thread of this process (and so every child started later) on `set`.
void PinProcess(const cpu_set_t& set) {
  DIR* tasks = ::opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    EXPECT_EQ(::sched_setaffinity(std::atoi(e->d_name), sizeof set, &set), 0) << std::strerror(errno);
  }
  ::closedir(tasks);
}

struct Spread {
  double min, median, max;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

constexpr int kSmallTree = 100;

class RsyncPullBench : public testing::BackupDrives {
 protected:
  void SetUp() override {
    BackupDrives::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Before the servers start, so that they run on the same cores.
    const cpu_set_t cpus = BenchCpus();
    PinProcess(cpus);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &cpus)) continue;
      if (!cpus_.empty()) cpus_ += ',';
      cpus_ += std::to_string(c);
    }
    if (::getgrnam("sundrel") == nullptr) std::ofstream(std::string("/etc/group"), std::ios::app) << "sundrel:x:64300:\n";
    ::chmod(dir_.c_str(), 0755);
    server_ = dir_ / "sshsrv";
    fs::create_directories(server_);
    ::chmod(server_.c_str(), 0755);
    if (const std::string why = sshd_.Start(server_); !why.empty()) GTEST_SKIP() << why;
    // The trees: up to 100 folders of files of 1 KiB to 4 KiB.
    for (const int files : {kSmallTree, Flag("BENCH_FILES", 10000)}) {
      const fs::path tree = server_ / "data" / "media" / TreeName(files);
      for (int i = 0; i < files; ++i) {
        const fs::path p = tree / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
        if (i < 100) fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(1024 + (i % 4) * 1024, static_cast<char>('a' + i % 26));
      }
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

  static std::string TreeName(int files) { return "tree" + std::to_string(files); }

  // One pull of the tree of `files` files through the backend into the team
  // drive; its time.
  Clock::duration Task(const std::string& transport, int files) {
    RsyncBackendDeps d;
    d.client = rsyncclient::NewClient(vask::logger::Logger(), {(dir_ / "ssh" / "known_hosts").string(), 5, true});
    d.cryptor = std::make_shared<Sealed>();
    d.drives = registry_.get();
    d.data_path = Paths();
    d.service_paths = &service_paths_;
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
    t.source_dirs = {"media/" + TreeName(files)};
    t.destination_dir = team_.basic.id.String() + "/Backups";
    model::RemoteBackupTaskRun run;
    run.run.basic.id = model::Uuid::NewRandom();
    fs::remove_all(dir_ / team_.basic.id.String() / "Backups");
    fs::create_directories(dir_ / team_.basic.id.String() / "Backups");
    const auto start = Clock::now();
    const SyncOutcome o = b.FullSync({}, t, run, [](const SyncEvent&) {});
    const auto took = Clock::now() - start;
    EXPECT_FALSE(o.err) << o.err->what();
    EXPECT_EQ(Count(dir_ / team_.basic.id.String() / "Backups" / "Bench" / TreeName(files)), files);
    return took;
  }

  // The same pull with plain rsync -a into a folder beside the drive.
  Clock::duration Plain(const std::string& transport, int files) {
    const fs::path dst = dir_ / "plain";
    fs::remove_all(dst);
    fs::create_directories(dst);
    std::vector<std::string> argv;
    if (transport == "daemon") {
      argv = {"env", std::string("RSYNC_PASSWORD=") + kPassword, "rsync", "-a",
              "rsync://backup@127.0.0.1:" + std::to_string(port_) + "/media/" + TreeName(files), dst.string() + "/"};
    } else {
      argv = {"env", std::string("SSHPASS=") + rsyncclient::testing::kSshPassword, "rsync", "-a", "-e",
              "sshpass -e ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                  (dir_ / "plain_known_hosts").string(),
              std::string(rsyncclient::testing::kSshUser) + "@" + rsyncclient::testing::kSshHost + "::media/" + TreeName(files),
              dst.string() + "/"};
    }
    osext::RunOptions opts;
    opts.timeout = 10min;
    const auto start = Clock::now();
    const auto r = osext::Run(argv, opts);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(r.Succeeded()) << r.Failure(argv);
    EXPECT_EQ(Count(dst / TreeName(files)), files);
    return took;
  }

  // rsync alone with the pull's own options into a folder beside the drive.
  Clock::duration JobArgs(const std::string& transport, int files) {
    const fs::path dst = dir_ / "plain";
    fs::remove_all(dst);
    fs::create_directories(dst);
    rsyncclient::RemoteConfig cfg;
    cfg.transport = transport;
    std::vector<std::string> env;
    if (transport == "daemon") {
      cfg = {"127.0.0.1", port_, "backup", kPassword, transport};
      env = {"env", std::string("RSYNC_PASSWORD=") + kPassword};
    } else {
      cfg = {rsyncclient::testing::kSshHost, 0, rsyncclient::testing::kSshUser, rsyncclient::testing::kSshPassword,
             transport};
      env = {"env", std::string("SSHPASS=") + rsyncclient::testing::kSshPassword};
    }
    rsyncclient::SyncParams p;
    p.module = "media";
    p.sub_path = TreeName(files);
    p.destination = (dst / TreeName(files)).string() + "/";
    p.partial = true;
    p.chown_group = "sundrel";
    p.chmod_dirs = "0770";
    p.chmod_files = "0660";
    std::vector<std::string> args = rsyncclient::SyncArgs(cfg, p);
    if (transport == "daemon") {
      args.insert(args.begin() + 1, "--port=" + std::to_string(port_));
    } else {
      args.insert(args.begin() + 1, {"-e", "sshpass -e ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                                               (dir_ / "plain_known_hosts").string()});
    }
    args.insert(args.begin(), env.begin(), env.end());
    osext::RunOptions opts;
    opts.timeout = 10min;
    opts.max_output = 64u << 20;
    const auto start = Clock::now();
    const auto r = osext::Run(args, opts);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(r.Succeeded()) << r.Failure(args);
    EXPECT_EQ(Count(dst / TreeName(files)), files);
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

  std::string cpus_;
  std::unique_ptr<drives::Drives> registry_;
  rsyncclient::testing::SshServerProcess sshd_;
  fs::path server_;
  int port_ = 0;
  testing::RsyncDaemonProcess daemon_;
};

TEST_F(RsyncPullBench, TaskAgainstPlainRsync) {
  const int rounds = std::max(1, Flag("BENCH_ROUNDS", 5));
  std::printf("servers and clients on cores %s; %d rounds a case\n", cpus_.c_str(), rounds);
  for (const std::string transport : {"daemon", "ssh"}) {
    for (const int files : {kSmallTree, Flag("BENCH_FILES", 10000)}) {
      std::vector<double> ratios, job_ratios, extra;
      for (int i = 0; i < rounds; ++i) {
        double t[3] = {0, 0, 0};  // task, rsync -a, rsync with the pull's options
        for (int k = 0; k < 3; ++k) {
          const int side = (i + k) % 3;
          t[side] = Seconds(side == 0 ? Task(transport, files)
                                      : side == 1 ? Plain(transport, files) : JobArgs(transport, files));
        }
        ratios.push_back(t[0] / t[1]);
        job_ratios.push_back(t[0] / t[2]);
        extra.push_back(t[0] - t[1]);
        std::printf("%-6s %5d files round %d: task %.3f s, rsync -a %.3f s, rsync with the pull's options %.3f s; "
                    "ratios %.3f, %.3f\n",
                    transport.c_str(), files, i + 1, t[0], t[1], t[2], ratios.back(), job_ratios.back());
      }
      const Spread r = SpreadOf(ratios), j = SpreadOf(job_ratios), e = SpreadOf(extra);
      std::printf("%-6s %5d files, task / rsync -a: min %.3f median %.3f max %.3f; task - rsync -a: min %.3f "
                  "median %.3f max %.3f s\n",
                  transport.c_str(), files, r.min, r.median, r.max, e.min, e.median, e.max);
      std::printf("%-6s %5d files, task / rsync with the pull's options: min %.3f median %.3f max %.3f\n",
                  transport.c_str(), files, j.min, j.median, j.max);
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace sundrel::remotebackup
