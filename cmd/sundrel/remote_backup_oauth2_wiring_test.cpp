// The OneDrive device sign-in through the whole start-up wiring, over the
// internal server's socket against platformd: the identity platform and
// Graph stand-in hand out and settle the device codes, the console core
// stand-in gives the application's credentials and the cloud status, and
// the outcome reaches the starting user's websocket client alone. No
// secret or token reaches the logs.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/model/credential/remote_backup_credential.h"
#include "internal/system/manager.h"
#include "orvane/internal/application/application.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using sundrel::platform::testing::Eventually;
using namespace std::chrono_literals;

constexpr const char* kClientSecret = "od-Client-Secret-7731";
constexpr const char* kSucceeded = "REMOTE_BACKUP_DEVICE_AUTH_SUCCEEDED";
constexpr const char* kFailed = "REMOTE_BACKUP_DEVICE_AUTH_FAILED";

class RemoteBackupOAuth2Test : public testing::WiringDrivesTest {
 protected:
  void SetUp() override {
    if (!osext::Run({"sh", "-c", "command -v rclone"}).Succeeded()) GTEST_SKIP() << "rclone not installed";
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--rclone"});
    WiringDrivesTest::SetUp();
    if (!Ready()) return;
    // The application's credentials the console core hands out for OneDrive.
    const json credential = {{"status", 200},
                             {"body", json{{"clientId", "sundrel-onedrive"}, {"clientSecret", kClientSecret}}.dump()}};
    control().Call("PUT", "/ncore/client-credential/oneDrive", &credential);
  }
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    std::ofstream(dir_ / "token.key") << sundrel::model::CredentialCryptor::GenerateKeyText();
    fs::permissions(dir_ / "token.key", fs::perms::owner_read | fs::perms::owner_write);
    c["remoteBackup"] = {{"oauth2", {{"tokenKey", (dir_ / "token.key").string()}}},
                         {"allowLoopbackHostsForTests", true}};
    return c;
  }

  // Started with the manager, the editor, and remote access read as on.
  void StartSignedIn() {
    StartWithTeam();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ReadRemoteAccess(true)) << Logs();
  }
  // Whether the system manager reads remote access as `on` within 20 s. Its
  // own readings come every few seconds; the test reads through it as well,
  // so that the flows start as soon as the console core's answer is there.
  bool ReadRemoteAccess(bool on) {
    return Eventually([&] {
      s_->system_manager->Poll();
      return s_->system_manager->IsRemoteAccessEnabled() == on;
    }, 20s, 20ms);
  }

  vask::http::server::testing::ClientResponse StartFlow(const sundrel::model::User& as) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", as, h, json{{"Type", "oneDrive"}}.dump());
  }
  static json Body(const vask::http::server::testing::ClientResponse& r) {
    return json::parse(r.body, nullptr, false);
  }
  // (device auth id, user code) of a started flow.
  std::pair<std::string, std::string> Started(const vask::http::server::testing::ClientResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body << Logs();
    const json d = Body(r).is_object() ? Body(r)["data"] : json();
    if (!d.is_object()) return {};
    EXPECT_FALSE(d.value("verificationURI", "").empty()) << r.body;
    return {d.value("deviceAuthId", ""), d.value("userCode", "")};
  }
  void Settle(const std::string& user_code, const std::string& outcome, const json* body = nullptr) {
    const json empty = json::object();
    control().Call("POST", "/msgraph/devicecodes/" + user_code + "/" + outcome, body ? body : &empty);
  }

  // The device sign-in events the client reads until one names each flow.
  static std::vector<testing::ClientEvent> Outcomes(vask::websocket::conn::Conn& c,
                                                    const std::vector<std::string>& flows,
                                                    std::chrono::milliseconds wait = 30s) {
    std::vector<testing::ClientEvent> out;
    (void)testing::ReadClientEvents(c, wait, [&](const std::vector<testing::ClientEvent>& read) {
      const auto& [name, body] = read.back();
      if (name == kSucceeded || name == kFailed) out.push_back(read.back());
      for (const auto& f : flows) {
        bool seen = false;
        for (const auto& e : out) seen = seen || e.second.value("deviceAuthID", "") == f;
        if (!seen) return false;
      }
      return true;
    });
    return out;
  }
  static const json* For(const std::vector<testing::ClientEvent>& events, const std::string& flow) {
    for (const auto& e : events) {
      if (e.second.value("deviceAuthID", "") == flow) return &e.second;
    }
    return nullptr;
  }
  // What of the sign-ins' secrets the log folder holds.
  void ExpectNoSecretInLogs() const {
    const std::string logs = Logs();
    EXPECT_EQ(logs.find(kClientSecret), std::string::npos) << "the application's secret is logged";
    // The stand-in's tokens are JWTs: Base64 of '{"' starts each.
    EXPECT_EQ(logs.find("eyJ"), std::string::npos) << "a token is logged";
    EXPECT_EQ(logs.find("access_token"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("refresh_token"), std::string::npos) << logs;
  }
};

TEST_F(RemoteBackupOAuth2Test, DeclinedAndExpiredSignInsReachTheStartingUserAlone) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartSignedIn();
  if (HasFatalFailure()) return;
  auto mona = testing::DialClientEvents(app_->InternalAddr(), manager_);
  auto ed = testing::DialClientEvents(app_->InternalAddr(), editor_);

  const auto [declined, declined_code] = Started(StartFlow(manager_));
  const auto [expired, expired_code] = Started(StartFlow(manager_));
  ASSERT_FALSE(declined_code.empty());
  ASSERT_FALSE(expired_code.empty());
  Settle(declined_code, "decline");
  Settle(expired_code, "expire");

  const auto events = Outcomes(*mona, {declined, expired});
  const json* d = For(events, declined);
  const json* e = For(events, expired);
  ASSERT_NE(d, nullptr) << Logs();
  ASSERT_NE(e, nullptr) << Logs();
  for (const auto& ev : events) EXPECT_EQ(ev.first, kFailed) << ev.second.dump();
  EXPECT_EQ(d->value("errorCode", ""), "E_ACCESS_DENIED") << d->dump();
  EXPECT_EQ(e->value("errorCode", ""), "E_TIMEOUT") << e->dump();
  EXPECT_EQ(d->value("remoteType", ""), "oneDrive");

  // Nothing of the manager's sign-ins reaches another user.
  const auto others = testing::ReadClientEvents(*ed, 1500ms, nullptr);
  for (const auto& ev : others) {
    EXPECT_NE(ev.first, kFailed) << ev.second.dump();
    EXPECT_NE(ev.first, kSucceeded) << ev.second.dump();
  }
  // No account came of them.
  EXPECT_FALSE(app_->RawDB()->QueryRow("SELECT id FROM remote_backup_accounts LIMIT 1", {}).has_value());
  // A user who is no manager starts none.
  EXPECT_EQ(StartFlow(editor_).status, 403);
  ExpectNoSecretInLogs();
}

TEST_F(RemoteBackupOAuth2Test, AnApprovedSignInStoresTheAccountUnderItsDrive) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartSignedIn();
  if (HasFatalFailure()) return;
  // A tenant whose user has a drive.
  const json tenant = {{"displayName", "Contoso"}};
  control().Call("PUT", "/msgraph/tenants/t-1", &tenant);
  const json user = {{"id", "u-ann"}, {"displayName", "Ann"}, {"userPrincipalName", "ann@contoso.test"}};
  control().Call("PUT", "/msgraph/tenants/t-1/users/u-ann", &user);
  const json drive = {{"user", "u-ann"}};
  control().Call("PUT", "/msgraph/tenants/t-1/drives/d-ann", &drive);

  auto mona = testing::DialClientEvents(app_->InternalAddr(), manager_);
  auto ed = testing::DialClientEvents(app_->InternalAddr(), editor_);
  const auto [flow, code] = Started(StartFlow(manager_));
  ASSERT_FALSE(code.empty());
  const json approve = {{"tenant", "t-1"}, {"name", "Ann"}};
  Settle(code, "approve", &approve);

  const auto events = Outcomes(*mona, {flow}, 60s);
  const json* got = For(events, flow);
  ASSERT_NE(got, nullptr) << Logs();
  const auto others = testing::ReadClientEvents(*ed, 1500ms, nullptr);
  for (const auto& ev : others) {
    EXPECT_NE(ev.first, kFailed) << ev.second.dump();
    EXPECT_NE(ev.first, kSucceeded) << ev.second.dump();
  }
  const auto row = app_->RawDB()->QueryRow(
      "SELECT remote_account FROM remote_backup_accounts WHERE user_id = $1 AND remote_type = 'oneDrive'",
      {manager_.basic.id.String()});
  // rclone's probe of the new destination went to the public Graph host,
  // which the sandbox routes to the Graph stand-in behind its HTTPS front.
  ASSERT_EQ(events.front().first, kSucceeded) << events.front().second.dump() << Logs();
  // The account under the drive's id, with a new temporary destination.
  ASSERT_TRUE(row.has_value()) << Logs();
  EXPECT_EQ(row->Get<std::string>("remote_account"), "d-ann");
  EXPECT_EQ(got->value("oauth2Account", ""), "ann@contoso.test") << got->dump();
  EXPECT_TRUE(got->value("remoteID", "").starts_with("tmp-")) << got->dump();
  const json front = control().Call("GET", "/providers/requests");
  bool probed = false;
  for (const auto& r : front) {
    probed = probed || (r.value("host", "") == "graph.microsoft.com" &&
                        r.value("path", "").starts_with("/v1.0/drives/d-ann") && r.value("status", 0) == 200);
  }
  EXPECT_TRUE(probed) << front.dump();
  // The token the identity platform issued is in no log, nor the secret.
  ExpectNoSecretInLogs();
}

TEST_F(RemoteBackupOAuth2Test, AUsersFifthPendingSignInIsRefusedUntilOneEnds) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartSignedIn();
  if (HasFatalFailure()) return;
  auto mona = testing::DialClientEvents(app_->InternalAddr(), manager_);
  std::vector<std::pair<std::string, std::string>> flows;
  for (int i = 0; i < 4; ++i) {
    flows.push_back(Started(StartFlow(manager_)));
    ASSERT_FALSE(flows.back().second.empty());
  }
  auto fifth = StartFlow(manager_);
  EXPECT_EQ(fifth.status, 429) << fifth.body;
  // Another manager has sign-ins of their own.
  const auto max = AddAccount("max", false, true);
  const auto [other, other_code] = Started(StartFlow(max));
  ASSERT_FALSE(other_code.empty());
  Settle(other_code, "decline");

  // Once one has ended, the user may start another.
  Settle(flows[0].second, "decline");
  ASSERT_NE(For(Outcomes(*mona, {flows[0].first}), flows[0].first), nullptr) << Logs();
  const auto again = Started(StartFlow(manager_));
  EXPECT_FALSE(again.second.empty());
  // End the rest, so that none is left polling.
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < flows.size(); ++i) {
    Settle(flows[i].second, "decline");
    rest.push_back(flows[i].first);
  }
  if (!again.second.empty()) {
    Settle(again.second, "decline");
    rest.push_back(again.first);
  }
  EXPECT_EQ(Outcomes(*mona, rest).size(), rest.size()) << Logs();
  ExpectNoSecretInLogs();
}

TEST_F(RemoteBackupOAuth2Test, WithRemoteAccessOffNoSignInStarts) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartSignedIn();
  if (HasFatalFailure()) return;
  const json off = {{"status", 200},
                    {"body", json{{"ssoId", "sso-1"}, {"deviceId", "device-1"}, {"deviceAuth", "auth"},
                                  {"enabled", false}, {"connected", true}, {"env", "prod"}}
                                 .dump()}};
  control().Call("PUT", "/ncore/http/cloudStatus", &off);
  ASSERT_TRUE(ReadRemoteAccess(false)) << Logs();
  auto r = StartFlow(manager_);
  EXPECT_EQ(r.status, 403) << r.body;
  const json b = Body(r);
  ASSERT_TRUE(b.is_object() && b["err"].is_object()) << r.body;
  EXPECT_EQ(b["err"]["metadata"].value("code", ""), "E_REMOTE_ACCESS_DISABLED") << r.body;
  // Neither an unknown kind nor a missing one starts a flow.
  vask::http::server::Headers h;
  h.Set("Content-Type", "application/json");
  EXPECT_EQ(Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, h, "{}").status, 400);
  ExpectNoSecretInLogs();
}

}  // namespace
}  // namespace sundrel::cmd
