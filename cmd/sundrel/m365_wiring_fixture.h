#pragma once

// A OneDrive backup made through the start-up wiring: platformd's Graph
// stand-in holds a tenant with one user's drive, the tenant is stored as
// onboarding stores it, a manager creates a task over HTTP and the
// program's own backup loop backs the drive up as version 1.
//
//   class MyTest : public M365WiringTest {};
//   if (!StartService()) return;
//   auto mona = AddAccount("mona", false, true);
//   AddTenantWithUser();
//   Control("POST", "/tenants/tenant-1/drives/drive-u1/items", {{"name", "a.txt"}, {"content", "hi"}});
//   const std::string task_id = BackUpOnce(mona);

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "pkg/osext/osext.h"
#include "internal/protect/m365backup/model/credential.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/task.h"
#include "internal/protect/m365backup/store/task_db.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "pkg/sealedbox/sealedbox.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd::testing {

class M365WiringTest : public WiringDrivesTest {
 protected:
  // The service's credential key file.
  std::string KeyFile() const { return (dir_ / "m365_credential.key").string(); }

  nlohmann::json ExtraConfig() const override {
    nlohmann::json c = WiringDrivesTest::ExtraConfig();
    c["m365backup"] = {{"credentialKeyFile", KeyFile()}};
    const nlohmann::json ep = control().Endpoints();
    if (ep.contains("services") && ep["services"].contains("msgraph") && ep["services"]["msgraph"].is_object()) {
      c["m365backup"]["graphBaseUrl"] = ep["services"]["msgraph"]["graph"];
      c["m365backup"]["loginBaseUrl"] = ep["services"]["msgraph"]["identity"];
      c["m365backup"]["allowPlainHttp"] = true;
    }
    return c;
  }
  nlohmann::json Control(const std::string& method, const std::string& path, const nlohmann::json& body) {
    return control().Call(method, "/msgraph" + path, &body);
  }
  // A JSON request to the program's HTTP server as `as`.
  vask::http::server::testing::ClientResponse JSON(const std::string& method, const std::string& target,
                                                   const sundrel::model::User& as, const nlohmann::json& body) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return Send(method, target, as, h, body.dump());
  }

  // Writes the credential key the service needs, then starts the program.
  void StartWithCredentialKey() {
    sundrel::osext::AtomicWriteFile(KeyFile(), sundrel::sealedbox::Box::GenerateKeyText(), 0600);
    Start();
  }

  // Starts the program with its key file; false, to end the test, when
  // there is no program to start or the service was not built.
  bool StartService() {
    if (!Ready()) return false;
    StartWithCredentialKey();
    if (HasFatalFailure()) return false;
    EXPECT_NE(s_->m365, nullptr) << Logs();
    return s_->m365 != nullptr;
  }

  // Tenant "tenant-1" with user "u1" (Ann) and the empty drive "drive-u1"
  // at the stand-in; items are added to it before BackUpOnce.
  void AddTenantWithUser() {
    Control("PUT", "/tenants/tenant-1", {{"displayName", "Tenant One"}});
    Control("PUT", "/tenants/tenant-1/applications/app-1", {{"secret", "app-secret"}, {"certificatePem", ""}});
    Control("PUT", "/tenants/tenant-1/users/u1",
            {{"id", "u1"}, {"displayName", "Ann"}, {"userPrincipalName", "ann@one.example"}, {"userType", "Member"}});
    Control("PUT", "/tenants/tenant-1/drives/drive-u1", {{"user", "u1"}});
  }

  // The body that creates task "daily" of application "app-1" on the pool,
  // unscheduled.
  nlohmann::json DailyTask() const {
    return {{"name", "daily"}, {"applicationId", "app-1"}, {"storagePoolId", pool_}, {"schedule", {{"enable", false}}}};
  }

  // The tenant stored and synced, a task "daily" created by `manager` on
  // the pool with every user enabled, backed up once; its id.
  std::string BackUpOnce(const sundrel::model::User& manager) {
    using namespace std::chrono_literals;
    namespace m365 = sundrel::protect::m365backup;
    m365::model::M365Application app;
    app.application_id = "app-1";
    app.tenant_id = "tenant-1";
    app.tenant_name = "Tenant One";
    m365::model::SetCredential(
        app,
        m365::model::ClientSecretCredential({.secret = "app-secret",
                                             .expires_at = std::chrono::system_clock::now() + 24h * 365}),
        *s_->m365->Backup().CredentialKeyRef());
    s_->m365->Backup().Store().CreateApplication(app);
    s_->m365->Backup().SyncTenantUsers(vask::ctx::Background(), "tenant-1");

    auto created = JSON("POST", "/api/v2/m365-backup/tasks", manager, DailyTask());
    EXPECT_EQ(created.status, 200) << created.body << Logs();
    if (created.status != 200) return "";
    const std::string task_id = nlohmann::json::parse(created.body)["id"];
    auto task = s_->m365->Backup().OpenTask(task_id);
    task->EnableUsers({});
    task->TriggerBackup();
    m365::store::TaskDB db(app_->RawDB(), task_id);
    const bool done = sundrel::platform::testing::Eventually([&] {
      auto s = db.GetUserBackupState("u1", m365::model::M365Service::kDrive);
      return s.latest_version == 1 && s.status == m365::model::Status::kSucceeded;
    }, 30s);
    EXPECT_TRUE(done) << db.GetUserBackupState("u1", m365::model::M365Service::kDrive).last_error << Logs();
    return done ? task_id : "";
  }
};

}  // namespace sundrel::cmd::testing
