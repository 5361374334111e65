// The deduplication-ratio estimation routes over a real socket, the drive
// registry and the deduplication manager over a real PostgreSQL, with
// stand-in sudo and zdb on PATH.
#include "internal/api/drivesapi/dedup_estimation.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/deduplication/zfs/manager.h"
#include "platform/testing/eventually.h"

namespace sundrel::api::drivesapi {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kMedia = "5c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
constexpr const char* kPhotos = "5c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02";
constexpr const char* kStick = "5c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c03";
constexpr const char* kUnknown = "5c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7cff";

std::string Msg(const vask::http::server::testing::ClientResponse& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("err") ? j["err"].value("msg", "") : r.body;
}

class DedupEstimationRouteTest : public shared::testing::RoutesTest {
 protected:
  DedupEstimationRouteTest() : RoutesTest("dedup-routes") {}

  void SetUp() override {
    RoutesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Script("sudo", "#!/bin/sh\nexec \"$@\"\n");
    Script("zdb", "#!/bin/sh\nsleep \"$(cat '" + (dir_ / "duration").string() +
                      "' 2>/dev/null || echo 0)\"\n"
                      "echo 'dedup = 2.00, compress = 1.00, copies = 1.00, dedup * compress / copies = 2.00'\n"
                      "echo ' Total 1 1M 1M 1M 2 2M 2M 2M'\n");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    db().Exec(
        "INSERT INTO shared_drives (id, name, type, storage_pool_id) VALUES ($1, 'Media', 'shared', 'tank'), "
        "($2, 'Photos', 'shared', 'tank'), ($3, 'stick', 'usb', 'vol-1')",
        {std::string(kMedia), std::string(kPhotos), std::string(kStick)});
    manager_ = std::make_shared<deduplication::zfs::Manager>(log_.Logger(), handle());
    manager_->Start();
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log_.Logger();
    api_ = std::make_shared<DedupEstimationAPI>(base, std::make_shared<drives::Drives>(handle()), manager_, paths_);
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& drives = engine_->Group("/api/v2/drives");
    drives.GET("/deduplication-ratio-estimations", {[a = api_](vask::http::router::GroupContext& c) { a->GetDeduplicationRatioEstimations(c); }});
    auto& one = drives.Group("/:driveId");
    one.POST("/deduplication-ratio-estimations", {[a = api_](vask::http::router::GroupContext& c) { a->CreateDeduplicationRatioEstimation(c); }});
    one.GET("/deduplication-ratio-estimations",
            {[a = api_](vask::http::router::GroupContext& c) { a->GetDeduplicationRatioEstimationsByDriveID(c); }});
    one.DELETE("/deduplication-ratio-estimations/:taskId",
               {[a = api_](vask::http::router::GroupContext& c) { a->DeleteDeduplicationRatioEstimation(c); }});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          shared::testing::SignIn(r);
          engine_->ServeHTTP(w, r);
        });
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    if (manager_) manager_->Close();
    manager_.reset();
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    RoutesTest::TearDown();
  }
  void Script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << body;
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  std::string Estimations(const std::string& drive = "") const {
    return drive.empty() ? "/api/v2/drives/deduplication-ratio-estimations"
                         : "/api/v2/drives/" + drive + "/deduplication-ratio-estimations";
  }
  json List(const std::string& target) {
    auto r = Do(root_, "GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["estimations"];
  }

  std::string old_path_;
  std::shared_ptr<deduplication::zfs::Manager> manager_;
  std::shared_ptr<DedupEstimationAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
};

TEST_F(DedupEstimationRouteTest, StartListAndCancel) {
  std::ofstream(dir_ / "duration") << "30";
  auto r = Do(root_, "POST", Estimations(kMedia));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string task = json::parse(r.body)["taskId"];
  EXPECT_EQ(task.size(), 36u);

  // One task per pool: the other drive of the pool waits.
  r = Do(root_, "POST", Estimations(kPhotos));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Msg(r), "deduplication ratio estimation task already running");

  auto list = List(Estimations(kMedia));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["taskId"], task);
  EXPECT_EQ(list[0]["status"], "running");
  EXPECT_FALSE(list[0].contains("finishedAt"));
  EXPECT_TRUE(List(Estimations(kPhotos)).empty());

  // Cancelled through another drive's path: the drive only has to exist.
  r = Do(root_, "DELETE", Estimations(kPhotos) + "/" + task);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(List(Estimations())[0]["status"], "cancelled");
  r = Do(root_, "DELETE", Estimations(kPhotos) + "/" + task);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Msg(r), "task not found");
}

TEST_F(DedupEstimationRouteTest, FinishedEstimationsAndTheListQuery) {
  for (const char* drive : {kMedia, kPhotos}) {
    auto r = Do(root_, "POST", Estimations(drive));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string task = json::parse(r.body)["taskId"];
    ASSERT_TRUE(platform::testing::Eventually(
        [&] { return List(Estimations(drive))[0]["status"] == "succeeded"; }, std::chrono::seconds(10)));
    // A finished task is no longer registered.
    ASSERT_TRUE(platform::testing::Eventually(
        [&] { return Do(root_, "DELETE", Estimations(drive) + "/" + task).status == 404; }));
  }
  auto done = List(Estimations() + "?status=succeeded");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["driveId"], kPhotos) << "newest first";
  EXPECT_DOUBLE_EQ(done[0]["deduplicationRatio"].get<double>(), 2.0);
  EXPECT_EQ(done[0]["estimatedSavings"], 1 << 20);
  EXPECT_TRUE(done[0].contains("finishedAt"));
  std::vector<std::string> keys;
  const auto first = nlohmann::ordered_json::parse(Do(root_, "GET", Estimations()).body)["estimations"][0];
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "driveId", "status", "createdAt", "finishedAt",
                                            "estimatedSavings", "deduplicationRatio", "progress"}));
  EXPECT_EQ(List(Estimations() + "?limit=1").size(), 1u);
  EXPECT_EQ(List(Estimations() + "?limit=many").size(), 2u);
  EXPECT_EQ(List(Estimations() + "?limit=0").size(), 2u);
  EXPECT_TRUE(List(Estimations() + "?status=failed").empty());
}

// The answers' exact bytes: the JSON library's compact text, keys in the
// order they are set, ratios written as that library writes a double.
TEST_F(DedupEstimationRouteTest, AnswerBytes) {
  auto r = Do(root_, "POST", Estimations(kMedia));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string task = json::parse(r.body)["taskId"];
  EXPECT_EQ(r.body, R"({"taskId":")" + task + R"("})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return List(Estimations(kMedia))[0]["status"] == "succeeded"; }, std::chrono::seconds(10)));
  // The row reads "succeeded" a moment before its task leaves the register,
  // and a registered task's progress is read from the task (100), a row's
  // without one is 0: wait until the task is gone so every read below sees
  // the same record.
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return Do(root_, "DELETE", Estimations(kMedia) + "/" + task).status == 404; }));
  const json done = List(Estimations(kMedia))[0];
  EXPECT_EQ(done["progress"], 0);
  const std::string one = R"({"taskId":")" + task + R"(","driveId":")" + kMedia + R"(","status":"succeeded","createdAt":")" +
                          done["createdAt"].get<std::string>() + R"(","finishedAt":")" +
                          done["finishedAt"].get<std::string>() +
                          R"(","estimatedSavings":1048576,"deduplicationRatio":2.0,"progress":)" +
                          std::to_string(done["progress"].get<int>()) + "}";
  struct Case {
    std::string target, body;
  };
  const Case cases[] = {
      {Estimations(), R"({"estimations":[)" + one + "]}"},
      {Estimations(kMedia), R"({"estimations":[)" + one + "]}"},
      {Estimations(kPhotos), R"({"estimations":[]})"},
      {Estimations() + "?status=failed", R"({"estimations":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    r = Do(root_, "GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(DedupEstimationRouteTest, Refusals) {
  const std::string personal = drives::Drives(handle()).GetUserDriveID(root_.String());
  struct Case {
    std::string method, target;
    int status;
    std::string msg;
  };
  const Case cases[] = {
      {"POST", Estimations(kStick), 405, "deduplication ratio estimation is not supported for this drive type"},
      {"POST", Estimations(personal), 405, "deduplication ratio estimation is not supported for this drive type"},
      {"GET", Estimations(kStick), 405, "deduplication ratio estimation is only supported for shared drives"},
      {"POST", Estimations(kUnknown), 404, "drive not found"},
      {"POST", Estimations("Media"), 404, "drive not found"},
      {"DELETE", Estimations(kUnknown) + "/x", 404, "drive not found"},
      {"DELETE", Estimations(kStick) + "/no-such-task", 404, "task not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Do(root_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Msg(r), c.msg);
  }
  EXPECT_TRUE(List(Estimations()).empty());
}

}  // namespace
}  // namespace sundrel::api::drivesapi
