// The remote backup task routes against the program's own services, over
// the internal server's socket against platformd: an "ncs" task's
// restorable flag and a cloud restoration's error log from the cloud
// storage backup service (and neither when the cloud storage is not
// configured), and the v2 rsync settings routes against the program's
// rsync service and the configuration daemon.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/remotebackup/task_manager.h"
#include "platform/s3front/front.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace model = sundrel::model;

class RemoteBackupServicesTest : public testing::WiringDrivesTest {
 protected:
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    c["remoteBackup"] = {{"syncTaskWorker", {{"exportLogDir", (dir_ / "rb-logs").string()}}}};
    return c;
  }
  // An "ncs" task of the manager made through the task manager; its id.
  std::string CreateNCSTask(const std::string& name, const std::string& drive) {
    model::RemoteBackupTask task;
    task.basic.id = model::Uuid::NewRandom();
    task.name = name;
    task.user_id = manager_.basic.id;
    task.remote.type = "ncs";
    task.source_dirs = {"/shared/" + drive};
    s_->remote_backup->Tasks().CreateTask({}, task);
    return task.basic.id.String();
  }
  // The task as its manager owner reads it, one by one and in the list.
  json ReadTask(const std::string& id) {
    auto one = Send("GET", "/api/v1/remote-backup/tasks/" + id, manager_);
    EXPECT_EQ(one.status, 200) << one.body;
    return one.status == 200 ? json::parse(one.body)["data"] : json::object();
  }
  json ListedTask(const std::string& id) {
    auto all = Send("GET", "/api/v1/remote-backup/tasks", manager_);
    EXPECT_EQ(all.status, 200) << all.body;
    if (all.status != 200) return json::object();
    const json listed = json::parse(all.body);
    for (const auto& t : listed["data"]) {
      if (t.value("id", "") == id) return t;
    }
    ADD_FAILURE() << "task " << id << " not listed: " << all.body;
    return json::object();
  }
};

class NCSRestorableTest : public RemoteBackupServicesTest {
 protected:
  json ExtraConfig() const override {
    json c = RemoteBackupServicesTest::ExtraConfig();
    c["ncs"] = {{"apiBaseUrl", "http://127.0.0.1:11080"},
                {"allowPlainHttp", true},
                {"cacheDir", (dir_ / "ncs-cache").string()},
                {"restoreLogDir", (dir_ / "ncs-restore").string()}};
    return c;
  }
};

TEST_F(NCSRestorableTest, RestorableFollowsTheRestorationsAndTheLogIsPlainText) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  platform::s3front::Front front({SUNDREL_JS_DIR, S3FRONT_DIR, (dir_ / "s3").string(), 0});
  front.CreateBucket("ncs-consoles");
  json storage = {{"endpoint", front.URL()}, {"bucket", "ncs-consoles"}};
  control().Call("PUT", "/ncscloud/storage", &storage);

  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_->ncs && s_->ncs->SharedBackup()) << Logs();
  ASSERT_TRUE(s_->ncs->SharedBackup()->RestoreStorage());
  const std::string id = CreateNCSTask("ToCloud", "team");

  EXPECT_EQ(ReadTask(id)["restorable"], true);
  EXPECT_EQ(ListedTask(id)["restorable"], true);

  model::RemoteBackupRestoration r;
  r.basic.id = model::Uuid::NewRandom();
  r.task_id = *model::Uuid::Parse(id);
  r.source_version_id = 1;
  r.scope_type = "drives";
  r.conflict_resolution = "skip";
  r.status = std::string(model::kRestoreStatusInProgress);
  r.triggered_by_user_id = manager_.basic.id;
  s_->ncs->SharedBackup()->RestoreStorage()->Create(r);
  EXPECT_EQ(ReadTask(id)["restorable"], false);
  EXPECT_EQ(ListedTask(id)["restorable"], false);

  // The restoration's error log of the drive, served under the run error
  // list route as text.
  const std::string rid = r.basic.id.String();
  fs::create_directories(dir_ / "ncs-restore" / rid);
  std::ofstream(dir_ / "ncs-restore" / rid / (team_ + ".log")) << "docs/a.txt: permission denied\n";
  auto log = Send("GET", "/api/v1/remote-backup/error-lists/" + rid + "/" + team_ + ".log", manager_);
  EXPECT_EQ(log.status, 200) << log.body << Logs();
  EXPECT_EQ(log.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log.body, "docs/a.txt: permission denied\n");
  EXPECT_NE(log.headers.Get("Content-Disposition").find("NCS_Restore_" + rid + "_" + team_), std::string::npos)
      << log.headers.Get("Content-Disposition");
  // Another drive of the restoration has no log.
  EXPECT_EQ(Send("GET", "/api/v1/remote-backup/error-lists/" + rid + "/" + model::Uuid::NewRandom().String() + ".log",
                 manager_)
                .status,
            404);

  // Neither a run nor a restoration has the id.
  auto unknown = Send("GET", "/api/v1/remote-backup/error-lists/" + model::Uuid::NewRandom().String() + "/" + team_ +
                                 ".log",
                      manager_);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_NE(unknown.body.find("restoration not found"), std::string::npos) << unknown.body;

  s_->ncs->SharedBackup()->RestoreStorage()->Update(r, {{"status", std::string(model::kRestoreStatusSuccessful)}});
  EXPECT_EQ(ReadTask(id)["restorable"], true);
}

TEST_F(RemoteBackupServicesTest, WithoutTheCloudStorageNoRestorableFlagNorCloudLog) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(s_->ncs);
  const std::string id = CreateNCSTask("ToCloud", "team");
  EXPECT_FALSE(ReadTask(id).contains("restorable"));
  EXPECT_FALSE(ListedTask(id).contains("restorable"));
  const std::string rid = model::Uuid::NewRandom().String();
  auto log = Send("GET", "/api/v1/remote-backup/error-lists/" + rid + "/" + team_ + ".log", manager_);
  // No run and no cloud restorations to look in: the run is not found,
  // never a log.
  EXPECT_EQ(log.status, 404) << log.body;
  EXPECT_NE(log.body.find("task run not found"), std::string::npos) << log.body;
}

class RsyncSettingsWiringTest : public RemoteBackupServicesTest {
 protected:
  vask::http::server::testing::ClientResponse Settings(const std::string& method, const model::User& as,
                                                       const json& body = nullptr) {
    vask::http::server::Headers h;
    if (!body.is_null()) h.Set("Content-Type", "application/json");
    return Send(method, "/api/v2/services/rsync/settings", as, h, body.is_null() ? "" : body.dump());
  }
  // The rsync operations the configuration daemon received.
  std::vector<std::string> RsyncRequests() {
    std::vector<std::string> out;
    for (const auto& r : control().ZdcdRequests()) {
      const std::string op = r.value("op", "");
      if (op.find("RSYNC") != std::string::npos) out.push_back(op);
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& ops, const std::string& op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  }
};

TEST_F(RsyncSettingsWiringTest, EnableAccountAndRefusals) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartWithTeam();
  if (HasFatalFailure()) return;
  const std::string password = "Kq7-stand-in-pass";

  auto before = Settings("GET", manager_);
  ASSERT_EQ(before.status, 200) << before.body << Logs();
  EXPECT_EQ(json::parse(before.body)["enable"], false) << before.body;

  // Not a manager: refused, and nothing reaches the daemon.
  control().ClearZdcdRequests();
  EXPECT_EQ(Settings("PUT", editor_, {{"enable", true}}).status, 403);
  EXPECT_EQ(Settings("GET", editor_).status, 403);
  EXPECT_TRUE(RsyncRequests().empty());

  // Enabling starts the service: the daemon gets its configuration.
  auto on = Settings("PUT", manager_, {{"enable", true}});
  ASSERT_EQ(on.status, 200) << on.body << Logs();
  EXPECT_EQ(json::parse(on.body)["enable"], true) << on.body;
  EXPECT_TRUE(Has(RsyncRequests(), "OP_RSYNC_CONFIG_REPLACE_ALL")) << control().ZdcdRequests().size();
  EXPECT_EQ(json::parse(Settings("GET", manager_).body)["enable"], true);

  // An 11-character password: 400 before any daemon request.
  control().ClearZdcdRequests();
  auto short_pw = Settings("PATCH", manager_, {{"username", "rsyncbk"}, {"password", "elevenchars"}});
  EXPECT_EQ(short_pw.status, 400) << short_pw.body;
  EXPECT_NE(short_pw.body.find("invalid rsync account"), std::string::npos) << short_pw.body;
  EXPECT_TRUE(RsyncRequests().empty());
  EXPECT_EQ(json::parse(Settings("GET", manager_).body).value("username", ""), "");

  // A good account reaches the daemon; the answer names it.
  auto account = Settings("PATCH", manager_, {{"username", "rsyncbk"}, {"password", password}});
  ASSERT_EQ(account.status, 200) << account.body << Logs();
  EXPECT_EQ(json::parse(account.body)["username"], "rsyncbk");
  EXPECT_TRUE(Has(RsyncRequests(), "OP_RSYNC_USER_ADD"));
  EXPECT_EQ(account.body.find(password), std::string::npos);

  // Disabling stops it.
  auto off = Settings("PUT", manager_, {{"enable", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json::parse(off.body)["enable"], false);

  // The password is in none of the program's logs nor platformd's.
  const std::string logs = Logs();
  EXPECT_EQ(logs.find(password), std::string::npos);
  EXPECT_EQ(logs.find("elevenchars"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(sundrel::platform::testing::Platformd::Instance().LogPath()).find(password),
            std::string::npos);
}

}  // namespace
}  // namespace sundrel::cmd
