#include "internal/api/m365backupapi/encryption_handlers.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/eventcenter/center.h"
#include "internal/model/user.h"
#include "internal/notification/manager.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::m365backupapi {
namespace {

using nlohmann::json;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
using protect::m365backup::service::testing::Eventually;
using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
using namespace std::chrono_literals;

constexpr const char* kAdmin = "0b8f3c7e-5d1a-4c2b-9e6f-1a2b3c4d5e6f";

// What reaches the event center: legacy event types and system event
// message names, with the task names of the several-tasks events.
class RecordedEvents final : public eventcenter::EventService, public eventcenter::EventHandler {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard lk(mu);
    if (m) messages.push_back(m->GetDescriptor()->name());
  }
  void HandleEvents(const std::vector<sundrel::model::SysEvent>& events) override {
    std::lock_guard lk(mu);
    for (const auto& e : events) legacy.push_back(e.type);
  }
  std::size_t Count(const std::string& name) {
    std::lock_guard lk(mu);
    return std::count(messages.begin(), messages.end(), name) + std::count(legacy.begin(), legacy.end(), name);
  }
  std::mutex mu;
  std::vector<std::string> messages, legacy;
};

class EncryptionAPITest : public svc::testing::BackupLoopTest {
 protected:
  void SetUp() override {
    BackupLoopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    recorded = std::make_shared<RecordedEvents>();
    center = std::make_shared<eventcenter::EventCenter>(recorded);
    recorded_handle = center->Attach(recorded);
    admin.first_name = "Ada";
    admin.last_name = "Admin";
    admin.full_name = "Ada Admin";
    admin.id = sundrel::model::Uuid::MustParse(kAdmin);
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    auto notifications = std::make_shared<notification::Manager>(
        notification::ManagerDeps{.logger = log.Logger(), .service_paths = &paths_});
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base,
                .service = shared_svc_,
                .notifications = notifications,
                .events = center,
                .provision_state = [](const std::string&) { return 2; },
                .get_user = [this](const std::string& id) -> sundrel::model::NosUser {
                  if (id != kAdmin || !directory_up) throw vask::errors::Unavailable("directory down");
                  return admin;
                }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    GroupHandler as_user = [](GroupContext& c) {
      c.Set(std::string(orvane::auth::kUserKey), orvane::auth::User{.unique_id = kAdmin});
      c.Next();
    };
    auto& m365 = engine_->Group("/api/v2/m365-backup", {as_user});
    m365.POST("/tasks/encryption", {api_->Handler(&M365BackupAPI::UpdateTasksEncryption)});
    m365.GET("/tasks/:taskId", {api_->Handler(&M365BackupAPI::GetTask)});
    m365.PATCH("/tasks/:taskId", {api_->Handler(&M365BackupAPI::UpdateTask)});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    BackupLoopTest::TearDown();
  }

  // A started service and tasks whose user's drive was backed up.
  std::vector<model::M365BackupTask> Tasks(const std::vector<std::string>& names) {
    AddUser("u1", 4);
    svc->Start();
    SyncUsers();
    std::vector<model::M365BackupTask> out;
    for (const std::string& n : names) {
      model::M365BackupTask t = Create(n);
      auto task = svc->OpenTask(t.id);
      task->EnableUsers({});
      task->TriggerBackup();
      EXPECT_TRUE(Eventually([&] { return Finished(t, "u1"); }));
      task->Repo()->SealAllActivePacks();
      out.push_back(t);
    }
    return out;
  }

  vask::http::server::testing::ClientResponse Batch(const std::string& body) {
    return testing::DoJSON(server_->Port(), "POST", "/api/v2/m365-backup/tasks/encryption", body);
  }
  static std::string Entry(const std::string& id, bool on) {
    return json{{"taskId", id}, {"encryptionEnabled", on}}.dump();
  }
  // The names of the client notifications sent, in order.
  std::vector<std::string> Sent(const std::string& prefix = "M365_ENCRYPTION_MIGRATION_") {
    std::vector<std::string> out;
    for (const std::string& line : log.Lines()) {
      const auto at = line.find("Send ws event " + prefix);
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + 14);
      out.push_back(rest.substr(0, rest.find_first_of(" ,:")));
    }
    return out;
  }
  bool Completed(const std::string&) {
    auto s = Sent();
    return std::count(s.begin(), s.end(), "M365_ENCRYPTION_MIGRATION_COMPLETED") > 0;
  }

  sundrel::model::NosUser admin;
  std::atomic<bool> directory_up{true};
  std::shared_ptr<RecordedEvents> recorded;
  std::shared_ptr<eventcenter::EventCenter> center;
  vask::observer::hooks::Handle recorded_handle;
  zdpath::ServicePaths paths_;  // the notifications': the legacy folders
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(EncryptionAPITest, BadBodiesAreRefused) {
  for (const char* body : {"", "{}", R"({"tasks": []})", R"({"tasks": [{}]})", R"({"tasks": [{"taskId": 5}]})",
                           R"({"tasks": [{"taskId": "x", "encryptionEnabled": "yes"}]})", "[1]"}) {
    auto r = Batch(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(testing::ErrMsg(r), "invalid request body") << body;
  }
}

TEST_F(EncryptionAPITest, TwoTasksEncryptedInOneRequestGiveOneEventAndANotificationEach) {
  std::vector<model::M365BackupTask> t = Tasks({"alpha", "beta"});
  auto r = Batch(R"({"tasks": [)" + Entry(t[0].id, true) + "," + Entry(t[1].id, true) + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["message"], "Successfully started encryption update for 2 tasks");
  ASSERT_EQ(j["results"].size(), 2u);
  EXPECT_EQ(j["results"][0], (json{{"taskId", t[0].id}, {"success", true}}));
  ASSERT_TRUE(Eventually([&] { return recorded->Count("M365TaskEncryptedMultipleV1") == 1; }));
  EXPECT_TRUE(Eventually([&] { return recorded->Count("m365TaskEncryptedMultiple") == 1; }));
  EXPECT_EQ(recorded->Count("M365TaskEncryptedV1"), 0u);
  auto sent = Sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "M365_ENCRYPTION_MIGRATION_COMPLETED"), 2);
  EXPECT_GE(std::count(sent.begin(), sent.end(), "M365_ENCRYPTION_MIGRATION_PROGRESS"), 2);
  for (const auto& task : t) EXPECT_TRUE(svc->GetTask(task.id).encryption_enabled);

  // A flag that already has the value counts as started, with nothing after.
  r = Batch(R"({"tasks": [)" + Entry(t[0].id, true) + "]}");
  EXPECT_EQ(r.status, 200) << r.body;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorded->Count("M365TaskEncryptedV1"), 0u);
  EXPECT_EQ(recorded->Count("M365TaskEncryptedMultipleV1"), 1u);
}

TEST_F(EncryptionAPITest, MissingAndLockedTasksAreListedAsFailures) {
  std::vector<model::M365BackupTask> t = Tasks({"alpha"});
  const std::string missing = "11111111-2222-3333-4444-555555555555";
  auto r = Batch(R"({"tasks": [)" + Entry(t[0].id, true) + "," + Entry(missing, true) + "]}");
  ASSERT_EQ(r.status, 207) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["message"], "Partially started: 1 succeeded, 1 failed");
  EXPECT_EQ(j["results"][1], (json{{"taskId", missing}, {"success", false}, {"error", "task not found"}}));
  // The answer to the byte: key order, and <, > and & escaped.
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"message":"Partially started: 1 succeeded, 1 failed","results":[{"taskId":")" + t[0].id +
                        R"(","success":true},{"taskId":")" + missing +
                        R"(","success":false,"error":"task not found"}]})");
  ASSERT_TRUE(Eventually([&] { return recorded->Count("M365TaskEncryptedV1") == 1; }));

  r = Batch(R"({"tasks": [)" + Entry(missing, false) + "]}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["message"], "Failed to update any tasks");
  r = Batch(R"({"tasks": [)" + Entry("<a&b>", false) + "]}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"message":"Failed to update any tasks","results":[{"taskId":"\u003ca\u0026b\u003e",)"
                    R"("success":false,"error":"task not found"}]})");

  keys->locked.insert("pool-1");
  r = Batch(R"({"tasks": [)" + Entry(t[0].id, false) + "]}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["results"][0],
            (json{{"taskId", t[0].id}, {"success", false}, {"error", "storage pool is locked"}}));
  EXPECT_TRUE(svc->GetTask(t[0].id).encryption_enabled);
}

TEST_F(EncryptionAPITest, APatchMigratesTheTaskAndItsAnswerShowsTheMigration) {
  std::vector<model::M365BackupTask> t = Tasks({"alpha"});
  const std::string path = "/api/v2/m365-backup/tasks/" + t[0].id;
  auto r = testing::DoJSON(server_->Port(), "GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(json::parse(r.body).contains("encryptionMigrationState"));

  r = testing::DoJSON(server_->Port(), "PATCH", path, R"({"encryptionEnabled": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(Eventually([&] { return recorded->Count("M365TaskEncryptedV1") == 1; }));
  EXPECT_TRUE(Eventually([&] { return recorded->Count("m365TaskEncrypted") == 1; }));
  r = testing::DoJSON(server_->Port(), "GET", path);
  json state = json::parse(r.body)["encryptionMigrationState"];
  EXPECT_EQ(state["status"], "completed") << r.body;
  EXPECT_EQ(state["targetState"], "encrypt");
  EXPECT_EQ(state["progress"], 1.0);
  EXPECT_FALSE(state.contains("eta"));
  EXPECT_FALSE(state.contains("lastError"));
  EXPECT_TRUE(state.contains("startedAt") && state.contains("completedAt"));
  EXPECT_EQ(svc->OpenTask(t[0].id)->EncryptionDiskStateExhaustive(), protect::repository::v2::DiskEncryptionState::kEncrypted);
  // The state of a task that is not open is read from its repository.
  svc->CloseTask(t[0].id);
  std::optional<svc::MigrationStateResponse> closed = svc->GetMigrationStateForAPI(t[0].id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, "completed");
  EXPECT_FALSE(svc->Manager().FindOpenTask(t[0].id));
}

TEST_F(EncryptionAPITest, WithoutTheActingUserNoEventsButTheNotificationsGoOut) {
  std::vector<model::M365BackupTask> t = Tasks({"alpha"});
  directory_up = false;
  auto r = Batch(R"({"tasks": [)" + Entry(t[0].id, true) + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(Eventually([&] { return Completed(t[0].id); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorded->Count("M365TaskEncryptedV1"), 0u);
  bool warned = false;
  for (const auto& line : log.Lines()) {
    warned |= line.find("batch encryption started but audit event skipped: failed to get admin user") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST(SendM365BatchEncryptionEventTest, FailuresAreReportedOneByOne) {
  auto recorded = std::make_shared<RecordedEvents>();
  auto center = std::make_shared<eventcenter::EventCenter>(recorded);
  auto recorded_handle = center->Attach(recorded);
  vask::logger::testing::LogCapture log;
  sundrel::model::NosUser user;
  user.full_name = "Ada Admin";
  svc::TaskMigrationResult bad{"t1", "one", "decrypt", svc::MigrationError(svc::kErrMigrationInterrupted)};
  SendM365BatchEncryptionEvent(center.get(), {}, {bad, bad}, false, user, log.Logger());
  ASSERT_TRUE(Eventually([&] { return recorded->Count("M365TaskDecryptionOtherReasonV1") == 2; }));
  EXPECT_TRUE(Eventually([&] { return recorded->Count("m365TaskDecryptionFailedOtherReason") == 2; }));
  EXPECT_EQ(recorded->Count("M365TaskDecryptedV1"), 0u);
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
