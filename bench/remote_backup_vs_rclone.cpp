// A local backup task's run against plain `rclone copy` of the same tree to
// the same disk, alternating which goes first in each round; each round
// copies into empty folders. The task's run goes through the task executor
// as the program runs it: its run record, the sync task worker, the job
// runner's rclone in its own mount namespace (only the destination drive
// writable) and the outcome. Prints each round and min/median/max of the
// per-round ratio (task / plain).
//
//   eval "$(bash scripts/pg.sh start /tmp/pg-bench)"   # the run records
//   remote_backup_vs_rclone [FILES] [ROUNDS]           default 10000 files, 5 rounds
// Settings (environment): BENCH_DIR (default a folder under /tmp), RCLONE
// (default "rclone"), FILE_BYTES (default 4096).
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

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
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
  const fs::path src = root / "src" / "Projects", drive = root / "drive", plain = root / "plain";
  fs::create_directories(root);
  std::ofstream(root / "rclone.conf") << "";
  MakeTree(src, files, bytes);
  std::printf("tree: %d files of %zu bytes in %s\n", files, bytes, src.c_str());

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

  sundrel::model::RemoteBackupTask task;
  task.basic.id = sundrel::model::Uuid::NewRandom();
  task.name = "Daily";
  task.remote.type = "local";
  task.remote.id = "task-" + task.basic.id.String();
  task.source_dirs = {"/shared/Projects"};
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
  auto run_plain = [&] {
    fs::remove_all(plain);
    fs::create_directories(plain);
    const auto begin = Clock::now();
    const auto r = sundrel::osext::Run({rclone, "copy", "--config", (root / "rclone.conf").string(), src.string(),
                                        (plain / "Projects").string()});
    const double t = Seconds(Clock::now() - begin);
    if (!r.Succeeded()) {
      std::fprintf(stderr, "rclone copy failed\n");
      std::exit(1);
    }
    return t;
  };

  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double ours = 0, theirs = 0;
    if (i % 2 == 0) {
      ours = run_task();
      theirs = run_plain();
    } else {
      theirs = run_plain();
      ours = run_task();
    }
    ratios.push_back(ours / theirs);
    std::printf("round %d: task %.3f s, rclone copy %.3f s, ratio %.3f\n", i + 1, ours, theirs, ratios.back());
  }
  exec.StopWorker();
  std::sort(ratios.begin(), ratios.end());
  std::printf("task / rclone copy: min %.3f median %.3f max %.3f\n", ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
  if (Env("BENCH_DIR", "").empty()) fs::remove_all(root);
  return 0;
}
