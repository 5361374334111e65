// The Microsoft 365 backup through the start-up wiring against the
// LVM/Btrfs stand-in of platformd over a real PostgreSQL: without its
// credential key file the service is not built and the rest starts; with it
// a new pool gets its backup area through the daemon, a task made on it
// opens with its backup loop, and the unmount step closes it and locks the
// pool's volume.db. Over the program's own HTTP server a manager creates,
// lists, changes and deletes a task of a stored tenant, and deletes the
// tenant with it.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/m365_wiring_fixture.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/api/frame/api.h"
#include "internal/storage/multipool/manager.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "pkg/osext/osext.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "pkg/sealedbox/sealedbox.h"
#include "internal/storage/service.h"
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
  EXPECT_EQ(s_->m365, nullptr);
  EXPECT_NE(Logs().find("microsoft 365 backup not started"), std::string::npos) << Logs();
  EXPECT_TRUE(s_->storage && s_->storage->Pools());
}

TEST_F(M365WiringTest, PoolReadyMakesTheBackupAreaAndUnmountClosesTheTasks) {
  if (!Ready()) return;
  WriteKey();
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->m365, nullptr) << Logs();
  EXPECT_EQ(s_->m365->Backup().ItemWorkerConcurrency(), 4);
  // The tenant user sync runs with the service; its handlers are ready for
  // the v2 table.
  EXPECT_NE(Logs().find("user sync manager started with periodic sync"), std::string::npos) << Logs();
  if (s_->http_api && s_->http_api->API() && s_->http_api->API()->Base()) {
    EXPECT_NE(NewM365BackupAPI(*app_, {.http_api = s_->http_api.get(),
                                       .m365 = s_->m365.get(),
                                       .storage = s_->storage.get(),
                                       .alarms = s_->alarms.get(),
                                       .events = s_->events.get(),
                                       .ncs = s_->ncs.get(),
                                       .directory = s_->directory,
                                       .console = s_->console}),
              nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  s_->pre_setup.Run(app_->Logger("app"));

  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  const std::string srv = s_->console.service_paths.GetServicePathByStoragePoolID(id)->String();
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
  s_->m365->Backup().CreateTask(t);
  const std::string dir = srv + "/.m365_backups/tasks/" + t.id;
  EXPECT_TRUE(fs::is_directory(dir + "/users")) << Logs();
  s_->m365->Backup().OpenTask(t.id);
  EXPECT_TRUE(fs::exists(dir + "/task.db"));
  EXPECT_TRUE(fs::is_directory(dir + "/repository"));

  s_->m365->Backup().UnmountTop(id);
  EXPECT_EQ(s_->m365->Backup().Manager().OpenCount(), 0u);
  try {
    s_->m365->Backup().Volumes().Open(srv + "/.m365_backups/volume.db");
    ADD_FAILURE() << "volume.db reopened within its lock time";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "volume is locked");
  }

  // While the pool's volume database stays locked, a task deletion cannot
  // finish: it reports the lock.
  try {
    s_->m365->Backup().DeleteTask(t.id);
    ADD_FAILURE() << "a task deleted while its pool's volume database is locked";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("volume is locked"), std::string::npos) << e.what();
  }
  // The refused deletion touched nothing of the task: its drive (which the
  // daemon would have moved away at once) still holds the task database,
  // the repository and the users' folder, and its row is still stored, so
  // the deletion can be asked again once the lock ends.
  EXPECT_TRUE(fs::is_directory(dir)) << Logs();
  EXPECT_TRUE(fs::exists(dir + "/task.db"));
  EXPECT_TRUE(fs::is_directory(dir + "/repository"));
  EXPECT_TRUE(fs::is_directory(dir + "/users"));
  EXPECT_NO_THROW(s_->m365->Backup().Store().GetTask(t.id));
}

// The wiring with its servers, the owner's pool, and the key file; the
// backup's Graph addresses point at platformd's stand-in.
class M365APIWiringTest : public testing::M365WiringTest {
 protected:
  // The tenant as onboarding stores it, with its user "u1" (Ann).
  void StoreTenant() {
    m365::model::M365Application app;
    app.application_id = "app-1";
    app.tenant_id = "tenant-1";
    app.tenant_name = "Tenant One";
    s_->m365->Backup().Store().CreateApplication(app);
    m365::model::User user;
    user.tenant_id = "tenant-1";
    user.user_id = "u1";
    user.display_name = "Ann";
    user.user_principal_name = "ann@one.example";
    user.user_type = "Member";
    s_->m365->Backup().Store().SyncUsers("tenant-1", {user}, /*baseline=*/true);
  }
};

TEST_F(M365APIWiringTest, AManagerKeepsTasksOfATenantOverHTTP) {
  using nlohmann::json;
  if (!StartService()) return;
  EXPECT_EQ(Logs().find("microsoft 365 backup not started"), std::string::npos) << Logs();
  const auto ed = AddAccount("ed", false, false);
  const auto mona = AddAccount("mona", false, true);

  StoreTenant();

  const std::string tasks = "/api/v2/m365-backup/tasks";
  const json body = DailyTask();
  EXPECT_EQ(JSON("POST", tasks, ed, body).status, 403) << "managers only";
  auto created = JSON("POST", tasks, mona, body);
  ASSERT_EQ(created.status, 200) << created.body << Logs();
  const json task = json::parse(created.body);
  const std::string id = task["id"];
  EXPECT_EQ(task["tenantId"], "tenant-1");
  EXPECT_EQ(task["schedule"]["enable"], false);
  const std::string srv = s_->console.service_paths.GetServicePathByStoragePoolID(pool_)->String();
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
  EXPECT_TRUE(s_->m365->Backup().Store().ListApplications().empty());
  auto none = Send("GET", tasks, mona);
  EXPECT_EQ(json::parse(none.body)["tasks"], json::array());
}

// The error list of a user's last backup is served in byte ranges as the
// program serves files; a range of another unit, or any range of an empty
// list, still gets the whole list.
TEST_F(M365APIWiringTest, AnErrorListIsServedInByteRanges) {
  using nlohmann::json;
  if (!StartService()) return;
  const auto mona = AddAccount("mona", false, true);
  StoreTenant();
  auto created = JSON("POST", "/api/v2/m365-backup/tasks", mona, DailyTask());
  ASSERT_EQ(created.status, 200) << created.body << Logs();
  const std::string id = json::parse(created.body)["id"];
  s_->m365->Backup().OpenTask(id)->EnableUsers({});
  const std::string srv = s_->console.service_paths.GetServicePathByStoragePoolID(pool_)->String();
  const std::string log = srv + "/.m365_backups/tasks/" + id + "/users/u1-drive-errors.log";
  auto store = [&](const std::string& text) {
    std::ofstream(log, std::ios::trunc) << text;
    app_->RawDB()->Exec(
        "UPDATE m365_task_service_backup_states SET status = 3, error_count = 1, error_file_path = $1, "
        "last_backup_time = '2025-03-07 14:03:09+00' WHERE task_id = $2::uuid AND entity_id = 'u1'",
        {log, id});
  };
  const std::string url = "/api/v2/m365-backup/error-lists/" + id + "/u1-drive.log";
  auto get = [&](const std::string& range) {
    vask::http::server::Headers h;
    if (!range.empty()) h.Set("Range", range);
    return Send("GET", url, mona, h);
  };

  store("0123456789");
  struct Case {
    std::string range;
    int status;
    std::string body;           // checked on 200 and 206
    std::string content_range;  // empty: none sent
  };
  for (const Case& c : std::vector<Case>{
           {"", 200, "0123456789", ""},
           {"bytes=2-4", 206, "234", "bytes 2-4/10"},
           {"bytes=-3", 206, "789", "bytes 7-9/10"},
           {"bytes=7-", 206, "789", "bytes 7-9/10"},
           {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
           {"bytes=10-", 416, "", "bytes */10"},
           {"items=0-1", 200, "0123456789", ""},
       }) {
    auto r = get(c.range);
    ASSERT_EQ(r.status, c.status) << c.range << " " << r.body << Logs();
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
    if (c.status == 416) continue;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(r.headers.Get("Content-Disposition").rfind("attachment; filename*=utf-8''M365_Backup_Ann_", 0), 0u)
        << c.range << " " << r.headers.Get("Content-Disposition");
  }
  auto parts = get("bytes=0-0,9-9");
  EXPECT_EQ(parts.status, 206);
  EXPECT_EQ(parts.headers.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u)
      << parts.headers.Get("Content-Type");

  store("");
  auto empty = get("bytes=0-");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.headers.Get("Content-Length"), "0");
}

}  // namespace
}  // namespace sundrel::cmd
