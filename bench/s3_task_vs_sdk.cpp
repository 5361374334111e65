// One file through an S3 task's run and through the npm SDK's managed
// upload (@aws-sdk/lib-storage Upload) into the same S3 front, alternating
// which goes first in each round; prints each round and min/median/max of
// the ratio (task / SDK). The run goes through the task executor as the
// program runs it: its run record, the sync task worker, the job runner's
// rclone with the task's stored (secretless) remote and the secret in its
// environment only, as the S3 destination's pre-sync hook hands it. rclone
// addresses buckets as "<bucket>.<host>": it reaches the front through a
// wrapper that makes the front its HTTP proxy. Needs Node.js, scripts/js
// and rclone.
//
//   eval "$(bash scripts/pg.sh start /tmp/pg-bench)"   # the run records
//   s3_task_vs_sdk [MiB] [ROUNDS]                      default 1024 MiB, 3 rounds
// Settings (environment): BENCH_DIR (default a folder under /tmp), RCLONE
// (default "rclone").
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/random_file.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/transfer_testing.h"
#include "pkg/osext/run.h"
#include "platform/s3front/front.h"
#include "vask/database/testing/pgtest.h"

namespace {

namespace fs = std::filesystem;
namespace rb = sundrel::remotebackup;
namespace front = sundrel::platform::s3front;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string rclone = Env("RCLONE", "rclone");
  const auto server = vask::database::testing::ServerFromEnv();
  if (!server) {
    std::fprintf(stderr, "SUNDREL_TEST_PG_* is not set: start a server with scripts/pg.sh\n");
    return 2;
  }
  vask::database::testing::TempDatabase temp(*server);
  temp.Migrate(SUNDREL_MIGRATIONS_DIR);
  auto db = temp.Open();
  ::unsetenv("AWS_CA_BUNDLE");  // rclone's S3 backend refuses a bundle given by the environment

  char tmpl[] = "/tmp/s3-task-bench.XXXXXX";
  const fs::path root = Env("BENCH_DIR", "").empty() ? fs::path(::mkdtemp(tmpl)) : fs::path(Env("BENCH_DIR", ""));
  const fs::path src = root / "src" / "Projects", file = src / "payload.bin";
  fs::create_directories(src);
  sundrel::bench::WriteRandomFile(file, mib);
  std::printf("file: %ld MiB\n", mib);

  {
    front::Front s3({SUNDREL_JS_DIR, S3FRONT_DIR, (root / "data").string(), 0});
    s3.CreateBucket("bench-bucket");
    const std::string remote = "task-bench";
    // The task's remote as the S3 destination stores it: no secret.
    std::ofstream(root / "rclone.conf") << "[" << remote << "]\ntype = s3\nprovider = AWS\naccess_key_id = "
                                        << front::kKeyId << "\nsecret_access_key = \nendpoint = " << s3.URL() << "\n";
    std::string path = sundrel::osext::Run({"sh", "-c", "command -v \"$0\"", rclone}).out;
    path = path.substr(0, path.find('\n'));
    if (path.empty()) {
      std::fprintf(stderr, "%s not found\n", rclone.c_str());
      return 2;
    }
    const std::string wrapper =
        rb::testing::StandIn(root, "rclone-wrapper", "export HTTP_PROXY=" + s3.URL() + "\nexec " + path + " \"$@\"");

    rb::SyncTaskWorkerSettings s;
    s.export_log_dir = (root / "logs").string();
    s.parallel_tasks = 1;
    s.rclone_executable = wrapper;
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
    // What the S3 destination's pre-sync hook hands the run.
    d.hooks["s3"].pre_sync = [](const vask::ctx::Context&, rb::SyncParameters& p) {
      p.overwrite_remote = rb::OverwriteRemoteParams{"s3", "", {{"secret_access_key", front::kSecret}}};
    };
    rb::TaskExecutor exec(std::move(d));
    exec.StartWorker();

    auto run_task = [&](int round) {
      sundrel::model::RemoteBackupTask task;
      task.basic.id = sundrel::model::Uuid::NewRandom();
      task.name = "Nightly " + std::to_string(round);
      task.remote.type = "s3";
      task.remote.id = remote;
      task.source_dirs = {"/shared/Projects"};
      task.destination_dir = "bench-bucket/task-" + std::to_string(round);
      sundrel::model::CreateRemoteBackupTask(*db, task);
      const auto begin = Clock::now();
      const rb::ErrorPtr err = exec.Run(vask::ctx::Background(), task, "manual", std::make_shared<rb::StartSignal>());
      const double t = Seconds(Clock::now() - begin);
      if (err) {
        std::fprintf(stderr, "task run failed: %s\n", err->what());
        std::exit(1);
      }
      fs::remove_all(root / "data" / "bench-bucket" / ("task-" + std::to_string(round)));
      return t;
    };
    auto run_sdk = [&](int round) {
      const std::vector<std::string> argv_sdk = {
          "node", std::string(S3FRONT_DIR) + "/sdk_upload.mjs", "--js-dir", SUNDREL_JS_DIR, "--endpoint", s3.URL(),
          "--bucket", "bench-bucket", "--key-id", front::kKeyId, "--secret", front::kSecret, "--file", file.string(),
          "--key", "sdk-" + std::to_string(round) + ".bin"};
      sundrel::osext::RunOptions ro;
      ro.timeout = std::chrono::minutes(30);
      const auto res = sundrel::osext::Run(argv_sdk, ro);
      if (!res.Succeeded()) {
        std::fprintf(stderr, "sdk upload failed: %s\n%s\n", res.Failure(argv_sdk).c_str(), res.err.c_str());
        std::exit(1);
      }
      fs::remove_all(root / "data" / "bench-bucket" / ("sdk-" + std::to_string(round) + ".bin._S3rver_object"));
      return nlohmann::json::parse(res.out)["seconds"].get<double>();
    };

    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
      double ours = 0, sdk = 0;
      if (i % 2 == 0) {
        ours = run_task(i);
        sdk = run_sdk(i);
      } else {
        sdk = run_sdk(i);
        ours = run_task(i);
      }
      ratios.push_back(ours / sdk);
      std::printf("round %d: S3 task run %.2f s (%.1f MiB/s), lib-storage Upload %.2f s (%.1f MiB/s), ratio %.2f\n",
                  i + 1, ours, mib / ours, sdk, mib / sdk, ratios.back());
    }
    exec.StopWorker();
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) {
      std::printf("S3 task run / lib-storage Upload: min %.2f median %.2f max %.2f\n", ratios.front(),
                  ratios[ratios.size() / 2], ratios.back());
    }
  }
  if (Env("BENCH_DIR", "").empty()) fs::remove_all(root);
  return 0;
}
