/*
 * Drives the OAuth2 manager against a running rclone daemon, with the real client adapter in
 * between and fakes only for the accounts and the app credentials. SetUp builds one adapter, and
 * each manager from Make shares it along with the log and the drive lookup counter. Remotes are
 * written through a manager or straight through the daemon's client, then read back raw, so that
 * what rclone stores can be told apart from what the adapter fills in.
 */
#include "internal/remotebackup/oauth2_manager.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/oauth2/errors.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rcloneadapter/adapter.h"
#include "pkg/rclone/configs.h"
#include "pkg/rclone/daemon_testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kAccount = "6f1c9d52-8a53-4d1e-9b7e-2f0d7a9c1e11";
// The expiry in 2099 keeps this token valid, so reading it never calls for a refresh.
const std::string kToken = R"({"access_token":"acc","token_type":"Bearer","refresh_token":"ref","expiry":"2099-01-01T00:00:00Z"})";

// Answers every account id with the same token. A test that finds kToken where the stored remote
// holds an empty string knows that it came from here.
struct Accounts final : AdapterAccounts {
  std::string Credential(const Ctx&, const model::Uuid&, bool) override { return kToken; }
  bool CredentialDecryptable(const Ctx&, const model::Uuid&) override { return true; }
  void UpdateAccountCred(const Ctx&, const model::Uuid&, const std::string&) override {}
};

// Each provider has its own id and secret, so a mix-up shows in the compared values. Services
// other than the two named get the Google pair.
struct AppConfig final : oauth2::ConfigManager {
  oauth2::Hosts hosts;
  // Read on each call, so a test can switch it off after the adapter was built.
  bool remote_access = true;
  oauth2::OAuth2AppConfig GetOAuth2AppConfig(const oauth2::OAuth2Service& service) override {
    if (!remote_access) throw oauth2::ErrRemoteAccessDisabled();
    if (service == "dropbox") return {"dbx-id", "dbx-secret"};
    if (service == "oneDrive") return {"od-id", "od-secret"};
    return {"g-id", "g-secret"};
  }
  const oauth2::Hosts& ProviderHosts() const override { return hosts; }
};

class OAuth2ManagerTest : public rclone::testing::RcloneDaemon {
 protected:
  void SetUp() override {
    RcloneDaemon::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the next line would use a client that may not exist.
    if (IsSkipped() || HasFailure()) return;
    // The empty deleter leaves the client owned by the fixture. The null cryptor is enough because
    // only remotes with the nil account id have their token decrypted.
    adapter_ = rcloneadapter::NewOAuth2ClientAdapter(std::shared_ptr<rclone::RcloneClient>(client_.get(), [](auto*) {}),
                                                     nullptr, cfg_, std::make_shared<Accounts>(), log_.Logger());
  }
  std::unique_ptr<OAuth2Manager> Make(OAuth2Kind kind) {
    auto m = std::make_unique<OAuth2Manager>(kind, log_.Logger(), adapter_, oauth2::Hosts{},
                                             OAuth2ManagerSettings{10s, 10s});
    // Counts its calls and answers with fixed values, so tests can check both the stored drive and
    // how often it was looked up. It captures the fixture, which the manager must not outlive.
    m->SetDriveInfo([this](const Ctx&, const std::string&) {
      ++drive_lookups_;
      return std::pair<std::string, std::string>{"drive-1", "business"};
    });
    return m;
  }
  // Asks the daemon directly, since the adapter would put the account's token back in. An unknown
  // name throws from at().
  rclone::RawConfig Stored(const std::string& name) { return client_->GetAllConfigs(ctx_).at(name); }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<AppConfig> cfg_ = std::make_shared<AppConfig>();
  std::shared_ptr<RcloneClientAdapter> adapter_;
  int drive_lookups_ = 0;
};

TEST_F(OAuth2ManagerTest, ConfigsKeepNoTokenAndReadTheAccounts) {
  auto od = Make(OAuth2Kind::kOneDrive);
  model::OAuth2ServerConfig c{.name = "tmp-1-00", .type = "onedrive", .account = "ann@example.com", .token = kToken,
                              .account_id = *model::Uuid::Parse(kAccount)};
  od->CreateConfig(ctx_, c);
  c.name = "tmp-2-00";
  // Same account under a new remote name: the second remote must still get its drive id and type,
  // though no second lookup runs.
  od->CreateConfig(ctx_, c);
  EXPECT_EQ(drive_lookups_, 1);  // one account name, one lookup
  const auto stored = Stored("tmp-2-00");
  EXPECT_EQ(stored.at("token"), "");
  EXPECT_EQ(stored.at("drive_id"), "drive-1");
  EXPECT_EQ(stored.at("drive_type"), "business");
  const auto got = od->GetConfig(ctx_, "tmp-2-00");
  EXPECT_EQ(got.token, kToken);  // from the account
  EXPECT_EQ(got.type, "onedrive");
  EXPECT_EQ(got.account_id.String(), kAccount);

  // Another kind's remote: the wrong-type error, and nothing to prepare.
  auto dbx = Make(OAuth2Kind::kDropbox);
  try {
    dbx->GetConfig(ctx_, "tmp-2-00");
    ADD_FAILURE() << "read";
  } catch (const std::exception& e) {
    EXPECT_TRUE(rclone::IsParseConfig(e)) << e.what();
    EXPECT_NE(std::string(e.what()).find("not a dropbox type"), std::string::npos) << e.what();
  }
}

TEST_F(OAuth2ManagerTest, RecreatedRemotesHaveNoToken) {
  model::RemoteBackupTask task;
  task.basic.id = model::Uuid::NewRandom();
  // With no account the remote is still written, holding the nil id and empty texts.
  Make(OAuth2Kind::kGoogleDrive)->RecreateConfig(ctx_, task, nullptr);
  auto stored = Stored(TaskRemoteName(task.basic.id));
  EXPECT_EQ(stored.at("account_id"), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(stored.at("account"), "");
  EXPECT_EQ(stored.at("token"), "");

  model::RemoteBackupAccount account;
  account.basic.id = *model::Uuid::Parse(kAccount);
  account.account = "ann@example.com";
  account.remote_account = "drive-9";
  // Metadata that does not parse must not stop the rebuild: the drive type just stays empty, while
  // the drive id comes from remote_account.
  account.metadata = "not json";
  Make(OAuth2Kind::kOneDrive)->RecreateConfig(ctx_, task, &account);  // replaces the remote
  stored = Stored(TaskRemoteName(task.basic.id));
  EXPECT_EQ(stored.at("type"), "onedrive");
  EXPECT_EQ(stored.at("drive_id"), "drive-9");
  EXPECT_EQ(stored.at("drive_type"), "");
  EXPECT_EQ(stored.at("account_id"), kAccount);
  EXPECT_EQ(drive_lookups_, 0);
  EXPECT_TRUE(log_.Contains("recreated tokenless remote"));
}

TEST_F(OAuth2ManagerTest, RevokingParsesTheTokenFirst) {
  Make(OAuth2Kind::kGoogleDrive)->RevokeToken(ctx_, kToken);  // no request
  // The Google call above gets through with a readable token, while this one must throw on the
  // text itself.
  EXPECT_ANY_THROW(Make(OAuth2Kind::kOneDrive)->RevokeToken(ctx_, "not a token"));
  EXPECT_TRUE(log_.Contains("failed to unmarshal token string"));
}

// The run's rclone process gets exactly these keys, by its environment; the
// folder check then fails as no provider host answers here.
TEST_F(OAuth2ManagerTest, PreSyncHandsTheRunExactlyTheKeysItNeeds) {
  struct Case {
    OAuth2Kind kind;
    // Only what differs by kind; the loop adds the blank token and the account id.
    rclone::RawConfig stored;
    std::string typ;
    std::map<std::string, std::string> params;
  };
  // The whole map is compared, so an extra key fails as well as a missing one. Dropbox gets a
  // client secret, OneDrive only a client id, and neither "account" nor "account_id" may be passed
  // on.
  const std::vector<Case> cases = {
      {OAuth2Kind::kDropbox, {{"type", "dropbox"}, {"account", "a"}}, "dropbox",
       {{"token", kToken}, {"client_id", "dbx-id"}, {"client_secret", "dbx-secret"}}},
      {OAuth2Kind::kOneDrive, {{"type", "onedrive"}, {"drive_id", "d1"}, {"drive_type", "personal"}}, "onedrive",
       {{"drive_id", "d1"}, {"drive_type", "personal"}, {"token", kToken}, {"client_id", "od-id"}}},
  };
  for (const auto& c : cases) {
    auto m = Make(c.kind);
    auto stored = c.stored;
    stored["token"] = "";
    stored["account_id"] = kAccount;
    client_->CreateConfig(ctx_, "task-run", stored, {rclone::WithCreateConfigNonInteractive()});
    SyncParameters p;
    p.remote_name = "task-run";
    p.destination = "Backups";
    // The throw comes from the folder check, after overwrite_remote was filled in, so the
    // parameters can still be examined.
    EXPECT_ANY_THROW(m->PreSync(ctx_, p));
    // Fatal on purpose, as the lines below dereference the optional.
    ASSERT_TRUE(p.overwrite_remote);
    EXPECT_EQ(p.overwrite_remote->typ, c.typ);
    // A leading colon is rclone's way to name a remote by its type with no stored config, as in
    // ":dropbox".
    EXPECT_EQ(p.overwrite_remote->name, ":" + c.typ);
    EXPECT_EQ(p.overwrite_remote->params, c.params);
    // The next case and the block after the loop create the same name again.
    client_->DeleteConfig(ctx_, "task-run");
  }
  // Remote access off: the run stops before rclone is asked anything.
  cfg_->remote_access = false;
  client_->CreateConfig(ctx_, "task-run", {{"type", "dropbox"}, {"token", ""}, {"account_id", kAccount}},
                        {rclone::WithCreateConfigNonInteractive()});
  SyncParameters p;
  p.remote_name = "task-run";
  try {
    Make(OAuth2Kind::kDropbox)->PreSync(ctx_, p);
    ADD_FAILURE() << "prepared";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kRemoteAccessDisabled)) << e.what();
  }
  // A refused run must leave no half-prepared remote behind in the parameters.
  EXPECT_FALSE(p.overwrite_remote);
}

}  // namespace
}  // namespace sundrel::remotebackup
