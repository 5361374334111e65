#include "internal/api/m365backupapi/m365backupapi.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::m365backupapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
using svc::testing::Eventually;
using vask::http::router::GroupContext;

class M365BackupAPITest : public svc::testing::BackupLoopTest {
 protected:
  void SetUp() override {
    BackupLoopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    BackupLoopTest::TearDown();
  }

  // The routes of the built handlers with the guards of the route table
  // (the manager guard is the route table's and is tested there).
  void Serve() {
    server_.reset();
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base, .service = shared_svc_, .provision_state = [this](const std::string& pool) {
                  if (pool == "pool-unknown") throw vask::errors::NotFound("pool not found");
                  return pool_state.load();
                }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& m365 = engine_->Group("/api/v2/m365-backup");
    m365.GET("/error-lists/*errorListPath", {api_->Handler(&M365BackupAPI::GetErrorList)});
    auto& task = m365.Group("/tasks/:taskId");
    task.GET("/users", {api_->Handler(&M365BackupAPI::GetTaskUsers)});
    task.PATCH("/user-backups", {api_->TaskPoolReady(), api_->Handler(&M365BackupAPI::UpdateTaskUserBackups)});
    task.POST("/run-backup", {api_->TaskPoolReady(), api_->Handler(&M365BackupAPI::TriggerTaskBackup)});
    task.DELETE("/users/:userId/delete-data", {api_->TaskPoolReady(), api_->Handler(&M365BackupAPI::DeleteTaskUserData)});
    task.GET("/locked-probe", {api_->TaskPoolReady(), api_->EncryptionLock(), [](GroupContext& c) {
               c.Writer().WriteHeader(204);
             }});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
  }

  vask::http::server::testing::ClientResponse Do(std::string_view method, std::string_view target,
                                                 std::string_view body = {}) {
    return testing::DoJSON(server_->Port(), method, target, body);
  }
  static std::string Msg(const vask::http::server::testing::ClientResponse& r) { return testing::ErrMsg(r); }
  json Users(const model::M365BackupTask& t) {
    auto r = Do("GET", "/api/v2/m365-backup/tasks/" + t.id + "/users");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["data"];
  }
  static json Entry(const json& users, const std::string& id) {
    for (const auto& u : users) {
      if (u["id"] == id) return u;
    }
    return nullptr;
  }

  std::atomic<int> pool_state{2};
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(M365BackupAPITest, EnableRunAndWatchAUsersBackup) {
  AddUser("u1", 40);
  AddUser("u2", 1);
  svc->Start();
  SyncUsers();
  model::M365BackupTask t = Create("task");
  const std::string base = "/api/v2/m365-backup/tasks/" + t.id;

  json before = Users(t);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(Entry(before, "u1")["status"], "no-backup-yet");
  EXPECT_EQ(Entry(before, "u1")["enabled"], false);
  EXPECT_TRUE(Entry(before, "u1")["lastBackup"].is_null());

  EXPECT_EQ(Do("PATCH", base + "/user-backups", R"({"enableAllUsers": true})").status, 204);
  EXPECT_EQ(Do("PATCH", base + "/user-backups", R"({"disableUsers": ["u2"]})").status, 204);
  // The first file's download waits, so the run is seen running.
  Fault("/v1.0/users/u1/drive/root/delta", "delay", 1, 200, 1500);
  EXPECT_EQ(Do("POST", base + "/run-backup").status, 204);
  ASSERT_TRUE(Eventually([&] { return Entry(Users(t), "u1")["status"] == "in-progress"; }, 10s));
  ASSERT_TRUE(Eventually([&] { return Entry(Users(t), "u1")["status"] == "successful"; }, 30s));
  json u1 = Entry(Users(t), "u1");
  EXPECT_EQ(u1["enabled"], true);
  EXPECT_GE(u1["backupItemCount"].get<int>(), 40);
  EXPECT_EQ(u1["dataSize"], 40 * 1000);
  EXPECT_TRUE(u1["errorCode"].is_null());
  EXPECT_TRUE(u1["lastBackup"].is_string());
  json u2 = Entry(Users(t), "u2");
  EXPECT_EQ(u2["enabled"], false);
  EXPECT_EQ(u2["status"], "no-backup-yet");

  // Chosen users only.
  EXPECT_EQ(Do("POST", base + "/run-backup", R"({"userIds": ["u1"]})").status, 204);
  ASSERT_TRUE(Eventually([&] { return State(t, "u1").latest_version == 2 && Finished(t, "u1"); }));
  // An unknown user's data deletion changes nothing.
  EXPECT_EQ(Do("DELETE", base + "/users/nobody/delete-data").status, 204);
}

TEST_F(M365BackupAPITest, BadBodiesAndGuardsAnswerBeforeAnyChange) {
  AddUser("u1", 1);
  svc->Start();
  SyncUsers();
  model::M365BackupTask t = Create("task");
  const std::string base = "/api/v2/m365-backup/tasks/" + t.id;
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string msg;
  };
  const std::string missing = "/api/v2/m365-backup/tasks/00000000-0000-0000-0000-000000000001";
  for (const Case& c : std::vector<Case>{
           {"PATCH", base + "/user-backups", "{", 400, "invalid request body"},
           {"PATCH", base + "/user-backups", R"({"enableUsers": "u1"})", 400, "invalid request body"},
           {"PATCH", base + "/user-backups", R"({"enableAllUsers": "yes"})", 400, "invalid request body"},
           {"POST", base + "/run-backup", R"({"userIds": [1]})", 400, "invalid request body"},
           {"POST", base + "/run-backup", "[]", 400, "invalid request body"},
           {"POST", missing + "/run-backup", "", 404, "task not found"},
           {"POST", "/api/v2/m365-backup/tasks/not-a-uuid/run-backup", "", 404, "task not found"},
           {"DELETE", missing + "/users/u1/delete-data", "", 404, "task not found"},
           {"GET", missing + "/users", "", 404, "task not found"},
           {"GET", "/api/v2/m365-backup/tasks/not-a-uuid/users", "", 404, "task not found"},
       }) {
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(Msg(r), c.msg) << c.path << " " << c.body;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_task_service_backup_states WHERE enabled"), 0) << "nothing was enabled";

  pool_state = 1;
  auto r = Do("POST", base + "/run-backup");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Msg(r), "storage pool not ready");
  pool_state = 2;

  model::M365BackupTask elsewhere = Create("elsewhere");
  db().Exec("UPDATE m365_backup_tasks SET storage_pool_id = 'pool-unknown' WHERE id = $1::uuid", {elsewhere.id});
  r = Do("POST", "/api/v2/m365-backup/tasks/" + elsewhere.id + "/run-backup");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Msg(r), "storage pool unavailable");
}

TEST_F(M365BackupAPITest, ALockedPoolAnswersTheLockedEnvelope) {
  AddUser("u1", 1);
  svc->Start();
  SyncUsers();
  model::M365BackupTask enc = Create("enc", "pool-1", /*encrypted=*/true);
  model::M365BackupTask plain = Create("plain");
  keys->locked.insert("pool-1");

  auto guard = Do("GET", "/api/v2/m365-backup/tasks/" + enc.id + "/locked-probe");
  EXPECT_EQ(guard.status, 403);
  json g = json::parse(guard.body);
  EXPECT_EQ(g["err"]["code"], "ErrStoragePoolLocked");
  EXPECT_EQ(g["err"]["msg"], std::string(kStoragePoolLockedMessage));
  EXPECT_EQ(g["storagePoolId"], "pool-1");
  EXPECT_EQ(Do("GET", "/api/v2/m365-backup/tasks/" + plain.id + "/locked-probe").status, 204)
      << "an unencrypted task passes the lock guard";

  auto open = Do("POST", "/api/v2/m365-backup/tasks/" + enc.id + "/run-backup");
  EXPECT_EQ(open.status, 403) << open.body;
  json o = json::parse(open.body);
  EXPECT_EQ(o["err"]["code"], "ErrStoragePoolLocked");
  EXPECT_FALSE(o.contains("storagePoolId")) << "not known where the task is opened";
}

TEST_F(M365BackupAPITest, ErrorListsAreServedFromBeneathTheTaskOnly) {
  AddUser("u1", 1);
  svc->Start();
  SyncUsers();
  model::M365BackupTask t = Create("task");
  svc->OpenTask(t.id)->EnableUsers({});
  const std::string dir = TaskDir(t);
  const std::string log_path = dir + "/users/u1-drive-errors.log";
  std::ofstream(log_path) << "item failed\n";
  const std::string secret_path = root + "/secret.txt";
  std::ofstream(secret_path) << "not for you\n";
  auto set_state = [&](const std::string& path) {
    db().Exec("UPDATE m365_task_service_backup_states SET status = 3, error_count = 1, error_file_path = $1, "
              "last_backup_time = '2025-03-07 14:03:09+00' WHERE task_id = $2::uuid AND entity_id = 'u1'",
              {path, t.id});
  };
  set_state(log_path);
  const std::string base = "/api/v2/m365-backup/error-lists/";
  auto ok = Do("GET", base + t.id + "/u1-drive.log");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "item failed\n");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.headers.Get("Content-Disposition").rfind("attachment; filename*=utf-8''M365_Backup_Name%20u1_", 0), 0u)
      << ok.headers.Get("Content-Disposition");

  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"", 400},
           {std::string(257, 'a'), 400},
           {t.id + "/a/b-drive.log", 400},
           {t.id + "/u1-mailbox.log", 400},
           {"not-a-uuid/u1-drive.log", 400},
           {"..", 400},
           {"%2e%2e/%2e%2e/secret.txt", 400},
           {t.id + "/u1%00-drive.log", 400},
           {t.id + "/..-drive.log", 404},
           {t.id + "/nobody-drive.log", 404},
           {"00000000-0000-0000-0000-000000000001/u1-drive.log", 404},
       }) {
    auto r = Do("GET", base + c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.body.find("not for you"), std::string::npos) << c.path;
  }

  // A planted link in the task's folder is not followed.
  const std::string link = dir + "/users/planted.log";
  std::filesystem::create_symlink(secret_path, link);
  set_state(link);
  auto planted = Do("GET", base + t.id + "/u1-drive.log");
  EXPECT_EQ(planted.status, 404) << planted.body;
  EXPECT_EQ(planted.body.find("not for you"), std::string::npos);
  // A stored path outside the task is refused.
  set_state(secret_path);
  auto outside = Do("GET", base + t.id + "/u1-drive.log");
  EXPECT_EQ(outside.status, 500);
  EXPECT_EQ(outside.body.find("not for you"), std::string::npos);
  // A clean last backup has no error list.
  db().Exec("UPDATE m365_task_service_backup_states SET error_count = 0 WHERE task_id = $1::uuid", {t.id});
  auto none = Do("GET", base + t.id + "/u1-drive.log");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Msg(none), "no error file available");
}

TEST(ErrorListPathTest, SplitsTaskUserAndService) {
  const std::string task = "8f1c0000-aaaa-4bbb-8ccc-000000000001";
  svc::ErrorListPath p = svc::ParseErrorListPath(task + "/8f1c-aa-3b-drive.log");
  EXPECT_EQ(p.task_id, task);
  EXPECT_EQ(p.user_id, "8f1c-aa-3b");
  for (const std::string& bad : std::vector<std::string>{task + "/u-mailbox.log", task + "/a/b-drive.log", task + "/-drive.log",
                                task + "/u-.log", task + "/u-drive.txt", "/u-drive.log", task + "/", "x/u-drive.log"}) {
    EXPECT_THROW(svc::ParseErrorListPath(bad), vask::errors::Error) << bad;
  }
}

TEST(AggregateUserStatusTest, FirstMatchWins) {
  auto state = [](model::Status st, bool ran, int priority = 0, bool deleting = false) {
    model::BackupState s;
    s.enabled = true;
    s.status = st;
    if (ran) s.last_backup_time = std::chrono::system_clock::now();
    s.trigger_priority = priority;
    s.data_deleting = deleting;
    return s;
  };
  using S = model::Status;
  struct Case {
    std::vector<model::BackupState> states;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "no-backup-yet"},
           {{state(S::kInProgress, false), state(S::kFailed, true)}, "in-progress"},
           {{state(S::kIdle, false, 10)}, "no-backup-yet"},
           {{state(S::kFailed, true), state(S::kSucceeded, true)}, "partially-successful"},
           {{state(S::kFailed, true)}, "failed"},
           {{state(S::kCancelled, true)}, "successful"},
           {{state(S::kResumed, true, 100)}, "waiting"},
           {{state(S::kIdle, true, 0, true)}, "data-deleting"},
       }) {
    svc::UserWithStates u;
    u.states = c.states;
    EXPECT_EQ(AggregateUserStatus(u), c.want);
  }
}

TEST(DownloadNameTest, NamesUserAndCompletion) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  EXPECT_EQ(ErrorListDownloadName("Ann", at), "M365_Backup_Ann_Mar-07-2025_14-03-09.log");
  EXPECT_EQ(PathSegmentEscape("Ann's file/x y"), "Ann%27s%20file%2Fx%20y");
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
