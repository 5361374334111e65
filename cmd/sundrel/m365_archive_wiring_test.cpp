// Zipping a backed-up OneDrive through the start-up wiring: the program's
// own backup loop backs up a drive of platformd's Graph stand-in, a manager
// asks for a whole-drive archive over the program's HTTP server, its
// websocket client hears the progress and the end, and the zip, staged in
// the configured folder, downloads whole.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/m365_wiring_fixture.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

class M365ArchiveWiringTest : public testing::M365WiringTest {
 protected:
  json ExtraConfig() const override {
    json c = M365WiringTest::ExtraConfig();
    c["m365backup"]["archiveDir"] = (dir_ / "archives").string();
    return c;
  }
};

// The lines `unzip` prints for fixed arguments, and its status.
std::pair<int, std::string> Unzip(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("unzip " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  return {::pclose(p), out};
}

TEST_F(M365ArchiveWiringTest, AManagerZipsADriveAndHearsItsProgress) {
  if (!Ready()) return;
  StartWithCredentialKey();
  if (HasFatalFailure()) return;
  ASSERT_NE(s_->m365, nullptr) << Logs();
  const auto ed = AddAccount("ed", false, false);
  const auto mona = AddAccount("mona", false, true);

  // Two folders of three files and a file in the root, backed up once.
  AddTenantWithUser();
  Control("POST", "/tenants/tenant-1/drives/drive-u1/tree", {{"folders", 2}, {"filesPerFolder", 3}, {"size", 500}});
  Control("POST", "/tenants/tenant-1/drives/drive-u1/items", {{"name", "notes.txt"}, {"content", "hi"}});
  const std::string task_id = BackUpOnce(mona);
  ASSERT_FALSE(task_id.empty());

  auto client = testing::DialClientEvents(app_->InternalAddr(), mona);
  ASSERT_TRUE(Eventually([&] { return !app_->InternalWebsocketServer().Clients().empty(); }, 10s));

  const std::string create = "/api/v2/m365-backup/tasks/" + task_id + "/users/u1/onedrive/versions/1/archives";
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  const std::string body = R"({"archiveRoot": true, "algo": "zip"})";
  EXPECT_EQ(Send("POST", create, ed, h, body).status, 403) << "managers only";
  const auto started_at = std::chrono::steady_clock::now();
  auto made = Send("POST", create, mona, h, body);
  ASSERT_EQ(made.status, 202) << made.body << Logs();
  const std::string id = json::parse(made.body)["archiveId"];

  auto events = testing::ReadClientEvents(*client, 60s, [&](const std::vector<testing::ClientEvent>& got) {
    return got.back().first == "M365_ARCHIVE_CREATED" || got.back().first == "M365_ARCHIVE_CREATE_FAILED";
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  std::vector<std::string> names;
  for (const auto& [name, payload] : events) {
    if (!name.starts_with("M365_ARCHIVE_") || payload.value("id", "") != id) continue;
    names.push_back(name);
  }
  ASSERT_FALSE(names.empty()) << Logs();
  EXPECT_EQ(names.back(), "M365_ARCHIVE_CREATED");
  const auto progress = std::count(names.begin(), names.end(), "M365_ARCHIVE_CREATE_PROGRESS");
  EXPECT_GE(progress, 1);
  // At most one every 500 ms, and the final one.
  EXPECT_LE(progress, static_cast<long>(seconds * 2) + 2) << seconds;
  EXPECT_EQ(std::count(names.begin(), names.end(), "M365_ARCHIVE_CREATED"), 1);

  auto status = Send("GET", "/api/v2/m365-backup/archives/" + id, mona);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::parse(status.body)["status"], "completed");
  EXPECT_EQ(Send("GET", "/api/v2/m365-backup/archives/" + id, ed).status, 403);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "archives" / id / "OneDrive_Backup_v1.zip"));

  auto zip = Send("GET", "/api/v2/m365-backup/archives/" + id + "/download", mona);
  ASSERT_EQ(zip.status, 200);
  const std::string saved = (dir_ / "download.zip").string();
  std::ofstream(saved, std::ios::binary) << zip.body;
  auto [rc, out] = Unzip("-tq '" + saved + "'");
  EXPECT_EQ(rc, 0) << out;
  auto [rc2, listing] = Unzip("-Z1 '" + saved + "'");
  int files = 0;
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t nl = listing.find('\n', at);
    const std::string line = listing.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && !line.ends_with("/")) ++files;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  EXPECT_EQ(files, 7) << listing;

  EXPECT_EQ(Send("DELETE", "/api/v2/m365-backup/archives/" + id, mona).status, 204);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "archives" / id));
}

}  // namespace
}  // namespace sundrel::cmd
