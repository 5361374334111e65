#pragma once

// What the upload tests of the running program share: the checksums a client
// sends and compares, the tus client of scripts/js run with node, and the
// fixture over a wiring fixture that needs that client.

#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/model/user.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "pkg/osext/run.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd::testing {

// The "checksum" metadata of an upload: CRC-32 as 8 lower-case hex digits.
inline std::string CRC(const std::string& s) {
  return fmt::format("{:08x}", ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline std::string Sha256(const std::string& s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Runs scripts/js/tus_upload.mjs (tus-js-client) with `options` (endpoint,
// file, chunkSize, metadata, headers, uploadUrl, killAfter); the JSON lines
// it printed, one per event.
inline std::vector<nlohmann::json> RunTusClient(const std::string& js_dir, const nlohmann::json& options) {
  sundrel::osext::RunOptions o;
  o.timeout = std::chrono::minutes(3);
  auto r = sundrel::osext::Run({"node", (std::filesystem::path(js_dir) / "tus_upload.mjs").string(), options.dump()}, o);
  EXPECT_TRUE(r.Started()) << r.Failure({"node"});
  std::vector<nlohmann::json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

// The client's line of that event ("url", "progress", "success", "error"),
// or null.
inline nlohmann::json FindEvent(const std::vector<nlohmann::json>& lines, const std::string& event) {
  for (const auto& l : lines) {
    if (l.value("event", "") == event) return l;
  }
  return nullptr;
}

// The path and query of an upload URL, from "/api/" on.
inline std::string ApiPathOf(const std::string& url) {
  const auto at = url.find("/api/");
  return at == std::string::npos ? url : url.substr(at);
}

// False after skipping the test (failing it under CI, where the set-up must
// have installed them) when the npm packages of scripts/js are missing.
inline bool HaveTusClient(const std::string& js_dir) {
  if (std::filesystem::exists(std::filesystem::path(js_dir) / "node_modules/tus-js-client")) return true;
  if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << "the npm packages of scripts/js are missing: run scripts/setup.sh";
    return false;
  }
  [] { GTEST_SKIP() << "the npm packages of scripts/js are missing: run scripts/setup.sh"; }();
  return false;
}

// Runs tus-js-client as `as` against `endpoint` of the program's server on
// `port`, in chunks of `chunk_size` bytes; `extra` adds options (metadata,
// uploadUrl, killAfter) or replaces these. The JSON lines it printed.
inline std::vector<nlohmann::json> UploadAs(const std::string& js_dir, const sundrel::model::User& as,
                                            std::uint16_t port, const std::string& endpoint,
                                            const std::filesystem::path& file, std::size_t chunk_size,
                                            const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json options = {{"endpoint", fmt::format("http://127.0.0.1:{}{}", port, endpoint)},
                            {"file", file.string()},
                            {"chunkSize", chunk_size},
                            {"headers", {{"X-UserId", as.basic.id.String()}}}};
  options.update(extra);
  return RunTusClient(js_dir, options);
}

// The upload tests over one of the wiring fixtures: skipped without the tus
// client, with a hook for what a test checks or sets before the wiring's
// set-up, and the console owner "olga" whose personal drive lies on the
// first pool.
template <typename Wiring>
class UploadTest : public Wiring {
 protected:
  void SetUp() override {
    if (!HaveTusClient(SUNDREL_JS_DIR)) return;
    BeforeWiring();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    Wiring::SetUp();
  }
  virtual void BeforeWiring() {}

  // Builds the wiring and starts its servers; then `owner`: "olga", the
  // console owner, with her personal drive on the first pool.
  void StartWithOwnerOnFirstPool(sundrel::model::User& owner) {
    using namespace std::chrono_literals;
    using sundrel::platform::testing::Eventually;
    InitApplication(*this->app_, *this->s_);
    this->StartServers();
    ASSERT_TRUE(Eventually([&] { return this->s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s))
        << "the disk stream";
    owner = this->AddUser("olga", true);
    this->s_->zdc->CreateQXUser("olga");
    const std::string pool = this->CreatePool();
    ASSERT_FALSE(pool.empty());
    ASSERT_TRUE(Eventually([&] { return PoolOf(owner) == pool; }, 20s)) << this->Logs();
    ASSERT_TRUE(Eventually([&] { return std::filesystem::is_directory(OwnerData("/")); }, 30s)) << this->Logs();
  }

  // The pool the user's storage profile names; empty while none.
  std::string PoolOf(const sundrel::model::User& u) {
    auto row = this->app_->RawDB()->QueryRow(
        "SELECT COALESCE(storage_pool_id, '') AS pool FROM policies WHERE id = $1", {u.applied_policy_id.String()});
    return row ? row->template Get<std::string>("pool") : std::string();
  }

  // A path in olga's personal drive.
  std::filesystem::path OwnerData(const std::string& rel) const {
    return sundrel::zdpath::NewPersonalDrivePathByName(this->s_->console.service_paths, "olga")->GetDataPath(rel).String();
  }
};

}  // namespace sundrel::cmd::testing
