#pragma once

// Test support for the backup loop: the service of service_testing.h with
// the Graph stand-in over real sockets, the tenant's client secret sealed in
// its application row as onboarding stores it, and short loop timings.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/model/credential.h"
#include "internal/protect/m365backup/service/service_testing.h"
#include "platform/msgraph/standin.h"

namespace sundrel::protect::m365backup::service::testing {

using namespace std::chrono_literals;
using store::testing::kTenant;

inline constexpr const char* kSecret = "secret-of-app-a";

class BackupLoopTest : public ServiceTest {
 protected:
  void SetUp() override {
    // This flag and `tune` below are set before ServiceTest::SetUp runs, so they are in place
    // while the base builds the service.
    backup_loop = true;
    standin.Start();
    standin.AddTenant(kTenant, "Tenant A");
    standin.AddApplication(kTenant, "app-a", kSecret);
    standin.SetPageSize(1000);
    tune = [this](Service::Deps& d) {
      d.graph_settings.graph_base_url = standin.GraphURL();
      d.graph_settings.login_base_url = standin.IdentityURL();
      d.graph_settings.allow_plain_http = true;
      d.scheduler_tick = 50ms;
      // The scheduler reads its time here at each call, so storing a later value in `wall` makes a
      // schedule fall due without waiting.
      d.scheduler_now = [this] { return wall.load(); };
      d.user_sync_backoff = 10ms;
      d.backup_timings.idle_wait = 30s;
      d.backup_timings.progress_interval = 50ms;
      d.backup_timings.finalize_retries = {10ms, 10ms, 10ms};
    };
    ServiceTest::SetUp();
    // A skip or fatal failure in the base only returns from its SetUp; without this test the
    // sealing below would use a store and service that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    SealCredential(kSecret);
  }
  void TearDown() override {
    // No secret, token or download authorisation ever reaches a log line.
    for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_EQ(line.find("tempauth"), std::string::npos) << line;
      EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;
    }
    ServiceTest::TearDown();
  }

  // Reads the tenant's application row, replaces its credential with the secret sealed under
  // `credential_key`, valid for 365 days, and writes the row back. The tenant's Graph client is
  // dropped last, so the next one is built from the new row and not from the old secret.
  void SealCredential(const std::string& secret) {
    model::M365Application app = store->GetTenantApplication(kTenant);
    model::SetCredential(app,
                         model::ClientSecretCredential({.secret = secret,
                                                        .expires_at = std::chrono::system_clock::now() + 24h * 365}),
                         *credential_key);
    store->CreateApplication(app);
    svc->DropGraphClient(kTenant);
  }

  // A directory user with a drive holding `files` files.
  void AddUser(const std::string& id, int files, bool licensed = true) {
    standin.AddUser(kTenant, {{"id", id}, {"displayName", "Name " + id}, {"userPrincipalName", id + "@a.example"},
                              {"userType", "Member"}});
    // An unlicensed user stays in the directory but gets no drive.
    if (!licensed) return;
    const std::string drive = "drive-" + id;
    auto [st, out] = standin.Control("PUT", fmt::format("/tenants/{}/drives/{}", kTenant, drive),
                                     nlohmann::json{{"user", id}}.dump());
    ASSERT_EQ(st, 200) << out.dump();
    // Zero files still leaves the user an empty drive, which a test can fill item by item.
    if (files == 0) return;
    auto [st2, out2] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/tree", kTenant, drive),
                                       nlohmann::json{{"folders", 1}, {"filesPerFolder", files}, {"size", 1000}, {"seed", 3}}.dump());
    ASSERT_EQ(st2, 200) << out2.dump();
  }

  void SyncUsers() { svc->SyncTenantUsers(vask::ctx::Background(), kTenant); }

  model::BackupState State(const model::M365BackupTask& t, const std::string& user) {
    return store::TaskDB(handle(), t.id).GetUserBackupState(user, model::M365Service::kDrive);
  }
  // Both parts are needed: after a new trigger the status may still read kSucceeded from the run
  // before, and the non-zero trigger_priority then keeps this false.
  bool Finished(const model::M365BackupTask& t, const std::string& user) {
    model::BackupState s = State(t, user);
    return s.trigger_priority == 0 && s.status != model::Status::kInProgress && s.status != model::Status::kIdle &&
           s.status != model::Status::kResumed;
  }
  std::int64_t Snapshots(const model::M365BackupTask& t, const std::string& user) {
    return static_cast<std::int64_t>(
        store::TaskDB(handle(), t.id).ListSnapshots({model::EntityType::kUser, user, model::M365Service::kDrive}).size());
  }
  std::string DeltaPath(const std::string& user) { return "/v1.0/users/" + user + "/drive/root/delta"; }
  void Fault(const std::string& path, const std::string& kind, int count, int status = 503, int delay_ms = 0,
             std::string retry_after = "") {
    platform::msgraph::FaultRule r;
    r.path = path;
    r.kind = kind;
    r.count = count;
    r.status = status;
    r.delay_ms = delay_ms;
    r.retry_after = std::move(retry_after);
    standin.AddFault(r);
  }

  // A started service, synced users, one task with them enabled.
  model::M365BackupTask Ready(int concurrency = 5) {
    // The limits are set before Start, and the users are synced before EnableUsers, so the task
    // finds them when it enables them.
    svc->SetConcurrency(4, concurrency, 5);
    svc->Start();
    SyncUsers();
    model::M365BackupTask t = Create("task");
    svc->OpenTask(t.id)->EnableUsers({});
    return t;
  }

  platform::msgraph::StandIn standin;
  // Atomic because the test writes it while the scheduler may be reading it from another thread.
  std::atomic<std::chrono::system_clock::time_point> wall{std::chrono::system_clock::now()};
};


}  // namespace sundrel::protect::m365backup::service::testing
