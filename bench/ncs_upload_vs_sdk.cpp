// One file through CloudStorage.Upload (the S3 client) and through the npm
// SDK's managed upload (@aws-sdk/lib-storage) into the same S3 front, and
// the ratio of their times. Needs Node.js and scripts/js installed.
//
//   build/bench/ncs_upload_vs_sdk [MiB]     (default 1024)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/random_file.h"
#include "pkg/ncs/storage.h"
#include "pkg/osext/run.h"
#include "platform/s3front/front.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long mib = argc > 1 ? std::stol(argv[1]) : 1024;
  const fs::path work = fs::temp_directory_path() / ("ncs-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path file = work / "payload.bin";
  sundrel::bench::WriteRandomFile(file, mib);
  int rc = 0;
  {
    sundrel::platform::s3front::Front front({SUNDREL_JS_DIR, S3FRONT_DIR, (work / "data").string(), 0});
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

    std::ifstream in(file, std::ios::binary);
    const auto t0 = std::chrono::steady_clock::now();
    storage.Upload({}, "ours.bin", in, std::nullopt);
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const std::vector<std::string> argv_sdk = {"node", std::string(S3FRONT_DIR) + "/sdk_upload.mjs", "--js-dir",
                                               SUNDREL_JS_DIR, "--endpoint", front.URL(), "--bucket", "bench-bucket",
                                               "--key-id", sundrel::platform::s3front::kKeyId, "--secret",
                                               sundrel::platform::s3front::kSecret, "--file", file.string(), "--key",
                                               "sdk.bin"};
    sundrel::osext::RunOptions ro;
    ro.timeout = std::chrono::minutes(30);
    const auto res = sundrel::osext::Run(argv_sdk, ro);
    if (!res.Succeeded()) {
      std::fprintf(stderr, "sdk upload failed: %s\n%s\n", res.Failure(argv_sdk).c_str(), res.err.c_str());
      rc = 1;
    } else {
      const double sdk = nlohmann::json::parse(res.out)["seconds"].get<double>();
      std::printf("file %ld MiB\nCloudStorage.Upload  %.2f s  %.1f MiB/s\nlib-storage Upload   %.2f s  %.1f MiB/s\n"
                  "ratio (ours / sdk)   %.2f\n",
                  mib, ours, mib / ours, sdk, mib / sdk, ours / sdk);
    }
  }
  fs::remove_all(work);
  return rc;
}
