#include "internal/api/m365backupapi/archive_handlers.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/notification/manager.h"
#include "internal/protect/m365backup/archive/archive_manager.h"
#include "internal/protect/m365backup/browse/browse_testing.h"
#include "internal/zdpath/service_path.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::m365backupapi {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace archive = protect::m365backup::archive;
namespace svc = protect::m365backup::service;
using protect::m365backup::service::testing::Eventually;
using namespace std::chrono_literals;

int Unzip(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("unzip " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  return ::pclose(p);
}

class ArchiveAPITest : public protect::m365backup::browse::testing::BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    BackUpTwice();
    if (HasFatalFailure()) return;
    dir = root + "/archives";
    MakeManager();
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    auto notifications = std::make_shared<notification::Manager>(
        notification::ManagerDeps{.logger = log.Logger(), .service_paths = &paths_});
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base,
                .service = shared_svc_,
                .notifications = notifications,
                .provision_state = [](const std::string&) { return 2; },
                .archives = [this]() -> archive::ArchiveManager& { return *manager; }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& m365 = engine_->Group("/api/v2/m365-backup");
    auto& version = m365.Group("/tasks/:taskId").Group("/users/:userId/onedrive").Group("/versions/:version");
    version.POST("/archives", {api_->TaskPoolReady(), api_->EncryptionLock(), api_->Handler(&M365BackupAPI::CreateOneDriveArchive)});
    auto& archives = m365.Group("/archives");
    archives.GET("/:archiveId", {api_->Handler(&M365BackupAPI::GetOneDriveArchiveStatus)});
    archives.GET("/:archiveId/download", {api_->Handler(&M365BackupAPI::DownloadOneDriveArchive)});
    archives.DELETE("/:archiveId", {api_->Handler(&M365BackupAPI::DeleteOneDriveArchive)});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
  }
  void TearDown() override {
    hold = false;
    server_.reset();
    engine_.reset();
    api_.reset();
    manager.reset();
    BrowseTest::TearDown();
  }

  void MakeManager(int max_running = archive::kMaxRunningArchives, int max_pending = archive::kMaxPendingArchives) {
    archive::ArchiveManagerOptions o;
    o.dir = dir;
    o.logger = log.Logger();
    o.start_cleanup = false;
    o.max_running = max_running;
    o.max_pending = max_pending;
    o.free_bytes = [this](const std::string&) -> std::uint64_t {
      while (hold.load()) std::this_thread::sleep_for(2ms);
      return std::uint64_t(100) << 30;
    };
    manager = std::make_unique<archive::ArchiveManager>(std::move(o));
  }

  std::string Create(const std::string& user, const std::string& version) {
    return "/api/v2/m365-backup/tasks/" + task.id + "/users/" + user + "/onedrive/versions/" + version + "/archives";
  }
  vask::http::server::testing::ClientResponse Post(const std::string& body, const std::string& user = "u1",
                                                   const std::string& version = "1") {
    return testing::DoJSON(server_->Port(), "POST", Create(user, version), body);
  }
  vask::http::server::testing::ClientResponse Do(const std::string& method, const std::string& target,
                                                 vask::http::server::Headers h = {}) {
    return vask::http::server::testing::Do(server_->Port(), method, target, h, "");
  }
  std::string Started(const std::string& body) {
    auto r = Post(body);
    EXPECT_EQ(r.status, 202) << r.body;
    return json::parse(r.body, nullptr, false).value("archiveId", "");
  }
  json Status(const std::string& id) {
    auto r = Do("GET", "/api/v2/m365-backup/archives/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The archive events the notification manager sent, in order.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const std::string& line : log.Lines()) {
      const auto at = line.find("Send ws event M365_ARCHIVE_");
      if (at == std::string::npos) continue;
      const std::string rest = line.substr(at + 14);
      out.push_back(rest.substr(0, rest.find(' ')));
    }
    return out;
  }
  std::set<std::string> Tree() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().string().rfind(dir, 0) != 0) out.insert(e.path().string());
    }
    return out;
  }

  std::string dir;
  std::atomic<bool> hold{false};
  std::unique_ptr<archive::ArchiveManager> manager;
  zdpath::ServicePaths paths_;  // the notifications': the legacy folders
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(ArchiveAPITest, WholeDriveThroughStatusDownloadAndDelete) {
  // An empty item list beside archiveRoot is no selection.
  const std::string id = Started(R"({"archiveRoot": true, "itemIds": [], "algo": "zip"})");
  ASSERT_EQ(archive::CanonicalArchiveID(id), id);
  ASSERT_TRUE(Eventually([&] { return Status(id)["status"] == "completed"; }));
  json st = Status(id);
  EXPECT_EQ(st["progress"], 1);
  EXPECT_FALSE(st.contains("errorMessage"));
  // Progress events, then one "created" last.
  ASSERT_TRUE(Eventually([&] { return !Events().empty() && Events().back() == "M365_ARCHIVE_CREATED"; }));
  std::vector<std::string> events = Events();
  EXPECT_GE(events.size(), 2u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "M365_ARCHIVE_CREATE_PROGRESS");

  auto r = Do("GET", "/api/v2/m365-backup/archives/" + id + "/download");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''OneDrive_Backup_v1.zip");
  const std::string saved = root + "/download.zip";
  std::ofstream(saved, std::ios::binary) << r.body;
  EXPECT_EQ(Unzip("-tq '" + saved + "'"), 0);
  vask::http::server::Headers range;
  range.Set("Range", "bytes=0-3");
  auto part = Do("GET", "/api/v2/m365-backup/archives/" + id + "/download", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string("PK\x03\x04", 4));

  // Ids in either case name the same archive.
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Status(upper)["status"], "completed");

  EXPECT_EQ(Do("DELETE", "/api/v2/m365-backup/archives/" + id).status, 204);
  EXPECT_FALSE(fs::exists(dir + "/" + id));
  for (const char* method : {"GET", "DELETE"}) {
    auto gone = Do(method, "/api/v2/m365-backup/archives/" + id);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(testing::ErrMsg(gone), "archive not found");
  }
  EXPECT_EQ(Do("GET", "/api/v2/m365-backup/archives/" + id + "/download").status, 404);
}

TEST_F(ArchiveAPITest, NamesOfSelectionsAndGivenNames) {
  const std::string id = Started(json{{"itemIds", {ids["keep.txt"]}}, {"archiveName", "My File"}, {"algo", "zip"}}.dump());
  ASSERT_TRUE(Eventually([&] { return Status(id)["status"] == "completed"; }));
  auto r = Do("GET", "/api/v2/m365-backup/archives/" + id + "/download");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''My%20File.zip");

  const std::string unnamed = Started(json{{"itemIds", {ids["keep.txt"]}}, {"algo", "zip"}}.dump());
  ASSERT_TRUE(Eventually([&] { return Status(unnamed)["status"] == "completed"; }));
  const std::string name = manager->GetArchivePath(unnamed).second;
  EXPECT_TRUE(name.starts_with("OneDrive_Archive_")) << name;
  EXPECT_EQ(name.size(), std::string("OneDrive_Archive_20250307_140309.zip").size()) << name;
}

TEST_F(ArchiveAPITest, BadInputIsRefusedAndMakesNothing) {
  const std::set<std::string> before = Tree();
  struct Case {
    std::string body, user, version;
    int status;
    std::string msg;
  };
  const std::string keep = ids["keep.txt"];
  for (const Case& c : std::vector<Case>{
           {R"({"archiveRoot": true, "algo": "zip"})", "u1", "-1", 400, "invalid version"},
           {R"({"archiveRoot": true, "algo": "zip"})", "u1", "x", 400, "invalid version"},
           {"not json", "u1", "1", 400, "invalid request body"},
           {R"({"archiveRoot": true})", "u1", "1", 400, "invalid request body"},
           {R"({"archiveRoot": "yes", "algo": "zip"})", "u1", "1", 400, "invalid request body"},
           {R"({"itemIds": "a", "algo": "zip"})", "u1", "1", 400, "invalid request body"},
           {json{{"archiveRoot", true}, {"itemIds", {keep}}, {"algo", "zip"}}.dump(), "u1", "1", 400,
            "cannot specify both archiveRoot and itemIds"},
           {R"({"algo": "zip"})", "u1", "1", 400, "must specify either archiveRoot or itemIds"},
           {R"({"archiveRoot": false, "itemIds": [], "algo": "zip"})", "u1", "1", 400,
            "must specify either archiveRoot or itemIds"},
           {R"({"archiveRoot": true, "algo": "tar"})", "u1", "1", 400, "unsupported algo, only 'zip' is supported"},
           {R"({"itemIds": ["../x"], "algo": "zip"})", "u1", "1", 400, "invalid item id"},
           {R"({"itemIds": [".."], "algo": "zip"})", "u1", "1", 400, "invalid item id"},
           {R"({"itemIds": ["a/b"], "algo": "zip"})", "u1", "1", 400, "invalid item id"},
           {R"({"archiveRoot": true, "algo": "zip", "archiveName": "../../x"})", "u1", "1", 400, "invalid archive name"},
           {R"({"archiveRoot": true, "algo": "zip", "archiveName": "a\\b"})", "u1", "1", 400, "invalid archive name"},
           {R"({"archiveRoot": true, "algo": "zip", "archiveName": ".."})", "u1", "1", 400, "invalid archive name"},
           {json{{"archiveRoot", true}, {"algo", "zip"}, {"archiveName", std::string(256, 'n')}}.dump(), "u1", "1", 400,
            "invalid archive name"},
           {R"({"archiveRoot": true, "algo": "zip"})", "nobody", "1", 404, "user not found"},
       }) {
    auto r = Post(c.body, c.user, c.version);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.user << " " << r.body;
    EXPECT_EQ(testing::ErrMsg(r), c.msg) << c.body << " " << c.user;
  }
  // Hostile user ids never reach a reader.
  for (const char* user : {"..", "%2e%2e%2f", "..%2fx", "a%2fb"}) {
    auto r = Post(R"({"archiveRoot": true, "algo": "zip"})", user);
    EXPECT_TRUE(r.status == 400 || r.status == 404) << user << " " << r.status;
  }
  for (const char* bad : {"not-a-uuid", "..", "%2e%2e%2f", "..%2f..%2fx"}) {
    for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"GET", "/download"}, {"DELETE", ""}}) {
      auto r = Do(method, std::string("/api/v2/m365-backup/archives/") + bad + suffix);
      // Refused, or sent elsewhere by the router's path cleaning; never served.
      EXPECT_GE(r.status, 300) << method << " " << bad;
      EXPECT_NE(r.status, 409) << method << " " << bad;
      if (r.status == 400) {
        EXPECT_EQ(testing::ErrMsg(r), "invalid archive id");
      }
    }
  }
  EXPECT_EQ(Tree(), before);
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
}

TEST_F(ArchiveAPITest, NotReadyAndTooManyWaiting) {
  MakeManager(1, 1);
  hold = true;
  const std::string running = Started(R"({"archiveRoot": true, "algo": "zip"})");
  ASSERT_TRUE(Eventually([&] { return Status(running)["status"] == "in_progress"; }));
  const std::string waiting = Started(R"({"archiveRoot": true, "algo": "zip"})");
  EXPECT_EQ(Status(waiting)["status"], "pending");
  auto refused = Post(R"({"archiveRoot": true, "algo": "zip"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(testing::ErrMsg(refused), "too many archive requests");
  for (const std::string& id : {running, waiting}) {
    auto r = Do("GET", "/api/v2/m365-backup/archives/" + id + "/download");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(testing::ErrMsg(r), "archive not ready yet");
  }
  // Deleting the running one cancels it without a "created".
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    hold = false;
  });
  EXPECT_EQ(Do("DELETE", "/api/v2/m365-backup/archives/" + running).status, 204);
  release.join();
  ASSERT_TRUE(Eventually([&] { return Status(waiting)["status"] == "completed"; }));
  ASSERT_TRUE(Eventually([&] {
    auto e = Events();
    return std::count(e.begin(), e.end(), "M365_ARCHIVE_CREATED") == 1;
  }));
  std::this_thread::sleep_for(100ms);
  auto e = Events();
  EXPECT_EQ(std::count(e.begin(), e.end(), "M365_ARCHIVE_CREATED"), 1);
  EXPECT_EQ(std::count(e.begin(), e.end(), "M365_ARCHIVE_CREATE_FAILED"), 0);
  EXPECT_FALSE(fs::exists(dir + "/" + running));
}

TEST(ArchiveBody, DefaultNames) {
  EXPECT_EQ(DefaultArchiveName(true, 7, std::chrono::system_clock::now()), "OneDrive_Backup_v7");
  const std::string n = DefaultArchiveName(false, 7, std::chrono::system_clock::now());
  EXPECT_TRUE(n.starts_with("OneDrive_Archive_")) << n;
  EXPECT_EQ(n[25], '_') << n;
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
