// One cloud backup cycle (the writer of "ncs" tasks) over a drive of 10,000
// files against the npm SDK's PutObject of the same files, 16 in flight,
// into the same S3 front, and the ratio of their times. Needs Node.js and
// scripts/js installed.
//
//   build/bench/ncs_backup_vs_s3 [files] [bytes per file]     (default 10000 4096)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/remotebackup/ncsbackup/writer.h"
#include "pkg/ncs/storage.h"
#include "pkg/osext/run.h"
#include "platform/s3front/front.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  namespace nb = sundrel::remotebackup::ncsbackup;
  const long files = argc > 1 ? std::stol(argv[1]) : 10000;
  const long size = argc > 2 ? std::stol(argv[2]) : 4096;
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
  int rc = 0;
  {
    sundrel::platform::s3front::Front front({SUNDREL_JS_DIR, S3FRONT_DIR, (work / "data").string(), 0});
    front.CreateBucket("bench-bucket");
    sundrel::ncs::CredentialsResponse creds;
    creds.endpoint = front.URL();
    creds.bucket = "bench-bucket";
    creds.access_key_id = sundrel::platform::s3front::kKeyId;
    creds.secret_access_key = sundrel::platform::s3front::kSecret;
    sundrel::ncs::S3Options options;
    options.allow_plain_http = true;
    auto storage = std::make_shared<sundrel::ncs::S3Storage>(
        vask::logger::Logger{}, [&](const vask::ctx::Context&) { return creds; }, options);
    nb::WriterDeps d;
    d.storage = storage;
    nb::Writer writer(d);
    sundrel::model::RemoteBackupTask task;
    task.basic.id = sundrel::model::Uuid::NewRandom();
    task.name = "bench";
    task.source_dirs = {"/shared/bench"};
    nb::SourceDrive source{sundrel::model::Uuid::NewRandom(), "bench", "shared", drive.string(), "", false, false};

    const auto t0 = std::chrono::steady_clock::now();
    const nb::CycleResult r = writer.RunCycle({}, task, {source});
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const std::vector<std::string> argv_sdk = {
        "node", std::string(S3FRONT_DIR) + "/sdk_put_tree.mjs", "--js-dir", SUNDREL_JS_DIR, "--endpoint",
        front.URL(), "--bucket", "bench-bucket", "--key-id", sundrel::platform::s3front::kKeyId, "--secret",
        sundrel::platform::s3front::kSecret, "--dir", drive.string(), "--prefix", "sdk/", "--jobs", "16"};
    sundrel::osext::RunOptions ro;
    ro.timeout = std::chrono::minutes(30);
    const auto res = sundrel::osext::Run(argv_sdk, ro);
    if (!res.Succeeded()) {
      std::fprintf(stderr, "sdk upload failed: %s\n%s\n", res.Failure(argv_sdk).c_str(), res.err.c_str());
      rc = 1;
    } else {
      const double sdk = nlohmann::json::parse(res.out)["seconds"].get<double>();
      std::printf("files %ld of %ld bytes, %lld blobs uploaded\nbackup cycle         %.2f s  %.0f files/s\n"
                  "SDK PutObject x16    %.2f s  %.0f files/s\nratio (ours / sdk)   %.2f\n",
                  files, size, static_cast<long long>(r.uploaded_blobs), ours, files / ours, sdk, files / sdk,
                  ours / sdk);
    }
  }
  fs::remove_all(work);
  return rc;
}
