// A local backup task's run against plain `rclone copy` of the same tree to
// the same disk, alternating which goes first in each round; each round
// copies into empty folders. The task's run goes through the task executor
// as the program runs it: its run record, the sync task worker, the job
// runner's rclone in its own mount namespace (only the destination drive
// writable) and the outcome. A third side runs rclone alone with the job's
// own command line (sync, the JSON log at INFO, statistics), its log read
// and dropped: what the task costs over that is the program's own share,
// what that costs over plain `rclone copy` is rclone's for the log the job
// reads. The order of the three turns every round. All sides run on the same
// pinned cores (the whole process and every child it starts). For a small
// and a large tree it prints each round and min/median/max of the per-round
// ratios and of the per-round difference task - plain.
//
//   eval "$(bash scripts/pg.sh start /tmp/pg-bench)"   # the run records
//   remote_backup_vs_rclone [FILES,...] [ROUNDS]       default 100,10000 files, 5 rounds
// Settings (environment): BENCH_DIR (default a folder under /tmp), RCLONE
// (default "rclone"), FILE_BYTES (default 4096), BENCH_CPUS (the cores both
// sides run on, as taskset takes them: "8-11" or "2,3"; default the first 4
// of the cores the process may use).
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/transfer_testing.h"
#include "pkg/osext/run.h"
#include "vask/database/testing/pgtest.h"

namespace {

namespace fs = std::filesystem;
namespace rb = sundrel::remotebackup;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// FILES files of FILE_BYTES bytes in folders of 100, from a fixed seed.
void MakeTree(const fs::path& root, int files, std::size_t bytes) {
  std::mt19937_64 rng(42);
  std::string body(bytes, '\0');
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    for (auto& c : body) c = static_cast<char>(rng());
    std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << body;
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The cores of a list such as "8-11,13"; empty when it does not parse.
std::vector<int> ParseCpus(const std::string& list) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string part = list.substr(at, comma - at);
    const std::size_t dash = part.find('-');
    try {
      const int lo = std::stoi(part.substr(0, dash));
      const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
      for (int c = lo; c <= hi; ++c) out.push_back(c);
    } catch (const std::exception&) {
      return {};
    }
    at = comma + 1;
  }
  return out;
}

// Pins this process (it has one thread yet) and so every child it starts.
std::string PinCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus = ParseCpus(Env("BENCH_CPUS", ""));
  if (cpus.empty()) {
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string shown;
  for (int c : cpus) {
    CPU_SET(c, &set);
    if (!shown.empty()) shown += ',';
    shown += std::to_string(c);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(2);
  }
  return shown;
}

struct Spread {
  double min, median, max;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  {
    std::string list = argc > 1 ? argv[1] : "100,10000";
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      sizes.push_back(std::atoi(list.substr(at, comma - at).c_str()));
      at = comma + 1;
    }
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (sizes.empty() || std::count_if(sizes.begin(), sizes.end(), [](int n) { return n <= 0; }) > 0 || rounds < 1) {
    std::fprintf(stderr, "usage: remote_backup_vs_rclone [FILES,...] [ROUNDS]\n");
    return 2;
  }
  const std::string cpus = PinCpus();
  const std::size_t bytes = std::stoul(Env("FILE_BYTES", "4096"));
  const std::string rclone = Env("RCLONE", "rclone");
  const auto server = vask::database::testing::ServerFromEnv();
  if (!server) {
    std::fprintf(stderr, "SUNDREL_TEST_PG_* is not set: start a server with scripts/pg.sh\n");
    return 2;
  }
  vask::database::testing::TempDatabase temp(*server);
  temp.Migrate(SUNDREL_MIGRATIONS_DIR);
  auto db = temp.Open();

  char tmpl[] = "/tmp/remote-backup-bench.XXXXXX";
  const fs::path root = Env("BENCH_DIR", "").empty() ? fs::path(::mkdtemp(tmpl)) : fs::path(Env("BENCH_DIR", ""));
  const fs::path drive = root / "drive", plain = root / "plain";
  fs::create_directories(root);
  std::ofstream(root / "rclone.conf") << "";
  std::printf("both sides on cores %s; %d rounds a tree\n", cpus.c_str(), rounds);

  rb::SyncTaskWorkerSettings s;
  s.export_log_dir = (root / "logs").string();
  s.parallel_tasks = 1;
  s.rclone_executable = rclone;
  s.rclone_config_file = (root / "rclone.conf").string();
  s.rclone_kill_delay = std::chrono::seconds(5);
  s.stats_interval = std::chrono::seconds(5);
  rb::ExecutorDeps d;
  d.db = db.get();
  d.worker = std::make_shared<rb::SyncTaskWorker>(vask::logger::Logger(), nullptr, s, nullptr, nullptr,
                                                  [](const std::string&) { return false; });
  d.console_name = [] { return std::string("Bench"); };
  d.sources = std::make_shared<rb::testing::FolderSources>(root / "src");
  d.parallel_tasks = 1;
  // What the local destination does: the folder on disk, the drive the only
  // writable place.
  d.hooks["local"].pre_sync = [drive](const vask::ctx::Context&, rb::SyncParameters& p) {
    p.destination = (drive / p.destination).string();
    p.overwrite_remote = rb::OverwriteRemoteParams{"local", ":local", {}};
    p.writable_root = drive.string();
  };
  rb::TaskExecutor exec(std::move(d));
  exec.StartWorker();

  for (const int files : sizes) {
    // One source folder a tree size, one task each.
    const std::string folder = "Projects" + std::to_string(files);
    const fs::path src = root / "src" / folder;
    MakeTree(src, files, bytes);
    std::printf("tree: %d files of %zu bytes in %s\n", files, bytes, src.c_str());

    sundrel::model::RemoteBackupTask task;
    task.basic.id = sundrel::model::Uuid::NewRandom();
    task.name = "Daily" + std::to_string(files);
    task.remote.type = "local";
    task.remote.id = "task-" + task.basic.id.String();
    task.source_dirs = {"/shared/" + folder};
    task.destination_dir = "backups";
    sundrel::model::CreateRemoteBackupTask(*db, task);

    auto run_task = [&] {
      fs::remove_all(drive);
      fs::create_directories(drive / "backups");
      const auto begin = Clock::now();
      auto started = std::make_shared<rb::StartSignal>();
      const rb::ErrorPtr err = exec.Run(vask::ctx::Background(), task, "manual", started);
      const double t = Seconds(Clock::now() - begin);
      if (err) {
        std::fprintf(stderr, "task run failed: %s\n", err->what());
        std::exit(1);
      }
      return t;
    };
    // rclone alone into an empty folder beside the drive.
    auto run_rclone = [&](std::vector<std::string> argv) {
      fs::remove_all(plain);
      fs::create_directories(plain);
      const auto begin = Clock::now();
      const auto r = sundrel::osext::Run(argv);
      const double t = Seconds(Clock::now() - begin);
      if (!r.Succeeded()) {
        std::fprintf(stderr, "rclone %s failed\n", argv.at(3).c_str());
        std::exit(1);
      }
      return t;
    };
    const std::string conf = (root / "rclone.conf").string();
    auto run_plain = [&] {
      return run_rclone({rclone, "--config", conf, "copy", src.string(), (plain / folder).string()});
    };
    auto run_job_args = [&] {
      return run_rclone({rclone, "--config", conf, "sync", "--ignore-errors", "--delete-during", "--log-level", "INFO",
                         "--use-json-log", "--stats", "5s", src.string(), ":local:" + (plain / folder).string()});
    };

    std::vector<double> ratios, job_ratios, extra;
    for (int i = 0; i < rounds; ++i) {
      double t[3] = {0, 0, 0};  // task, rclone copy, rclone with the job's arguments
      for (int k = 0; k < 3; ++k) {
        const int side = (i + k) % 3;
        t[side] = side == 0 ? run_task() : side == 1 ? run_plain() : run_job_args();
      }
      ratios.push_back(t[0] / t[1]);
      job_ratios.push_back(t[0] / t[2]);
      extra.push_back(t[0] - t[1]);
      std::printf("%5d files round %d: task %.3f s, rclone copy %.3f s, rclone with the job's arguments %.3f s; "
                  "ratios %.3f, %.3f\n",
                  files, i + 1, t[0], t[1], t[2], ratios.back(), job_ratios.back());
    }
    const Spread r = SpreadOf(ratios), j = SpreadOf(job_ratios), e = SpreadOf(extra);
    std::printf("%5d files, task / rclone copy: min %.3f median %.3f max %.3f; task - rclone copy: min %.3f "
                "median %.3f max %.3f s\n",
                files, r.min, r.median, r.max, e.min, e.median, e.max);
    std::printf("%5d files, task / rclone with the job's arguments: min %.3f median %.3f max %.3f\n", files, j.min,
                j.median, j.max);
    std::fflush(stdout);
  }
  exec.StopWorker();
  if (Env("BENCH_DIR", "").empty()) fs::remove_all(root);
  return 0;
}
