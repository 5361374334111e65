#include "internal/api/photobackup/photobackup.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/frame/base.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/drives/drive.h"
#include "internal/fileactivity/service.h"
#include "internal/filebrowser/client.h"
#include "internal/photobackup/manager.h"
#include "internal/zdpath/service_path.h"
#include "vask/http/router/group.h"

namespace sundrel::api::photobackup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Xxh(const std::string& s) { return fmt::format("{:016x}", XXH64(s.data(), s.size(), 0)); }

class PhotoBackupRoutesTest : public shared::testing::RoutesTest {
 protected:
  PhotoBackupRoutesTest() : RoutesTest("photobackup-api") {}

  void SetUp() override {
    RoutesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    data_ = fs::path(zdpath::NewPersonalDrivePathByName(paths_, "root")->String()) / ".data";
    fs::create_directories(data_);
    fs::create_directories(fs::path(zdpath::NewPersonalDrivePathByName(paths_, "daemon")->String()) / ".data");
    registry_ = std::make_shared<drives::Drives>(handle());
    journal_ = fileactivity::Service::New(handle(), log_.Logger(), 1000, nullptr, {.service_paths = &paths_});
    auto report = [j = journal_](const std::string& user, const std::string& path) { j->ReportCreate(user, path); };
    manager_ = std::make_shared<::sundrel::photobackup::Manager>(::sundrel::photobackup::Deps{
        .log = log_.Logger(), .db = handle(), .locate = PersonalDataPath(paths_, registry_), .report_create = report,
        .service_paths = &paths_});
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log_.Logger();
    api_ = New({.log = log_.Logger(),
                .base = base,
                .manager = manager_,
                .drives = registry_,
                .files = std::make_shared<filebrowser::Client>(paths_, log_.Logger()),
                .service_paths = &paths_,
                .report_create = report});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    RegisterV2PhotoBackup(engine_->Group("/api/v2/photo-backup"), api_);
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          shared::testing::SignIn(r);
          engine_->ServeHTTP(w, r);
        });
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    manager_.reset();
    if (journal_) journal_->Stop();
    RoutesTest::TearDown();
  }

  json Body(const vask::http::server::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }
  std::string Msg(const vask::http::server::testing::ClientResponse& r) {
    json j = Body(r);
    return j.is_object() && j.contains("err") ? j["err"].value("msg", "") : r.body;
  }
  void WaitReady(const std::string& device) {
    for (int i = 0; i < 500; ++i) {
      if (Body(Do(root_, "GET", "/api/v2/photo-backup/" + device + "/scan-ready")).value("ready", false)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "index of " << device << " never ready";
  }

  fs::path data_;
  std::shared_ptr<drives::Drives> registry_;
  std::shared_ptr<fileactivity::Service> journal_;
  std::shared_ptr<::sundrel::photobackup::Manager> manager_;
  std::shared_ptr<PhotoBackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
};

TEST_F(PhotoBackupRoutesTest, BadDeviceIdsAnswer400BeforeTheHandler) {
  struct Case {
    const char* method;
    std::string device;
  };
  for (const Case& c : {Case{"GET", "abc"}, Case{"POST", "abcdefg"}, Case{"PUT", "abc:defghij"},
                        Case{"GET", std::string(65, 'a')}, Case{"DELETE", "device.0001"}}) {
    const std::string below = std::string(c.method) == "PUT" ? "/preferences" : std::string(c.method) == "DELETE" ? "/organize" : "/folder";
    auto r = Do(root_, c.method, "/api/v2/photo-backup/" + c.device + below, R"({"path": "/x"})");
    EXPECT_EQ(r.status, 400) << c.device;
    EXPECT_EQ(Msg(r), "invalid device id") << c.device;
  }
  EXPECT_FALSE(fs::exists(data_ / "x")) << "no handler ran";
  // A "/" in the id makes another path, which no route serves.
  EXPECT_EQ(Do(root_, "POST", "/api/v2/photo-backup/abcd%2Fefgh/folder", R"({"path": "/x"})").status, 404);
  EXPECT_FALSE(fs::exists(data_ / "x"));
  EXPECT_EQ(Do(root_, "GET", "/api/v2/photo-backup/" + std::string(64, 'a') + "/folder").status, 404)
      << "64 characters are a device id";
}

TEST_F(PhotoBackupRoutesTest, FolderRegistrationStaysInThePersonalDrive) {
  const std::string folder = "/api/v2/photo-backup/iphone-0001/folder";
  EXPECT_EQ(Do(root_, "GET", folder).status, 404);
  fs::create_symlink(dir_, data_ / "escape");
  for (const char* body : {R"({"path": "/../../x"})", R"({"path": "escape/x"})", R"({"path": ""})", "[]", "{"}) {
    auto r = Do(root_, "POST", folder, body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  auto r = Do(root_, "POST", folder, R"({"path": "Phone/Camera"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Body(r)["path"], "/Phone/Camera");
  EXPECT_TRUE(fs::is_directory(data_ / "Phone" / "Camera"));
  EXPECT_EQ(Do(root_, "POST", folder, R"({"path": "Other"})").status, 409);
  EXPECT_EQ(Body(Do(root_, "GET", folder))["path"], "/Phone/Camera");
  EXPECT_EQ(Do(daemon_, "GET", folder).status, 404) << "another user's device has no folder";

  r = Do(root_, "PATCH", folder, R"({"path": "/Other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(Do(root_, "GET", folder))["path"], "/Other");
  EXPECT_EQ(Do(root_, "PATCH", "/api/v2/photo-backup/ipad-000001/folder", R"({"path": "/Other"})").status, 404);

  // The folders made are journaled.
  journal_->Stop();
  auto rows = db().Query("SELECT path FROM file_activities WHERE user_id = $1 ORDER BY id", {root_.String()});
  std::vector<std::string> paths;
  for (const auto& row : rows) paths.push_back(row.Get<std::string>("path"));
  EXPECT_EQ(paths, (std::vector<std::string>{"/Phone/Camera", "/Other"}));
}

TEST_F(PhotoBackupRoutesTest, QueriesAnswerTheHashesTheFolderHolds) {
  fs::create_directories(data_ / "Photos" / "2020");
  std::ofstream(data_ / "Photos" / "a.jpg") << "photo a";
  std::ofstream(data_ / "Photos" / "2020" / "b.jpg") << "photo b";
  const std::string base = "/api/v2/photo-backup/iphone-0001";
  EXPECT_EQ(Do(root_, "GET", base + "/query-files?hashes=" + Xxh("photo a")).status, 404) << "no folder yet";
  EXPECT_EQ(Do(root_, "GET", base + "/scan-ready").status, 404);
  ASSERT_EQ(Do(root_, "POST", base + "/folder", R"({"path": "/Photos"})").status, 201);
  WaitReady("iphone-0001");

  struct stat st {};
  ASSERT_EQ(::stat((data_ / "Photos" / "a.jpg").c_str(), &st), 0);
  const std::string drive_id = registry_->GetUserDriveID(root_.String());
  auto r = Do(root_, "GET", base + "/query-files?hashes=" + Xxh("photo a") + "," + Xxh("nothing"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::parse(fmt::format(R"({{"scanReady": true, "files": [{{"hash": "{}", "path": "a.jpg", "syncId": "{}"}}]}})",
                                              Xxh("photo a"), drivefiles::FileSyncID(drive_id, st.st_ino))));

  r = Do(root_, "POST", base + "/query-files", json{{"hashes", {Xxh("photo a"), Xxh("photo b")}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["files"].size(), 2u);

  struct Bad {
    const char* what;
    std::string body;
  };
  for (const Bad& b : {Bad{"1001 hashes", json{{"hashes", std::vector<std::string>(1001, Xxh("x"))}}.dump()},
                       Bad{"no hex", json{{"hashes", {"zzzzzzzzzzzzzzzz"}}}.dump()},
                       Bad{"no list", R"({"hashes": "a"})"}}) {
    EXPECT_EQ(Do(root_, "POST", base + "/query-files", b.body).status, 400) << b.what;
  }
  EXPECT_EQ(Do(root_, "GET", base + "/query-files?hashes=ABC").status, 400);
}

TEST_F(PhotoBackupRoutesTest, OrganizeSortsThreePhotosIntoTwoMonths) {
  fs::create_directories(data_ / "Photos");
  const std::pair<const char*, const char*> photos[] = {
      {"p1.jpg", "2023-07-01T08:00:00Z"}, {"p2.jpg", "2023-07-15T08:00:00Z"}, {"p3.jpg", "2023-08-01T08:00:00Z"}};
  for (const auto& [name, date] : photos) {
    std::ofstream(data_ / "Photos" / name) << name;
    manager_->OnFileUpload((data_ / "Photos" / name).string(), std::string("asset-") + name, date);
  }
  const std::string base = "/api/v2/photo-backup/iphone-0001";
  EXPECT_EQ(Do(root_, "POST", base + "/organize").status, 404);
  ASSERT_EQ(Do(root_, "POST", base + "/folder", R"({"path": "/Photos"})").status, 201);
  auto r = Do(root_, "POST", base + "/organize");
  ASSERT_EQ(r.status, 202) << r.body;
  json progress;
  for (int i = 0; i < 500; ++i) {
    progress = Body(Do(root_, "GET", base + "/organize"));
    if (progress["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(progress, json::parse(R"({"state": "completed", "total": 3, "done": 3})"));
  std::vector<std::string> months;
  for (const auto& e : fs::directory_iterator(data_ / "Photos" / "2023")) months.push_back(e.path().filename());
  std::sort(months.begin(), months.end());
  EXPECT_EQ(months, (std::vector<std::string>{"07", "08"}));
  EXPECT_TRUE(fs::exists(data_ / "Photos" / "2023" / "07" / "p2.jpg"));
  EXPECT_TRUE(fs::exists(data_ / "Photos" / "2023" / "08" / "p3.jpg"));
  EXPECT_EQ(Body(Do(root_, "DELETE", base + "/organize"))["state"], "completed");
}

TEST_F(PhotoBackupRoutesTest, PreferencesAreAJsonObjectOfAtMost16KiB) {
  const std::string prefs = "/api/v2/photo-backup/iphone-0001/preferences";
  EXPECT_EQ(Body(Do(root_, "GET", prefs)), json::object());
  for (const std::string& bad : {std::string("[1, 2]"), std::string("not json"),
                                 json{{"a", std::string(16 * 1024, 'x')}}.dump()}) {
    auto r = Do(root_, "PUT", prefs, bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 20);
  }
  auto r = Do(root_, "PUT", prefs, R"({"wifiOnly": true, "albums": ["a"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(Do(root_, "GET", prefs)), json::parse(R"({"wifiOnly": true, "albums": ["a"]})"));
  EXPECT_EQ(Body(Do(daemon_, "GET", prefs)), json::object()) << "per user and device";
}

}  // namespace
}  // namespace sundrel::api::photobackup
