// Browsing a backed-up OneDrive through the start-up wiring: the Graph
// stand-in of platformd holds a user's drive, the program's own backup loop
// backs it up into a task on the owner's pool, and a manager browses it over
// the program's HTTP server (others are refused).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "pkg/osext/osext.h"
#include "pkg/protect/m365backup/model/credential.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/service/task.h"
#include "pkg/protect/m365backup/store/task_db.h"
#include "pkg/protect/m365backup/store/task_store.h"
#include "pkg/sealedbox/sealedbox.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;
namespace m365 = sundrel::protect::m365backup;

class M365BrowseWiringTest : public testing::WiringDrivesTest {
 protected:
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    c["m365backup"] = {{"credentialKeyFile", (dir_ / "m365_credential.key").string()}};
    const json ep = control().Endpoints();
    if (ep.contains("services") && ep["services"].contains("msgraph") && ep["services"]["msgraph"].is_object()) {
      c["m365backup"]["graphBaseUrl"] = ep["services"]["msgraph"]["graph"];
      c["m365backup"]["loginBaseUrl"] = ep["services"]["msgraph"]["identity"];
      c["m365backup"]["allowPlainHttp"] = true;
    }
    return c;
  }
  json Control(const std::string& method, const std::string& path, const json& body) {
    return control().Call(method, "/msgraph" + path, &body);
  }
};

TEST_F(M365BrowseWiringTest, AManagerBrowsesABackupTheLoopMade) {
  if (!Ready()) return;
  sundrel::osext::AtomicWriteFile((dir_ / "m365_credential.key").string(), sundrel::sealedbox::Box::GenerateKeyText(),
                                  0600);
  Start();
  if (HasFatalFailure()) return;
  ASSERT_NE(s_->m365backup, nullptr) << Logs();
  const auto ed = AddAccount("ed", false, false);
  const auto mona = AddAccount("mona", false, true);

  // The tenant at the stand-in, a user with a drive of two folders and a file.
  Control("PUT", "/tenants/tenant-1", {{"displayName", "Tenant One"}});
  Control("PUT", "/tenants/tenant-1/applications/app-1", {{"secret", "app-secret"}, {"certificatePem", ""}});
  Control("PUT", "/tenants/tenant-1/users/u1",
          {{"id", "u1"}, {"displayName", "Ann"}, {"userPrincipalName", "ann@one.example"}, {"userType", "Member"}});
  Control("PUT", "/tenants/tenant-1/drives/drive-u1", {{"user", "u1"}});
  Control("POST", "/tenants/tenant-1/drives/drive-u1/tree", {{"folders", 2}, {"filesPerFolder", 3}, {"size", 500}});
  const json made = Control("POST", "/tenants/tenant-1/drives/drive-u1/items", {{"name", "notes.txt"}, {"content", "hi"}});
  const std::string file_id = made.value("id", "");
  ASSERT_FALSE(file_id.empty()) << made.dump();

  // The tenant as onboarding stores it, its users synced.
  m365::model::M365Application app;
  app.application_id = "app-1";
  app.tenant_id = "tenant-1";
  app.tenant_name = "Tenant One";
  m365::model::SetCredential(
      app,
      m365::model::ClientSecretCredential({.secret = "app-secret",
                                           .expires_at = std::chrono::system_clock::now() + 24h * 365}),
      *s_->m365backup->CredentialKeyRef());
  s_->m365backup->Store().CreateApplication(app);
  s_->m365backup->SyncTenantUsers(vask::ctx::Background(), "tenant-1");

  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  auto created = Send("POST", "/api/v2/m365-backup/tasks", mona, h,
                      json{{"name", "daily"}, {"applicationId", "app-1"}, {"storagePoolId", pool_},
                           {"schedule", {{"enable", false}}}}.dump());
  ASSERT_EQ(created.status, 200) << created.body << Logs();
  const std::string task_id = json::parse(created.body)["id"];
  auto task = s_->m365backup->OpenTask(task_id);
  task->EnableUsers({});
  task->TriggerBackup();
  m365::store::TaskDB db(app_->RawDB(), task_id);
  ASSERT_TRUE(Eventually([&] {
    auto s = db.GetUserBackupState("u1", m365::model::M365Service::kDrive);
    return s.latest_version == 1 && s.status == m365::model::Status::kSucceeded;
  }, 30s)) << db.GetUserBackupState("u1", m365::model::M365Service::kDrive).last_error << Logs();

  const std::string base = "/api/v2/m365-backup/tasks/" + task_id + "/users/u1/onedrive";
  EXPECT_EQ(Send("GET", base, ed).status, 403) << "managers only";
  auto info = Send("GET", base, mona);
  ASSERT_EQ(info.status, 200) << info.body;
  const json i = json::parse(info.body);
  EXPECT_EQ(i["displayName"], "Ann");
  ASSERT_EQ(i["versions"].size(), 1u);
  EXPECT_EQ(i["versions"][0]["version"], "1");

  auto listed = Send("GET", base + "/versions/1/files?limit=2", mona);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json page = json::parse(listed.body);
  ASSERT_EQ(page["files"].size(), 2u);
  EXPECT_EQ(page["files"][0]["name"], "folder-0");
  EXPECT_FALSE(page["nextToken"].get<std::string>().empty());
  auto rest = Send("GET", base + "/versions/1/files?nextToken=" + page["nextToken"].get<std::string>(), mona);
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(json::parse(rest.body)["files"][0]["name"], "notes.txt");

  auto item = Send("GET", base + "/versions/1/files/" + file_id, mona);
  ASSERT_EQ(item.status, 200) << item.body;
  EXPECT_EQ(json::parse(item.body)["fullpath"], "/notes.txt");
  EXPECT_EQ(json::parse(item.body)["parentIds"], json{file_id});
  EXPECT_EQ(Send("GET", "/api/v2/m365-backup/tasks/" + task_id + "/users/nobody/onedrive", mona).status, 404);

  auto versions = Send("GET", "/api/v2/m365-backup/users/u1/versions", mona);
  ASSERT_EQ(versions.status, 200) << versions.body;
  EXPECT_EQ(json::parse(versions.body)["versions"][0]["taskName"], "daily");
  EXPECT_EQ(Send("GET", "/api/v2/m365-backup/users/u1/onedrive/versions", ed).status, 403);
}

}  // namespace
}  // namespace sundrel::cmd
