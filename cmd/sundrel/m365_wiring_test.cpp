// The Microsoft 365 backup through the start-up wiring against the
// LVM/Btrfs stand-in of platformd over a real PostgreSQL: without its
// credential key file the service is not built and the rest starts; with it
// a new pool gets its backup area through the daemon, a task made on it
// opens with its backup loop, and the unmount step closes it and locks the
// pool's volume.db. Over the program's own HTTP server a manager creates,
// lists, changes and deletes a task of a stored tenant, and deletes the
// tenant with it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/storage/multipool/manager.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/osext.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/store/task_store.h"
#include "pkg/sealedbox/sealedbox.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;
namespace fs = std::filesystem;
namespace m365 = sundrel::protect::m365backup;

class M365WiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    return {{"m365backup",
             {{"credentialKeyFile", (dir_ / "m365_credential.key").string()}, {"itemWorkerConcurrency", 9}}}};
  }
  void WriteKey() {
    sundrel::osext::AtomicWriteFile((dir_ / "m365_credential.key").string(),
                                    sundrel::sealedbox::Box::GenerateKeyText(), 0600);
  }
};

TEST_F(M365WiringTest, WithoutItsKeyFileTheServiceIsNotBuilt) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  EXPECT_EQ(s_->m365backup, nullptr);
  EXPECT_NE(Logs().find("microsoft 365 backup not started"), std::string::npos) << Logs();
  EXPECT_NE(s_->pools, nullptr);
}

TEST_F(M365WiringTest, PoolReadyMakesTheBackupAreaAndUnmountClosesTheTasks) {
  if (!Ready()) return;
  WriteKey();
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->m365backup, nullptr) << Logs();
  EXPECT_EQ(s_->m365backup->ItemWorkerConcurrency(), 4);
  // The tenant user sync runs with the service; its handlers are ready for
  // the v2 table.
  EXPECT_NE(Logs().find("user sync manager started with periodic sync"), std::string::npos) << Logs();
  if (s_->api) EXPECT_NE(NewM365BackupAPI(*app_, *s_), nullptr);
  ASSERT_TRUE(Eventually([&] { return s_->storage->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  s_->pre_setup.Run(app_->Logger("app"));

  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  const std::string srv = sundrel::zdpath::GetServicePathByStoragePoolID(id)->String();
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(srv + "/.m365_backups/tasks"); }, 20s)) << Logs();
  ASSERT_TRUE(Eventually([&] {
    return Logs().find("created m365 backups and restore logs structures for storage pool " + id) != std::string::npos;
  }, 10s)) << Logs();

  app_->RawDB()->Exec(
      "INSERT INTO m365_applications (application_id, tenant_id, tenant_name, application_object_id, credentials, "
      "users_delta_link, created_at, updated_at) VALUES ('app-1', 'tenant-1', 'T', 'obj', '', '', now(), now())");
  m365::model::M365BackupTask t;
  t.name = "daily";
  t.tenant_id = "tenant-1";
  t.storage_pool_id = id;
  t.services = {1};
  s_->m365backup->CreateTask(t);
  const std::string dir = srv + "/.m365_backups/tasks/" + t.id;
  EXPECT_TRUE(fs::is_directory(dir + "/users")) << Logs();
  s_->m365backup->OpenTask(t.id);
  EXPECT_TRUE(fs::exists(dir + "/task.db"));
  EXPECT_TRUE(fs::is_directory(dir + "/repository"));

  s_->m365backup->UnmountTop(id);
  EXPECT_EQ(s_->m365backup->Manager().OpenCount(), 0u);
  try {
    s_->m365backup->Volumes().Open(srv + "/.m365_backups/volume.db");
    ADD_FAILURE() << "volume.db reopened within its lock time";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "volume is locked");
  }

  // While the pool's volume database stays locked, a task deletion cannot
  // finish: it reports the lock.
  try {
    s_->m365backup->DeleteTask(t.id);
    ADD_FAILURE() << "a task deleted while its pool's volume database is locked";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("volume is locked"), std::string::npos) << e.what();
  }
}

// The wiring with its servers, the owner's pool, and the key file; the
// backup's Graph addresses point at platformd's stand-in.
class M365APIWiringTest : public testing::WiringDrivesTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    nlohmann::json c = WiringDrivesTest::ExtraConfig();
    c["m365backup"] = {{"credentialKeyFile", (dir_ / "m365_credential.key").string()}};
    const nlohmann::json ep = control().Endpoints();
    if (ep.contains("services") && ep["services"].contains("msgraph") && ep["services"]["msgraph"].is_object()) {
      c["m365backup"]["graphBaseUrl"] = ep["services"]["msgraph"]["graph"];
      c["m365backup"]["loginBaseUrl"] = ep["services"]["msgraph"]["identity"];
      c["m365backup"]["allowPlainHttp"] = true;
    }
    return c;
  }
  vask::http::server::testing::ClientResponse JSON(const std::string& method, const std::string& target,
                                                   const sundrel::model::User& as, const nlohmann::json& body) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return Send(method, target, as, h, body.dump());
  }
};

TEST_F(M365APIWiringTest, AManagerKeepsTasksOfATenantOverHTTP) {
  using nlohmann::json;
  if (!Ready()) return;
  sundrel::osext::AtomicWriteFile((dir_ / "m365_credential.key").string(), sundrel::sealedbox::Box::GenerateKeyText(),
                                  0600);
  Start();
  if (HasFatalFailure()) return;
  ASSERT_NE(s_->m365backup, nullptr) << Logs();
  EXPECT_EQ(Logs().find("microsoft 365 backup not started"), std::string::npos) << Logs();
  const auto ed = AddAccount("ed", false, false);
  const auto mona = AddAccount("mona", false, true);

  // The tenant as onboarding stores it.
  m365::model::M365Application app;
  app.application_id = "app-1";
  app.tenant_id = "tenant-1";
  app.tenant_name = "Tenant One";
  s_->m365backup->Store().CreateApplication(app);
  m365::model::User user;
  user.tenant_id = "tenant-1";
  user.user_id = "u1";
  user.display_name = "Ann";
  user.user_principal_name = "ann@one.example";
  user.user_type = "Member";
  s_->m365backup->Store().SyncUsers("tenant-1", {user}, /*baseline=*/true);

  const std::string tasks = "/api/v2/m365-backup/tasks";
  const json body = {{"name", "daily"}, {"applicationId", "app-1"}, {"storagePoolId", pool_},
                     {"schedule", {{"enable", false}}}};
  EXPECT_EQ(JSON("POST", tasks, ed, body).status, 403) << "managers only";
  auto created = JSON("POST", tasks, mona, body);
  ASSERT_EQ(created.status, 200) << created.body << Logs();
  const json task = json::parse(created.body);
  const std::string id = task["id"];
  EXPECT_EQ(task["tenantId"], "tenant-1");
  EXPECT_EQ(task["schedule"]["enable"], false);
  const std::string srv = sundrel::zdpath::GetServicePathByStoragePoolID(pool_)->String();
  EXPECT_TRUE(fs::is_directory(srv + "/.m365_backups/tasks/" + id + "/users"));

  auto listed = Send("GET", tasks + "?expand=usage,%20createdBy", mona);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json list = json::parse(listed.body)["tasks"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["usage"].is_number_integer()) << list.dump();
  EXPECT_EQ(list[0]["createdBy"]["id"], mona.basic.id.String()) << list.dump();

  auto patched = JSON("PATCH", tasks + "/" + id, mona,
                      {{"schedule",
                        {{"enable", true}, {"interval", 60}, {"weekdays", "1,3,5"}, {"firstRunTime", "09:00"},
                         {"lastRunTime", "17:00"}}}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_TRUE(json::parse(patched.body)["nextTriggerTime"].is_string());
  auto read = Send("GET", tasks + "/" + id, mona);
  ASSERT_EQ(read.status, 200) << read.body;
  const json one = json::parse(read.body);
  EXPECT_EQ(one["schedule"]["weekdays"], "1,3,5");
  EXPECT_EQ(one["userStatistics"]["neverEnabledCount"], 1) << one.dump();

  // The tenant goes with its task.
  EXPECT_EQ(Send("DELETE", "/api/v2/m365-backup/tenants/tenant-1", ed).status, 403);
  auto gone = Send("DELETE", "/api/v2/m365-backup/tenants/tenant-1", mona);
  EXPECT_EQ(gone.status, 204) << gone.body << Logs();
  EXPECT_EQ(Send("GET", tasks + "/" + id, mona).status, 404);
  // The daemon may defer the removal of the task's drive.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(srv + "/.m365_backups/tasks/" + id); }, 10s));
  EXPECT_TRUE(s_->m365backup->Store().ListApplications().empty());
  auto none = Send("GET", tasks, mona);
  EXPECT_EQ(json::parse(none.body)["tasks"], json::array());
}

}  // namespace
}  // namespace sundrel::cmd
