// An upload past a drive's quota, with the quota enforced by the kernel: the
// pool is a btrfs on a loop device and the configuration daemon stand-in
// makes each drive a subvolume whose qgroup carries the quota (platformd
// --btrfs). Through the start-up wiring in this process and tus-js-client.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
using namespace std::chrono_literals;
using sundrel::cmd::testing::CRC;
using sundrel::cmd::testing::Sha256;
using sundrel::cmd::testing::FindEvent;
using sundrel::cmd::testing::ApiPathOf;
using nlohmann::json;
using sundrel::cmd::testing::ReadFile;
using sundrel::platform::testing::Eventually;

constexpr std::int64_t kMB = 1000 * 1000;



// Why a btrfs on a loop device cannot be made here; empty when it can.
std::string BtrfsUnavailable() {
  if (::geteuid() != 0) return "a loop-device btrfs needs root";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices (/dev/loop-control)";
  for (const char* tool : {"mkfs.btrfs", "btrfs"}) {
    if (!sundrel::osext::Run({"sh", "-c", fmt::format("command -v {}", tool)}).Succeeded()) {
      return fmt::format("{} is not installed", tool);
    }
  }
  return "";
}

class BtrfsQuotaUploadTest : public testing::UploadTest<testing::WiringPlatformdTest> {
 protected:
  void BeforeWiring() override {
    if (const std::string why = BtrfsUnavailable(); !why.empty()) {
      GTEST_SKIP() << "btrfs on a loop device is unavailable here: " << why;
    }
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--btrfs"});
  }
  void SetUp() override {
    UploadTest::SetUp();
    if (!Ready()) return;
    std::ofstream(dir_ / "blacklist") << "Thumbs.db\n";
    // The pools' file systems are btrfs images with quotas on.
    control().ModelPut("/storage/lvm/settings", {{"fs", "btrfs"}});
  }
  json ExtraConfig() const override {
    return {{"nameBlacklist", {{"path", (dir_ / "blacklist").string()}}},
            {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
  }

  // The wiring and its servers; the console owner "olga" with her personal
  // drive on the first pool. The console core (platformd's stand-in, sharing
  // the directory's users) resolves her from "X-UserId".
  void Start() {
    StartWithOwnerOnFirstPool(owner_);
    if (HasFatalFailure()) return;
    const std::string addr = app_->InternalAddr();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  std::string Drive() const {
    return sundrel::zdpath::NewPersonalDrivePathByName(s_->console.service_paths, "olga")->String();
  }
  fs::path Personal(const std::string& rel) const { return OwnerData(rel); }

  // Runs tus-js-client as olga in 1 MiB chunks; the JSON lines it printed.
  std::vector<json> Upload(const fs::path& file, const json& metadata, json extra = json::object()) {
    extra["metadata"] = metadata;
    return testing::UploadAs(SUNDREL_JS_DIR, owner_, port_, "/api/v1/files", file, 1 << 20, extra);
  }

  std::uint16_t port_ = 0;
  sundrel::model::User owner_;
};

TEST_F(BtrfsQuotaUploadTest, AnUploadPastTheDriveQuotaIsRefusedAndCompletesOnceTheQuotaIsRaised) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  // The kernel holds the drive to 10 MB, set as the program sets quotas.
  s_->zdc->DriveQuotaSet(Drive(), std::to_string(10 * kMB));

  std::string content(20 * kMB, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  const fs::path source = dir_ / "source.bin";
  std::ofstream(source, std::ios::binary) << content;
  const json meta = {{"filename", "big.bin"}, {"checksum", CRC(content)}};

  // A declared length past the quota is refused at the creation.
  auto declined = Upload(source, meta);
  const json declined_error = FindEvent(declined, "error");
  ASSERT_FALSE(declined_error.is_null()) << json(declined).dump() << "\n" << Logs();
  EXPECT_NE(declined_error.value("message", "").find("507"), std::string::npos) << declined_error.dump();
  EXPECT_NE(declined_error.value("message", "").find("E_INSUFFICIENT_DISK_QUOTA"), std::string::npos);
  EXPECT_TRUE(FindEvent(declined, "url").is_null()) << "no upload was made";

  // One the quota took at its creation, lowered while its bytes arrive: the
  // kernel stops the writes.
  s_->zdc->DriveQuotaSet(Drive(), std::to_string(40 * kMB));
  auto started = Upload(source, meta, {{"killAfter", 5 * kMB}});
  const json url = FindEvent(started, "url");
  ASSERT_FALSE(url.is_null()) << json(started).dump() << "\n" << Logs();
  s_->zdc->DriveQuotaSet(Drive(), std::to_string(10 * kMB));
  auto refused = Upload(source, meta, {{"uploadUrl", url["url"]}});
  const json error = FindEvent(refused, "error");
  ASSERT_FALSE(error.is_null()) << json(refused).dump() << "\n" << Logs();
  const std::string message = error.value("message", "");
  EXPECT_NE(message.find("507"), std::string::npos) << message;
  EXPECT_NE(message.find("E_INSUFFICIENT_DISK_QUOTA"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(Personal("/big.bin"))) << "no file at the final path";
  const std::string location = ApiPathOf(url["url"].get<std::string>());

  // The offset is what the drive really took.
  srv::Headers h;
  h.Set("X-UserId", owner_.basic.id.String());
  h.Set("Tus-Resumable", "1.0.0");
  auto head = srv::testing::Do(port_, "HEAD", location, h);
  ASSERT_EQ(head.status, 200) << head.body;
  const std::int64_t offset = std::stoll(head.headers.Get("Upload-Offset"));
  EXPECT_GT(offset, 0);
  EXPECT_LE(offset, 10 * kMB);

  s_->zdc->DriveQuotaSet(Drive(), std::to_string(40 * kMB));
  auto resumed = Upload(source, meta, {{"uploadUrl", url["url"]}});
  ASSERT_FALSE(FindEvent(resumed, "success").is_null()) << json(resumed).dump() << "\n" << Logs();
  const json progress = FindEvent(resumed, "progress");
  ASSERT_FALSE(progress.is_null());
  EXPECT_GT(progress["bytes"].get<std::int64_t>(), offset) << "the upload resumed from the stored offset";
  ASSERT_TRUE(fs::exists(Personal("/big.bin"))) << Logs();
  EXPECT_EQ(Sha256(ReadFile(Personal("/big.bin"))), Sha256(content));
}

}  // namespace
}  // namespace sundrel::cmd
