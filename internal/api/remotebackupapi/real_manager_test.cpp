// The task routes over the real task manager on a real PostgreSQL: its own
// error values reach the error answers, and its events the event center.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "internal/api/remotebackupapi/task_routes_testing.h"
#include "internal/eventcenter/center.h"
#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/local_destination.h"
#include "internal/remotebackup/local_manager.h"
#include "internal/remotebackup/memory_remotes_testing.h"
#include "internal/remotebackup/transfer_testing.h"
#include "orvane/auth/user.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::remotebackupapi {
namespace {

namespace rb = remotebackup;
namespace srv = vask::http::server;
using json = nlohmann::json;
using namespace std::chrono_literals;

using rb::testing::MemoryRemotes;

// The legacy event types and system event messages that reach the center.
class Recorded final : public eventcenter::EventService, public eventcenter::EventHandler {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard lk(mu_);
    // Keeps the bare message type name, such as "BackupTaskCreatedV1", which is what the test
    // compares; a null message is skipped.
    if (m) messages.push_back(m->GetDescriptor()->name());
  }
  void HandleEvents(const std::vector<model::SysEvent>& events) override {
    std::lock_guard lk(mu_);
    for (const auto& e : events) legacy.push_back(e.type);
  }
  // Counts the system messages, not the legacy events. It locks mu_, so do not call it while
  // holding that mutex.
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return messages.size();
  }
  std::mutex mu_;
  std::vector<std::string> legacy, messages;
};

class RealManagerTest : public rb::testing::BackupDrives {
 protected:
  void SetUp() override {
    BackupDrives::SetUp();
    // The base may skip or fail the test. Nothing below is built then, which is why TearDown
    // checks tm_ before using it.
    if (IsSkipped() || HasFatalFailure()) return;
    registry_ = std::make_unique<drives::Drives>(handle());
    // The source folder "Projects" and the destination folder "backups" under the team drive's id
    // are the two places NewTask refers to, so they have to exist before a task is created.
    rb::testing::WriteFile(dir_ / "src" / "Projects" / "a.txt", "alpha");
    std::filesystem::create_directories(dir_ / team_.basic.id.String() / "backups");
    // Shared by the local server manager and the folder operator below, so both see the same local
    // destinations.
    auto dests = std::make_shared<rb::LocalDestinations>(*registry_, service_paths_, nullptr,
                                                         [](const std::string&) { return true; }, Paths());
    rb::TaskManagerDeps d;
    d.db = handle();
    d.service_paths = &service_paths_;
    d.get_user = [](const model::Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.first_name = "Ann";
      return u;
    };
    // The in-memory remotes act both as the store of configurations and as the manager of local
    // destinations.
    d.remotes = std::make_shared<rb::RemoteConfigManager>(remotes_, rb::DestinationManagers{.local = remotes_});
    d.local = std::make_shared<rb::LocalServerManager>(vask::logger::Logger(), db(), *registry_, service_paths_, dests,
                                                       rb::LocalRunSettings{}, Paths());
    d.dirs = std::make_shared<rb::DirOperator>(remotes_, remotes_, dests);
    d.console_name = [] { return std::string("Office"); };
    // A plain pointer: registry_ has to outlive the task manager.
    d.drives = registry_.get();
    d.data_path = Paths();
    d.worker.export_log_dir = (dir_ / "logs").string();
    d.worker.parallel_tasks = 1;
    d.worker.rclone_executable = "rclone";
    d.worker.rclone_config_file = (dir_ / "rclone.conf").string();
    d.is_usb = [](const std::string&) { return false; };
    d.sources = std::make_shared<rb::testing::FolderSources>(dir_ / "src");
    tm_ = rb::NewTaskManager(std::move(d));
    // Paired with StopWorker in TearDown.
    tm_->StartWorker();

    // The recorder is handed in as the reporting service and then attached as a handler as well,
    // so one object sees both kinds of event.
    center_ = std::make_shared<eventcenter::EventCenter>(recorded_);
    recorded_handle_ = center_->Attach(recorded_);
    Deps api;
    // The routes work on the real manager, so its own error values and texts are what the answers
    // are built from. The remaining callbacks are fixed answers.
    api.tasks = std::make_shared<TaskManagerService>(tm_);
    api.check_manager = [](const model::Uuid&) { return true; };
    api.directory_user = [](const model::Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.first_name = "Ann";
      return u;
    };
    // Whatever id is asked for comes back as an owner, copied from the fixture's owner with the id
    // replaced.
    api.user_details = [this](const model::Uuid& id) {
      model::User u = owner_;
      u.basic.id = id;
      u.is_owner = true;
      return u;
    };
    // Whatever the path, the source counts as lying on the shared drive "team"; together with
    // source_exists below, the routes accept NewTask's source without looking at the disk.
    api.source_location = [](const model::User&, const std::string&) {
      return SourceLocation{SourceLocation::Kind::kSharedDrive, "team"};
    };
    api.nfs_isolated = [](const std::string&) { return false; };
    api.source_exists = [](const model::User&, const std::string&) { return true; };
    // Captures the center by shared pointer instead of the fixture, so reporting does not depend
    // on the fixture's members.
    api.report = [center = center_](model::SysEvent e, std::unique_ptr<google::protobuf::Message> m) {
      center->ProcessAndReportNewEvent(std::move(e), std::move(m));
    };
    api_ = std::make_shared<RemoteBackupAPI>(std::move(api));
    router_ = vask::http::router::New("/api");
    remotebackupapi::testing::AddTaskRoutes(*router_, api_);
    // Added by hand beside the routes that AddTaskRoutes registers.
    router_->GET("/v1/remote-backup/error-lists/{taskRunId}/{filename:.*}",
                 [api = api_](vask::http::router::Context& c) { api->GetErrorList(c); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Requests run as the fixture's owner; unlike a sign-in by header, a test here cannot choose
      // another user.
      orvane::auth::User u;
      u.unique_id = owner_.basic.id.String();
      r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      router_->Router().ServeHTTP(w, r);
    });
  }
  void TearDown() override {
    // The server goes first so that no request reaches a stopped manager, and the worker stops
    // before the base takes down its own part.
    server_.reset();
    if (tm_) tm_->StopWorker();
    tm_.reset();
    BackupDrives::TearDown();
  }
  // The target starts after "/api" and includes the version. A null body, the default, is sent as
  // empty text.
  srv::testing::ClientResponse Do(std::string_view method, const std::string& target, const json& body = nullptr) {
    srv::Headers h;
    h.Set("Content-Type", "application/json");
    return srv::testing::Do(server_->Port(), method, "/api" + target, h, body.is_null() ? "" : body.dump());
  }
  // A complete create request in which the name is the one thing that varies, so two calls with
  // the same name differ in nothing and test the duplicate check.
  json NewTask(const std::string& name) {
    return {{"name", name},
            {"schedule", {{"interval", 60}, {"weekdays", "*"}, {"firstRunTime", "01:00"}, {"lastRunTime", "02:00"}}},
            {"remote", {{"type", "local"}}},
            {"sourceDirs", {"/shared/team/Projects"}},
            {"destinationDir", team_.basic.id.String() + "/backups"}};
  }

  // First of the members, so destroyed last, after the manager that points to it.
  std::unique_ptr<drives::Drives> registry_;
  std::shared_ptr<MemoryRemotes> remotes_ = std::make_shared<MemoryRemotes>();
  std::shared_ptr<rb::TaskManager> tm_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<eventcenter::EventCenter> center_;
  vask::observer::hooks::Handle recorded_handle_;
  std::shared_ptr<RemoteBackupAPI> api_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(RealManagerTest, TasksThroughTheTaskManager) {
  auto created = Do("POST", "/v1/remote-backup/tasks", NewTask("Nightly"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["data"]["id"];
  auto dup = Do("POST", "/v1/remote-backup/tasks", NewTask("Nightly"));
  EXPECT_EQ(dup.status, 400) << dup.body;
  // The text is the task manager's own and reaches the client in the metadata.
  EXPECT_EQ(json::parse(dup.body)["err"]["metadata"]["error"], "the name already exists");

  auto list = Do("GET", "/v1/remote-backup/tasks");
  ASSERT_EQ(list.status, 200);
  const json all = json::parse(list.body);
  // Still one task: the refused duplicate left no row behind.
  ASSERT_EQ(all["total"], 1);
  EXPECT_EQ(all["data"][0]["needReauth"], false);
  EXPECT_FALSE(all["data"][0].contains("restorable"));

  // Sends the name alone, as a partial update.
  auto renamed = Do("PATCH", "/v1/remote-backup/tasks/" + id, {{"name", "Weekly"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json::parse(renamed.body)["data"]["name"], "Weekly");

  auto missing = Do("GET", "/v1/remote-backup/tasks/" + model::Uuid::NewRandom().String());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["err"]["msg"], "task: not found");

  // The task exists, so the refusal is due to the unknown action and not to the id.
  auto archive = Do("POST", "/v1/remote-backup/tasks-batch-operation", {{"action", "archive"}, {"tasks", {id}}});
  EXPECT_EQ(archive.status, 400);
  EXPECT_EQ(json::parse(archive.body)["err"]["metadata"]["error"], "operation archive: not supported");

  EXPECT_EQ(Do("DELETE", "/v1/remote-backup/tasks/" + id).status, 200);
  EXPECT_EQ(Do("GET", "/v1/remote-backup/tasks/" + id).status, 404);
  // Waits up to 300 times 10 ms, three seconds, for the two messages, which may arrive after the
  // answers.
  for (int i = 0; i < 300 && recorded_->Count() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lk(recorded_->mu_);
  // Compares the whole list in order: the create and the delete each report a message, while the
  // refused duplicate, the rename and the refused batch operation are expected to add none.
  EXPECT_EQ(recorded_->messages, (std::vector<std::string>{"BackupTaskCreatedV1", "BackupTaskDeletedV1"}));
}

// Uses a random run id, so the lookup fails in the real database; the answer must be 404 with the
// storage error's text after the manager's prefix, not a general server error.
TEST_F(RealManagerTest, TheErrorListOfARunNoOneHasIsNotFound) {
  auto r = Do("GET", "/v1/remote-backup/error-lists/" + model::Uuid::NewRandom().String() + "/errors.log");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "task run not found: record not found");
}

}  // namespace
}  // namespace sundrel::api::remotebackupapi
