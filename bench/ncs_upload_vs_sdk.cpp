// One file through CloudStorage.Upload (the S3 client) and through the npm
// SDK's managed upload (@aws-sdk/lib-storage) into the same S3 front. Rounds
// alternate which side goes first, each round on a fresh front, and every
// side starts after a sync. Run it under taskset: the first two cores it may
// use run the front, the others both clients. Prints each round and
// min/median/max of the per-round ratio of their times. Needs Node.js and
// scripts/js installed.
//
//   taskset -c 8-13 build-rel/bench/ncs_upload_vs_sdk [MiB] [rounds]     (default 1024 5)

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/random_file.h"
#include "bench/sdk_script.h"
#include "internal/ncs/storage.h"
#include "pkg/osext/run.h"
#include "platform/s3front/front.h"

namespace {

namespace fs = std::filesystem;

// The allowed cores split in two: the first two, and the rest (all of them
// when there are fewer than three).
std::array<cpu_set_t, 2> SplitCores() {
  std::array<cpu_set_t, 2> out{};
  cpu_set_t allowed;
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  }
  for (std::size_t i = 0; i < cores.size(); ++i) CPU_SET(cores[i], &out[cores.size() < 3 || i < 2 ? 0 : 1]);
  if (cores.size() < 3) out[1] = out[0];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::stol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const fs::path work = fs::temp_directory_path() / ("ncs-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path file = work / "payload.bin";
  sundrel::bench::WriteRandomFile(file, mib);
  const auto cores = SplitCores();
  std::printf("file %ld MiB, %d rounds; front on %d cores, clients on %d\n", mib, rounds, CPU_COUNT(&cores[0]),
              CPU_COUNT(&cores[1]));

  int rc = 0;
  std::vector<double> ratios;
  for (int round = 0; round < rounds && rc == 0; ++round) {
    const fs::path data = work / ("data-" + std::to_string(round));
    {
      // The front's process keeps the cores this thread has when it starts.
      ::sched_setaffinity(0, sizeof cores[0], &cores[0]);
      sundrel::platform::s3front::Front front({SUNDREL_JS_DIR, S3FRONT_DIR, data.string(), 0});
      ::sched_setaffinity(0, sizeof cores[1], &cores[1]);
      front.CreateBucket("bench-bucket");
      sundrel::ncs::CredentialsResponse creds;
      creds.endpoint = front.URL();
      creds.bucket = "bench-bucket";
      creds.access_key_id = sundrel::platform::s3front::kKeyId;
      creds.secret_access_key = sundrel::platform::s3front::kSecret;
      creds.encryption.algorithm = "AES256";
      sundrel::ncs::S3Options options;
      options.allow_plain_http = true;
      sundrel::ncs::S3Storage storage({}, [&](const vask::ctx::Context&) { return creds; }, options);

      const std::function<double()> ours = [&] {
        std::ifstream in(file, std::ios::binary);
        const auto t0 = std::chrono::steady_clock::now();
        storage.Upload({}, "ours.bin", in, std::nullopt);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      };
      const std::function<double()> sdk = [&] {
        const std::vector<std::string> args = {"node", std::string(S3FRONT_DIR) + "/sdk_upload.mjs", "--js-dir",
                                               SUNDREL_JS_DIR, "--endpoint", front.URL(), "--bucket", "bench-bucket",
                                               "--key-id", sundrel::platform::s3front::kKeyId, "--secret",
                                               sundrel::platform::s3front::kSecret, "--file", file.string(), "--key",
                                               "sdk.bin"};
        return sundrel::bench::SdkScriptSeconds(args);
      };
      const bool ours_first = round % 2 == 0;
      std::array<double, 2> took{};  // ours, sdk
      for (const bool run_ours : {ours_first, !ours_first}) {
        ::sync();
        took[run_ours ? 0 : 1] = run_ours ? ours() : sdk();
      }
      if (took[1] <= 0) {
        rc = 1;
      } else {
        ratios.push_back(took[0] / took[1]);
        std::printf("round %d (%s first): CloudStorage.Upload %.2f s  %.1f MiB/s, lib-storage Upload %.2f s  "
                    "%.1f MiB/s, ratio %.3f\n",
                    round + 1, ours_first ? "ours" : "sdk", took[0], mib / took[0], took[1], mib / took[1],
                    ratios.back());
        std::fflush(stdout);
      }
    }
    fs::remove_all(data);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("CloudStorage.Upload / lib-storage Upload: min %.3f median %.3f max %.3f\n", ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
  }
  fs::remove_all(work);
  return rc;
}
