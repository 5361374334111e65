// One cloud backup cycle (the writer of "ncs" tasks, a task's first cycle)
// over a drive of 10,000 files against the npm SDK's PutObject of the same
// files, 16 in flight, into the same S3 front. Each round runs on a fresh
// front, warmed up first; rounds alternate which side goes first, and every
// side starts after a sync. Run it under taskset: the first two cores it may
// use run the front, the others both clients. Prints each round and
// min/median/max of the per-round ratio. Needs Node.js and scripts/js
// installed.
//
//   taskset -c 8-13 build-rel/bench/ncs_backup_vs_s3 [files] [bytes per file] [rounds] [blobs in flight]
//   (default 10000 4096 5, and the writer's default in flight)

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/sdk_script.h"
#include "internal/remotebackup/ncsbackup/writer.h"
#include "internal/ncs/storage.h"
#include "pkg/osext/run.h"
#include "platform/s3front/front.h"

namespace {

namespace fs = std::filesystem;
namespace nb = sundrel::remotebackup::ncsbackup;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::shared_ptr<sundrel::ncs::S3Storage> StorageAt(const std::string& url) {
  sundrel::ncs::CredentialsResponse creds;
  creds.endpoint = url;
  creds.bucket = "bench-bucket";
  creds.access_key_id = sundrel::platform::s3front::kKeyId;
  creds.secret_access_key = sundrel::platform::s3front::kSecret;
  sundrel::ncs::S3Options options;
  options.allow_plain_http = true;
  return std::make_shared<sundrel::ncs::S3Storage>(
      vask::logger::Logger{}, [creds](const vask::ctx::Context&) { return creds; }, options);
}

// A fresh front is slow for its first requests (its code not yet compiled):
// puts and reads that neither side's time counts.
void WarmUp(const std::string& url) {
  auto storage = StorageAt(url);
  for (int i = 0; i < 2000; ++i) {
    std::istringstream body(std::string(4096, 'w'));
    storage->Upload({}, "warm-up/" + std::to_string(i), body, std::nullopt);
    (void)storage->StatObject({}, "warm-up/" + std::to_string(i));
  }
}

// The backup cycle of a new task into the front, `transfers` blobs in
// flight (0: the writer's default); its seconds.
double Ours(const std::string& url, const fs::path& drive, std::size_t transfers) {
  nb::WriterDeps d;
  d.storage = StorageAt(url);
  if (transfers > 0) d.blob_transfers = transfers;
  nb::Writer writer(d);
  sundrel::model::RemoteBackupTask task;
  task.basic.id = sundrel::model::Uuid::NewRandom();
  task.name = "bench";
  task.source_dirs = {"/shared/bench"};
  nb::SourceDrive source{sundrel::model::Uuid::NewRandom(), "bench", "shared", drive.string(), "", false, false};
  const auto t0 = std::chrono::steady_clock::now();
  const nb::CycleResult r = writer.RunCycle({}, task, {source});
  const double s = Seconds(t0);
  if (r.version.status != nb::kStatusCompleted) throw std::runtime_error("backup cycle not completed");
  return s;
}

// The SDK's PutObject of every file, 16 in flight; its seconds as it
// measured them, or a negative number when it failed.
double Theirs(const std::string& url, const fs::path& drive) {
  const std::vector<std::string> argv = {
      "node", std::string(S3FRONT_DIR) + "/sdk_put_tree.mjs", "--js-dir", SUNDREL_JS_DIR, "--endpoint", url,
      "--bucket", "bench-bucket", "--key-id", sundrel::platform::s3front::kKeyId, "--secret",
      sundrel::platform::s3front::kSecret, "--dir", drive.string(), "--prefix", "sdk/", "--jobs", "16"};
  return sundrel::bench::SdkScriptSeconds(argv);
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::stol(argv[1]) : 10000;
  const long size = argc > 2 ? std::stol(argv[2]) : 4096;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  const std::size_t transfers = argc > 4 ? std::stoul(argv[4]) : 0;
  const fs::path work = fs::temp_directory_path() / ("ncs-backup-bench-" + std::to_string(getpid()));
  const fs::path drive = work / "drive";
  std::mt19937_64 rng(11);
  std::string body(static_cast<std::size_t>(size), '\0');
  for (long i = 0; i < files; ++i) {
    for (std::size_t j = 0; j + 8 <= body.size(); j += 8) {
      const auto v = rng();
      std::memcpy(body.data() + j, &v, 8);
    }
    const fs::path p = drive / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  }

  // The front on the first two allowed cores, the clients on the rest.
  cpu_set_t allowed, front_cpus, client_cpus;
  CPU_ZERO(&front_cpus);
  CPU_ZERO(&client_cpus);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::string front_list, client_list;
  for (int c = 0, k = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    const bool front = k++ < 2 || CPU_COUNT(&allowed) < 3;
    CPU_SET(c, front ? &front_cpus : &client_cpus);
    std::string& list = front ? front_list : client_list;
    if (!list.empty()) list += ',';
    list += std::to_string(c);
  }
  if (CPU_COUNT(&client_cpus) == 0) client_cpus = front_cpus;
  std::printf("files %ld of %ld bytes, %d rounds; front on cores %s, clients on %s\n", files, size, rounds,
              front_list.c_str(), client_list.empty() ? front_list.c_str() : client_list.c_str());

  int rc = 0;
  std::vector<double> ratios, ours_s, sdk_s;
  for (int round = 0; round < rounds && rc == 0; ++round) {
    const fs::path data = work / ("data-" + std::to_string(round));
    {
      // Started from this thread pinned to the front's cores, which the
      // child keeps; the clients' threads and processes start later.
      ::sched_setaffinity(0, sizeof front_cpus, &front_cpus);
      sundrel::platform::s3front::Front front({SUNDREL_JS_DIR, S3FRONT_DIR, data.string(), 0});
      ::sched_setaffinity(0, sizeof client_cpus, &client_cpus);
      front.CreateBucket("bench-bucket");
      WarmUp(front.URL());
      double ours = 0, sdk = 0;
      for (int side = 0; side < 2; ++side) {
        ::sync();
        if ((side == 0) == (round % 2 == 0)) {
          ours = Ours(front.URL(), drive, transfers);
        } else {
          sdk = Theirs(front.URL(), drive);
        }
      }
      if (sdk <= 0) {
        rc = 1;
      } else {
        ratios.push_back(ours / sdk);
        ours_s.push_back(ours);
        sdk_s.push_back(sdk);
        std::printf("round %d (%s first): backup cycle %.2f s  %.0f files/s, SDK PutObject x16 %.2f s  %.0f files/s,"
                    " ratio %.3f\n",
                    round + 1, round % 2 == 0 ? "ours" : "sdk", ours, files / ours, sdk, files / sdk, ours / sdk);
        std::fflush(stdout);
      }
    }
    fs::remove_all(data);
  }
  if (!ratios.empty()) {
    for (auto* v : {&ratios, &ours_s, &sdk_s}) std::sort(v->begin(), v->end());
    const std::size_t mid = ratios.size() / 2;
    std::printf("backup cycle / SDK PutObject x16: min %.3f median %.3f max %.3f (median seconds %.2f / %.2f)\n",
                ratios.front(), ratios[mid], ratios.back(), ours_s[mid], sdk_s[mid]);
  }
  fs::remove_all(work);
  return rc;
}
