#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/model/user.h"
#include "orvane/auth/user.h"
#include "internal/protect/m365backup/service/service_testing.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::m365backupapi {
namespace {

using nlohmann::json;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
namespace store = protect::m365backup::store;
using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;

constexpr const char* kMona = "0b8f3c7e-5d1a-4c2b-9e6f-1a2b3c4d5e6f";
constexpr const char* kTasks = "/api/v2/m365-backup/tasks";

class TaskHandlersTest : public svc::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sundrel::model::NosUser mona;
    mona.first_name = "Mona";
    mona.last_name = "Lee";
    mona.full_name = "Mona Lee";
    directory[kMona] = mona;
    Serve();
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    ServiceTest::TearDown();
  }

  void Serve() {
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base,
                .service = shared_svc_,
                .provision_state =
                    [this](const std::string& pool) {
                      if (pool == "pool-unknown") throw vask::errors::NotFound("pool not found");
                      return pool_state.load();
                    },
                .get_user =
                    [this](const std::string& id) {
                      auto it = directory.find(id);
                      if (it == directory.end()) throw vask::errors::NotFound("user not found");
                      return it->second;
                    },
                .path_usage =
                    [this](const std::string& path) -> std::int64_t {
                      if (usage_fails) throw vask::errors::Unavailable("quota unavailable");
                      std::lock_guard lock(mu);
                      usage_paths.push_back(path);
                      return 4096;
                    }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    // The authenticated user, as the frame's authentication leaves it.
    GroupHandler as_user = [this](GroupContext& c) {
      if (!acting.empty()) c.Set(std::string(orvane::auth::kUserKey), orvane::auth::User{.unique_id = acting});
      c.Next();
    };
    auto& m365 = engine_->Group("/api/v2/m365-backup", {as_user});
    m365.POST("/tasks", {api_->Handler(&M365BackupAPI::CreateTask)});
    m365.GET("/tasks", {api_->Handler(&M365BackupAPI::GetTasks)});
    m365.DELETE("/tenants/:tenantID", {api_->Handler(&M365BackupAPI::DeleteTenant)});
    auto& task = m365.Group("/tasks/:taskId");
    task.GET("", {api_->Handler(&M365BackupAPI::GetTask)});
    task.PATCH("", {api_->Handler(&M365BackupAPI::UpdateTask)});
    task.DELETE("", {api_->Handler(&M365BackupAPI::DeleteTask)});
    task.GET("/users", {api_->Handler(&M365BackupAPI::GetTaskUsers)});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
  }

  vask::http::server::testing::ClientResponse Do(std::string_view method, std::string_view target,
                                                 std::string_view body = {}) {
    return testing::DoJSON(server_->Port(), method, target, body);
  }
  static std::string Msg(const vask::http::server::testing::ClientResponse& r) { return testing::ErrMsg(r); }
  // A task made over POST /tasks; its answer.
  json Post(const json& body) {
    auto r = Do("POST", kTasks, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Get(const std::string& target) {
    auto r = Do("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  static json Body(const std::string& name, json extra = json::object()) {
    json b = {{"name", name}, {"tenantId", store::testing::kTenant}, {"storagePoolId", "pool-1"}};
    b.update(extra);
    return b;
  }
  std::int64_t Tasks() { return Count("SELECT COUNT(*) FROM m365_backup_tasks"); }

  std::atomic<int> pool_state{2};
  std::string acting = kMona;
  std::map<std::string, sundrel::model::NosUser> directory;
  std::atomic<bool> usage_fails{false};
  std::vector<std::string> usage_paths;
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(TaskHandlersTest, CreateReadListAndDeleteATask) {
  // Only the tenant, and a disabled schedule: a task without schedule.
  json plain = Post(Body("plain", {{"schedule", {{"enable", false}}}, {"autoEnableNewUsers", true}}));
  EXPECT_EQ(plain["tenantId"], store::testing::kTenant);
  EXPECT_EQ(plain["service"], "drive");
  EXPECT_EQ(plain["schedule"]["enable"], false);
  EXPECT_FALSE(plain.contains("nextTriggerTime"));
  EXPECT_FALSE(plain.contains("retentionPolicy"));
  EXPECT_FALSE(plain.contains("userStatistics")) << "only GET /tasks/:taskId counts users";
  EXPECT_EQ(plain["autoEnableNewUsers"], true);
  EXPECT_EQ(plain["encryptionLocked"], false);
  EXPECT_TRUE(plain["createdAt"].is_string());
  const std::string id = plain["id"];
  EXPECT_TRUE(std::filesystem::is_directory(PoolPath() + "/.m365_backups/tasks/" + id + "/users"));
  EXPECT_EQ(svc->GetTask(id).created_by_user_id.value_or(""), kMona);
  EXPECT_EQ(events->Count("M365BackupTaskCreatedV1"), 1);
  // A task's answer to the byte.
  auto exact = Do("GET", std::string(kTasks) + "/" + id);
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The creation time is the stored one.
  const std::string created = json::parse(exact.body, nullptr, false).value("createdAt", "");
  EXPECT_EQ(exact.body,
            R"({"id":")" + id +
                R"(","tenantId":"tenant-a","name":"plain","storagePoolId":"pool-1","service":"drive",)"
                R"("schedule":{"enable":false,"firstRunTime":"","interval":0,"lastRunTime":"","monthdays":"",)"
                R"("weekdays":""},"immutabilityEnabled":false,"autoEnableNewUsers":true,"ncsBackupEnabled":false,)"
                R"("encryptionEnabled":false,"encryptionLocked":false,"userStatistics":{"enabledCount":0,)"
                R"("disabledCount":0,"neverEnabledCount":0},"createdAt":")" +
                created + R"("})");

  // Only the application: the task takes the application's tenant.
  json by_app = Post({{"name", "by-app"},
                      {"applicationId", "app-a"},
                      {"storagePoolId", "pool-1"},
                      {"service", "drive"},
                      {"schedule",
                       {{"enable", true}, {"interval", 60}, {"weekdays", "1,3,5"}, {"firstRunTime", "09:00"},
                        {"lastRunTime", "17:00"}}},
                      {"retentionPolicy", {{"keepDays", 30}}}});
  EXPECT_EQ(by_app["tenantId"], store::testing::kTenant);
  EXPECT_TRUE(by_app["nextTriggerTime"].is_string());
  EXPECT_EQ(by_app["schedule"]["weekdays"], "1,3,5");
  EXPECT_EQ(by_app["retentionPolicy"], json({{"keepCount", nullptr}, {"keepDays", 30}}));

  // A user whose directory entry cannot be read gets a task without event.
  acting = "not-a-uuid";
  Post(Body("anonymous"));
  EXPECT_EQ(events->Count("M365BackupTaskCreatedV1"), 2);
  acting = kMona;

  AddUsers({MakeUser("u1", "Ann"), MakeUser("u2", "Bob"), MakeUser("u3", "Cy")});
  svc->OpenTask(id)->EnableUsers({"u1"});
  json one = Get(std::string(kTasks) + "/" + id);
  EXPECT_EQ(one["userStatistics"], json({{"enabledCount", 1}, {"disabledCount", 0}, {"neverEnabledCount", 2}}));

  json list = Get(kTasks)["tasks"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "plain");
  EXPECT_EQ(list[1]["name"], "by-app");
  for (const auto& t : list) EXPECT_FALSE(t.contains("usage"));

  auto del = Do("DELETE", std::string(kTasks) + "/" + id);
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_TRUE(del.body.empty());
  EXPECT_FALSE(std::filesystem::exists(PoolPath() + "/.m365_backups/tasks/" + id));
  EXPECT_EQ(events->Count("M365BackupTaskDeletedV1"), 1);
  EXPECT_EQ(Do("DELETE", std::string(kTasks) + "/" + id).status, 404);
  EXPECT_EQ(Do("GET", std::string(kTasks) + "/" + id).status, 404);
  EXPECT_EQ(Tasks(), 2);
}

TEST_F(TaskHandlersTest, BadCreationsAnswerBeforeAnythingIsMade) {
  struct Case {
    json body;
    int status;
    std::string msg;
  };
  const json both = {{"keepCount", 3}, {"keepDays", 30}};
  for (const Case& c : std::vector<Case>{
           {"{", 400, "invalid request body"},
           {json::array(), 400, "invalid request body"},
           {{{"tenantId", store::testing::kTenant}, {"storagePoolId", "pool-1"}}, 400, "invalid request body"},
           {Body("  "), 400, "invalid request body"},
           {Body("t", {{"storagePoolId", ""}}), 400, "invalid request body"},
           {Body("t", {{"tenantId", " "}}), 400, "invalid request body"},
           {Body("t", {{"service", "mailbox"}}), 400, "invalid request body"},
           {Body("t", {{"immutabilityEnabled", "yes"}}), 400, "invalid request body"},
           {Body("t", {{"schedule", {{"interval", "60"}}}}), 400, "invalid request body"},
           {Body("t", {{"retentionPolicy", {{"keepDays", 4000}}}}), 400, "invalid request body"},
           {{{"name", "t"}, {"storagePoolId", "pool-1"}}, 400, "request body validation failed"},
           {Body("t", {{"retentionPolicy", both}}), 400, "request body validation failed"},
           {Body("t", {{"schedule", {{"enable", true}, {"interval", 0}, {"weekdays", "*"},
                                     {"firstRunTime", "02:00"}, {"lastRunTime", "02:00"}}}}),
            400, "request body validation failed"},
           {Body("t", {{"tenantId", "tenant-b"}}), 400, "request body validation failed"},
           {Body("t", {{"applicationId", "app-nobody"}}), 400, "request body validation failed"},
           {Body("t", {{"applicationId", "app-a"}, {"tenantId", "tenant-other"}}), 400,
            "request body validation failed"},
           {Body("t", {{"schedule", {{"enable", true}, {"interval", 60}, {"weekdays", "*"},
                                     {"firstRunTime", "10:30"}, {"lastRunTime", "10:15"}}}}),
            400, "invalid schedule"},
           {Body("t", {{"storagePoolId", "pool-unknown"}}), 400, "storage pool unavailable"},
       }) {
    const std::string text = c.body.is_string() ? c.body.get<std::string>() : c.body.dump();
    auto r = Do("POST", kTasks, text);
    EXPECT_EQ(r.status, c.status) << text << " " << r.body;
    EXPECT_EQ(Msg(r), c.msg) << text;
  }
  pool_state = 1;
  auto r = Do("POST", kTasks, Body("t").dump());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Msg(r), "storage pool not ready");
  EXPECT_EQ(Tasks(), 0);
  EXPECT_FALSE(std::filesystem::exists(PoolPath() + "/.m365_backups/tasks") &&
               !std::filesystem::is_empty(PoolPath() + "/.m365_backups/tasks"));
  EXPECT_EQ(events->Count("M365BackupTaskCreatedV1"), 0);
}

TEST_F(TaskHandlersTest, ExpansionsAreTrimmedAndAddedPerTask) {
  const std::string a = Post(Body("a"))["id"];
  const std::string b = Post(Body("b"))["id"];
  AddUsers({MakeUser("u1", "Ann"), MakeUser("u2", "Bob")});
  svc->OpenTask(a)->EnableUsers({});
  db().Exec("UPDATE m365_task_service_backup_states SET status = 3, last_backup_time = '2025-03-07 14:03:09+00' "
            "WHERE task_id = $1::uuid AND entity_id = 'u1'",
            {a});

  json list = Get(std::string(kTasks) + "?expand=usage,%20userStatusCount,%20bogus");
  ASSERT_EQ(list["tasks"].size(), 2u);
  for (const auto& t : list["tasks"]) {
    EXPECT_EQ(t["usage"], 4096) << t.dump();
    EXPECT_TRUE(t["userStatusCount"].is_object()) << t.dump();
    EXPECT_FALSE(t.contains("lastBackupTime"));
    EXPECT_FALSE(t.contains("createdBy"));
  }
  EXPECT_EQ(list["tasks"][1]["userStatusCount"], json::object()) << "no user enabled in b";
  EXPECT_NE(list["tasks"][0]["userStatusCount"], json::object());
  EXPECT_EQ(usage_paths.front(), PoolPath() + "/.m365_backups/tasks/" + a);

  json full = Get(std::string(kTasks) + "?expand=lastBackupTime,createdBy");
  EXPECT_EQ(full["tasks"][0]["lastBackupTime"].get<std::string>().rfind("2025-03-07T14:03:09", 0), 0u)
      << full.dump();
  EXPECT_FALSE(full["tasks"][1].contains("lastBackupTime"));
  EXPECT_EQ(full["tasks"][0]["createdBy"],
            json({{"id", kMona}, {"firstName", "Mona"}, {"lastName", "Lee"}, {"fullName", "Mona Lee"}}));

  json one = Get(std::string(kTasks) + "/" + a + "?expand=%20lastBackupTime%20,createdBy,usage");
  EXPECT_TRUE(one["lastBackupTime"].is_string());
  EXPECT_EQ(one["createdBy"]["id"], kMona);
  EXPECT_EQ(one["usage"], 4096);
  EXPECT_FALSE(one.contains("userStatusCount"));

  // A quota that cannot be read is 0, never a failed request; a creator the
  // directory no longer knows is left out.
  usage_fails = true;
  directory.clear();
  json again = Get(std::string(kTasks) + "/" + b + "?expand=usage,createdBy");
  EXPECT_EQ(again["usage"], 0);
  EXPECT_FALSE(again.contains("createdBy"));
  bool logged = false;
  for (const auto& line : log.Lines()) logged = logged || line.find("failed to get quota for M365 task " + b) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TaskHandlersTest, ATaskOfAPoolThatIsNotReadyReadsWithoutStatistics) {
  const std::string id = Post(Body("t"))["id"];
  not_ready.insert("pool-1");
  json one = Get(std::string(kTasks) + "/" + id + "?expand=usage");
  EXPECT_EQ(one["id"], id);
  EXPECT_FALSE(one.contains("userStatistics"));
  EXPECT_FALSE(one.contains("usage")) << "no expansions without statistics";
  for (const std::string& missing : {std::string("00000000-0000-0000-0000-000000000001"), std::string("not-a-uuid")}) {
    auto r = Do("GET", std::string(kTasks) + "/" + missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(Msg(r), "task not found");
  }
}

TEST_F(TaskHandlersTest, PatchChangesOnlyThePresentKeys) {
  const std::string id = Post(Body("t", {{"retentionPolicy", {{"keepCount", 5}}}, {"immutabilityEnabled", true}}))["id"];
  const std::string path = std::string(kTasks) + "/" + id;
  auto r = Do("PATCH", path,
              json({{"name", "renamed"},
                    {"schedule", {{"enable", true}, {"interval", 60}, {"weekdays", "*"}, {"firstRunTime", "02:30"},
                                  {"lastRunTime", "02:30"}}}})
                  .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json after = json::parse(r.body);
  EXPECT_EQ(after["name"], "renamed");
  EXPECT_EQ(after["schedule"]["enable"], true);
  EXPECT_EQ(after["schedule"]["interval"], 0) << "one run a day";
  EXPECT_TRUE(after["nextTriggerTime"].is_string());
  EXPECT_EQ(after["retentionPolicy"]["keepCount"], 5) << "kept";
  EXPECT_EQ(after["immutabilityEnabled"], true) << "kept";
  EXPECT_EQ(Get(path)["name"], "renamed");
  // The users of a scheduled task carry its next run.
  AddUsers({MakeUser("u1", "Ann")});
  svc->OpenTask(id)->EnableUsers({});
  json users = Get(path + "/users")["data"];
  ASSERT_EQ(users.size(), 1u) << users.dump();
  EXPECT_TRUE(users[0]["nextBackup"].is_string()) << users.dump();
  EXPECT_EQ(events->Count("M365BackupTaskUpdatedV1"), 1);

  r = Do("PATCH", path, R"({"schedule": {"enable": false}, "autoEnableNewUsers": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  after = json::parse(r.body);
  EXPECT_EQ(after["schedule"]["enable"], false);
  EXPECT_FALSE(after.contains("nextTriggerTime"));
  EXPECT_EQ(after["autoEnableNewUsers"], true);
  EXPECT_FALSE(svc->GetTask(id).schedule.has_value());

  struct Case {
    std::string target, body;
    int status;
    std::string msg;
  };
  for (const Case& c : std::vector<Case>{
           {path, "{", 400, "invalid request body"},
           {path, R"({"name": " "})", 400, "invalid request body"},
           {path, R"({"encryptionEnabled": 1})", 400, "invalid request body"},
           {path, R"({"schedule": {"enable": true, "interval": 0, "weekdays": "*"}})", 400, "invalid schedule"},
           {path, R"({"retentionPolicy": {"keepCount": 1, "keepDays": 2}})", 400, "invalid schedule"},
           {path,
            R"({"schedule": {"enable": true, "interval": 60, "weekdays": "*", "firstRunTime": "10:30", "lastRunTime": "10:15"}})",
            400, "invalid schedule"},
           {std::string(kTasks) + "/00000000-0000-0000-0000-000000000001", R"({"name": "x"})", 404, "task not found"},
           {std::string(kTasks) + "/nope", R"({"name": "x"})", 404, "task not found"},
       }) {
    auto got = Do("PATCH", c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.body << " " << got.body;
    EXPECT_EQ(Msg(got), c.msg) << c.body;
  }
  EXPECT_EQ(svc->GetTask(id).name, "renamed");
}

TEST_F(TaskHandlersTest, EncryptionChangesOnALockedPoolAreRefused) {
  const std::string enc = Post(Body("enc", {{"encryptionEnabled", true}}))["id"];
  const std::string plain = Post(Body("plain"))["id"];
  keys->locked.insert("pool-1");
  EXPECT_EQ(Get(std::string(kTasks) + "/" + enc)["encryptionLocked"], true);
  EXPECT_EQ(Get(std::string(kTasks) + "/" + plain)["encryptionLocked"], false);

  // Only the name, or the flag at its current value: no encryption change.
  auto r = Do("PATCH", std::string(kTasks) + "/" + enc, R"({"name": "enc2", "encryptionEnabled": true})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(svc->GetTask(enc).name, "enc2");

  r = Do("PATCH", std::string(kTasks) + "/" + enc, R"({"name": "enc3", "encryptionEnabled": false})");
  EXPECT_EQ(r.status, 403) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["err"]["code"], "ErrStoragePoolLocked");
  EXPECT_EQ(j["err"]["msg"], "Storage pool is locked. Please unlock it first to change encryption settings.");
  EXPECT_EQ(j["storagePoolId"], "pool-1");
  model::M365BackupTask row = svc->GetTask(enc);
  EXPECT_EQ(row.name, "enc2") << "nothing saved";
  EXPECT_TRUE(row.encryption_enabled);

  // Unlocked, the flag changes and the task's data follows it.
  keys->locked.clear();
  r = Do("PATCH", std::string(kTasks) + "/" + plain, R"({"encryptionEnabled": true})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(svc->GetTask(plain).encryption_enabled);
}

TEST_F(TaskHandlersTest, DeletingATenantDeletesItsTasksFirst) {
  const std::string a1 = Post(Body("a1"))["id"];
  const std::string a2 = Post(Body("a2"))["id"];
  // A task of another tenant (left from an earlier registration) stays.
  model::M365BackupTask other = Create("other", "pool-1", false, "tenant-b");
  AddUsers({MakeUser("u1", "Ann")});

  // A task whose data cannot be deleted keeps the tenant's rows.
  failing_delete.insert(PoolPath() + "/.m365_backups/tasks/" + a2);
  auto r = Do("DELETE", std::string("/api/v2/m365-backup/tenants/") + store::testing::kTenant);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Msg(r), "Internal Server Error");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_applications WHERE tenant_id = $1", {store::testing::kTenant}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_users WHERE tenant_id = $1", {store::testing::kTenant}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_backup_tasks WHERE id = $1::uuid", {a2}), 1);

  failing_delete.clear();
  r = Do("DELETE", std::string("/api/v2/m365-backup/tenants/") + store::testing::kTenant);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_backup_tasks WHERE tenant_id = $1", {store::testing::kTenant}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_applications WHERE tenant_id = $1", {store::testing::kTenant}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_users WHERE tenant_id = $1", {store::testing::kTenant}), 0);
  for (const std::string& id : {a1, a2}) EXPECT_FALSE(std::filesystem::exists(PoolPath() + "/.m365_backups/tasks/" + id));
  EXPECT_EQ(svc->GetTask(other.id).name, "other");
  EXPECT_TRUE(std::filesystem::is_directory(TaskDir(other)));

  // A tenant that matches nothing is deleted too.
  EXPECT_EQ(Do("DELETE", "/api/v2/m365-backup/tenants/tenant-nobody").status, 204);
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
