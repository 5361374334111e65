/*
 * Runs the OAuth2 and S3 adapters against an rclone daemon, with accounts held in memory, a
 * cryptor that only adds a prefix and a local OAuth2 provider around them. The adapters talk to a
 * Recorder, which keeps the body of folder and transfer calls and forwards folder calls to the
 * daemon, while transfers end in the Recorder. A test can therefore compare what an adapter
 * returned, what it sent and what the daemon stored. Calls made directly on client_ bypass the
 * adapters, which is how sealed or foreign values are planted. SetUp must give the Recorder its
 * client before an adapter is used.
 */
#include "internal/remotebackup/rcloneadapter/adapter.h"

#include <filesystem>
#include <map>
#include <mutex>

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/combined_error.h"
#include "internal/oauth2/errors.h"
#include "internal/remotebackup/errors.h"
#include "pkg/rclone/daemon_testing.h"
#include "platform/oauthprov/standin.h"
#include "platform/s3front/front.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup::rcloneadapter {
namespace {

namespace fs = std::filesystem;
namespace errs = vask::errors;
using nlohmann::json;
using rclone::RawConfig;

const std::string kAccount = "6f1c9d52-8a53-4d1e-9b7e-2f0d7a9c1e11";
// No test stores a credential for this account, so reading it gives "account not found".
const std::string kOtherAccount = "0a7b3c44-19f2-4c0e-8d6a-5e4f3a2b1c00";
// OAuth2 remotes would otherwise start rclone's own authorisation.
const std::vector<rclone::CreateConfigOption> kNI = {rclone::WithCreateConfigNonInteractive()};

// Seals as "sealed:<text>"; anything else does not open.
struct TestCryptor final : model::AccountCredentialCryptor {
  // The seal is readable on purpose of the tests: they can plant a stored secret by writing
  // "sealed:" in front of it.
  std::string Encrypt(const std::string& plain) const override { return "sealed:" + plain; }
  std::string Decrypt(const std::string& sealed) const override {
    // Searching backwards from position 0 can match only at the start, so this is a prefix check:
    // "foreign-seal" throws.
    if (sealed.rfind("sealed:", 0) != 0) throw errs::Invalid("decrypt secret failed");
    // 7 is the length of "sealed:", so "sealed:abc" opens as "abc" and a bare "sealed:" as the
    // empty text.
    return sealed.substr(7);
  }
};

// Accounts keyed by the text form of their id. Credentials are returned exactly as stored, even
// when a refresh is asked for, so a changed token can only come from UpdateAccountCred or from the
// test itself.
struct MemoryAccounts final : AdapterAccounts {
  std::mutex mu;
  std::map<std::string, std::string> creds;
  // Credentials in the order they were written back, one entry for each UpdateAccountCred call; a
  // test that expects one refresh expects one entry.
  std::vector<std::string> updates;
  // One answer for all accounts, including those that have no credential.
  bool decryptable = true;
  int refreshing_reads = 0;
  std::string Credential(const Ctx&, const model::Uuid& id, bool refresh) override {
    std::lock_guard l(mu);
    // Counted before the lookup, so a read that ends in "account not found" counts too.
    if (refresh) ++refreshing_reads;
    auto it = creds.find(id.String());
    if (it == creds.end()) throw errs::NotFound("account not found");
    return it->second;
  }
  bool CredentialDecryptable(const Ctx&, const model::Uuid&) override { return decryptable; }
  void UpdateAccountCred(const Ctx&, const model::Uuid& id, const std::string& c) override {
    std::lock_guard l(mu);
    // An unknown id gets a new entry here instead of an error, and later reads return the new
    // text.
    creds[id.String()] = c;
    updates.push_back(c);
  }
};

struct StandInConfig final : oauth2::ConfigManager {
  oauth2::Hosts hosts;
  // Read on each request for the application's credentials, so a test can switch it off after the
  // adapters are built.
  bool remote_access = true;
  oauth2::OAuth2AppConfig GetOAuth2AppConfig(const oauth2::OAuth2Service& service) override {
    if (!remote_access) throw oauth2::ErrRemoteAccessDisabled();
    // These pairs must match the applications that SetUp registers with the provider, or token
    // requests would be refused. The OneDrive pair is registered nowhere and serves only the
    // checks on raw configurations.
    if (service == "dropbox") return {"dbx-id", "dbx-secret"};
    if (service == "oneDrive") return {"od-id", "od-secret"};
    // Every service other than the two above gets the Google pair; there is no error for an
    // unknown name.
    return {"g-id", "g-secret"};
  }
  const oauth2::Hosts& ProviderHosts() const override { return hosts; }
};

// Passes every call to the daemon and records the bodies of the folder and
// transfer calls; transfers are recorded only (no provider serves them),
// and can be made to fail as rclone does when it cannot use a token.
struct Recorder final : rclone::RcloneClient {
  // Null until SetUp fills it; the forwarding methods dereference it without a check.
  std::shared_ptr<rclone::RcloneClient> rc;
  std::vector<std::string> bodies;
  // How many of the next Sync or Copy calls fail, counted down by Transfer. Move does not look at
  // it.
  int expired_syncs = 0;
  rclone::About GetAbout(const Ctx& c, const std::string& f, const std::vector<rclone::AboutOption>& o) override {
    // The body is recorded before the call is forwarded, here and in the other folder calls, so it
    // can be examined even when the daemon's answer is an error.
    bodies.push_back(rclone::AboutBody(f, o));
    return rc->GetAbout(c, f, o);
  }
  void ClearFSCache(const Ctx& c) override { rc->ClearFSCache(c); }
  void Copy(const Ctx&, const std::string& s, const std::string& d, const std::vector<rclone::SyncOption>& o) override {
    Transfer(s, d, o);
  }
  void CreateConfig(const Ctx& c, const std::string& n, const RawConfig& r,
                    const std::vector<rclone::CreateConfigOption>& o) override {
    rc->CreateConfig(c, n, r, o);
  }
  void DeleteConfig(const Ctx& c, const std::string& n) override { rc->DeleteConfig(c, n); }
  std::map<std::string, RawConfig> GetAllConfigs(const Ctx& c) override { return rc->GetAllConfigs(c); }
  RawConfig GetConfig(const Ctx& c, const std::string& n) override { return rc->GetConfig(c, n); }
  void GroupJobsStop(const Ctx& c, const std::string& g) override { rc->GroupJobsStop(c, g); }
  std::vector<std::string> GroupList(const Ctx& c) override { return rc->GroupList(c); }
  rclone::GroupStats GetGroupStats(const Ctx& c, const std::string& g) override { return rc->GetGroupStats(c, g); }
  void GroupStatsDelete(const Ctx& c, const std::string& g) override { rc->GroupStatsDelete(c, g); }
  std::vector<int> JobList(const Ctx& c) override { return rc->JobList(c); }
  rclone::JobStatus GetJobStatus(const Ctx& c, int id) override { return rc->GetJobStatus(c, id); }
  void JobStop(const Ctx& c, int id) override { rc->JobStop(c, id); }
  std::vector<rclone::DirEntry> List(const Ctx& c, const std::string& f, const std::string& r,
                                     const std::vector<rclone::ListOption>& o) override {
    bodies.push_back(rclone::ListBody(f, r, o));
    return rc->List(c, f, r, o);
  }
  void Mkdir(const Ctx& c, const std::string& f, const std::string& r, const std::vector<rclone::MkdirOption>& o) override {
    bodies.push_back(rclone::MkdirBody(f, r, o));
    rc->Mkdir(c, f, r, o);
  }
  void Move(const Ctx&, const std::string& s, const std::string& d, const std::vector<rclone::MoveOption>& o) override {
    bodies.push_back(rclone::MoveBody(s, d, o));
  }
  std::string Obscure(const Ctx& c, const std::string& t) override { return rc->Obscure(c, t); }
  std::optional<rclone::DirEntry> Stat(const Ctx& c, const std::string& f, const std::string& r,
                                       const std::vector<rclone::ListOption>& o) override {
    // Stat is recorded in the form of a List body, so the two cannot be told apart in bodies.
    bodies.push_back(rclone::ListBody(f, r, o));
    return rc->Stat(c, f, r, o);
  }
  void Sync(const Ctx&, const std::string& s, const std::string& d, const std::vector<rclone::SyncOption>& o) override {
    Transfer(s, d, o);
  }
  void UpdateConfig(const Ctx& c, const std::string& n, const std::vector<rclone::UpdateConfigOption>& o) override {
    rc->UpdateConfig(c, n, o);
  }
  void Transfer(const std::string& s, const std::string& d, const std::vector<rclone::SyncOption>& o) {
    // Recording comes before the failure, so a failed attempt counts as well: one failure followed
    // by a successful retry leaves two bodies.
    bodies.push_back(rclone::SyncBody(s, d, o));
    if (expired_syncs > 0) {
      --expired_syncs;
      // The tests need rclone::IsAccessTokenExpired to recognise this error, since that is the
      // kind of failure that makes the adapter refresh the token and try again.
      throw rclone::RcloneError{"couldn't fetch token: invalid_grant", 500, "sync/sync"}.ToError();
    }
  }
  // With nothing recorded this is a JSON null, so a comparison on one of its keys fails as an
  // ordinary expectation instead of reading past an empty vector.
  json Last() const { return bodies.empty() ? json() : json::parse(bodies.back()); }
};

class AdapterTest : public rclone::testing::RcloneDaemon {
 protected:
  void SetUp() override {
    // rclone's S3 backend cannot load a CA bundle named by the environment
    // into its own transport; the front is plain HTTP anyway.
    ::unsetenv("AWS_CA_BUNDLE");
    RcloneDaemon::SetUp();
    // The base fixture may have skipped or failed, and the code below needs its client_.
    // GoogleTest still calls TearDown after this return, so prov_ is then stopped without having
    // been started.
    if (IsSkipped() || HasFailure()) return;
    // The deleter does nothing because the fixture's client_ keeps ownership; a normal shared_ptr
    // would delete the client a second time.
    rec_->rc = std::shared_ptr<rclone::RcloneClient>(client_.get(), [](auto*) {});
    prov_.Start();
    prov_.AddApplication("google", "g-id", "g-secret");
    prov_.AddApplication("dropbox", "dbx-id", "dbx-secret");
    // The adapters share cfg_ by pointer, so hosts set here and changes made later in a test both
    // reach them. Only Google and Dropbox point to the provider.
    cfg_->hosts.google_oauth2 = prov_.URL("/google-oauth2");
    cfg_->hosts.google_api = prov_.URL("/google-api");
    cfg_->hosts.dropbox_web = prov_.URL("/dropbox-web");
    cfg_->hosts.dropbox_api = prov_.URL("/dropbox-api");
    RefreshRetry retry;
    // Takes the place of real sleeping: the test does not wait, and the chosen delays can be
    // checked afterwards.
    retry.sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
    oauth_ = NewOAuth2ClientAdapter(rec_, cryptor_, cfg_, accounts_, log_.Logger(), retry);
    s3_ = NewS3ClientAdapter(rec_, cryptor_, {"s3.wasabi.test", "wasabi.test"}, accounts_, log_.Logger());
  }
  void TearDown() override {
    prov_.Stop();
    RcloneDaemon::TearDown();
  }

  // The daemon's stored configuration of every remote (config/dump).
  std::map<std::string, RawConfig> Dump() { return client_->GetAllConfigs(ctx_); }

  // Obtains a real token from the provider through the device flow. The lifetime has to be set
  // first because it applies to tokens issued afterwards, and the lambda stands in for the wait
  // between polls, returning at once.
  oauth2::Token GoogleToken(int lifetime_seconds) {
    prov_.SetTokenLifetime(lifetime_seconds);
    auto flow = oauth2::NewGoogleDriveDeviceAuth(cfg_, [](const Ctx& c, auto) { return !c.Done(); });
    auto info = flow->RequestAuthorization({});
    // The approval needs the user code that RequestAuthorization produced, and must be in place
    // before polling starts, since the polling wait does not pause.
    prov_.SetDeviceOutcome(info->GetVerificationInfo().user_code, "approve", "ann@example.com");
    return info->PollForAuthResult({}).token;
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<TestCryptor> cryptor_ = std::make_shared<TestCryptor>();
  std::shared_ptr<MemoryAccounts> accounts_ = std::make_shared<MemoryAccounts>();
  std::shared_ptr<StandInConfig> cfg_ = std::make_shared<StandInConfig>();
  platform::oauthprov::StandIn prov_;
  std::vector<std::chrono::milliseconds> waits_;
  // Declared last and so destroyed first, while waits_, which the sleep callback writes to through
  // this fixture, still exists.
  std::shared_ptr<RcloneClientAdapter> oauth_, s3_;
};

struct SecretCase {
  const char* label;
  // Chooses the adapter under test: oauth_ when true, s3_ when false.
  bool oauth;
  RawConfig cfg;
  // The configuration key that holds this type's secret: "token", "secret_access_key" or "key".
  const char* secret_key;
};

// Takes each remote type through create, update and both ways of reading. The daemon's dump must
// show an empty secret after each write, while reads through the adapter must show the account's
// secret.
TEST_F(AdapterTest, CreatedAndUpdatedRemotesHoldNoSecret) {
  const std::vector<SecretCase> cases = {
      {"drive", true, {{"type", "drive"}, {"account", "ann@example.com"}, {"scope", "drive.file"}}, "token"},
      {"onedrive", true, {{"type", "onedrive"}, {"drive_id", "d1"}, {"drive_type", "personal"}}, "token"},
      {"dropbox", true, {{"type", "dropbox"}}, "token"},
      {"s3", false, {{"type", "s3"}, {"provider", "AWS"}, {"access_key_id", "AK"}, {"region", "eu-west-1"}},
       "secret_access_key"},
      {"wasabi", false, {{"type", "s3"}, {"provider", "Wasabi"}, {"access_key_id", "AK"}, {"region", "eu-central-1"}},
       "secret_access_key"},
      {"b2", false, {{"type", "b2"}, {"account", "b2acc"}}, "key"},
  };
  // All six cases share this account. The text is no valid token JSON, yet the reads below expect
  // it unchanged from the OAuth2 adapter too.
  accounts_->creds[kAccount] = "THE-ACCOUNT-SECRET";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto& a = c.oauth ? *oauth_ : *s3_;
    const std::string name = std::string("task-") + c.label;
    RawConfig cfg = c.cfg;
    cfg[c.secret_key] = "PLAIN-SECRET-ON-CREATE";
    a.CreateConfig(ctx_, name, cfg, kNI);
    // Using at() also proves that the key is still there with an empty value; it would throw had
    // the adapter dropped the key.
    EXPECT_EQ(Dump().at(name).at(c.secret_key), "");

    // The update binds the remote to the account in the same call that carries a plain secret, so
    // the adapter has to blank the one parameter and let the other through.
    a.UpdateConfig(ctx_, name,
                   {rclone::WithUpdateConfigParameter(c.secret_key, "PLAIN-SECRET-ON-UPDATE"),
                    rclone::WithUpdateConfigParameter("account_id", kAccount),
                    rclone::WithUpdateConfigNonInteractive()});
    const auto stored = Dump().at(name);
    EXPECT_EQ(stored.at(c.secret_key), "");
    EXPECT_EQ(stored.at("account_id"), kAccount);

    // Read through the adapter, the remote has the account's secret.
    EXPECT_EQ(a.GetConfig(ctx_, name).at(c.secret_key), "THE-ACCOUNT-SECRET");
    // The whole raw form carries it too, with the application's client
    // credentials for OAuth2 remotes.
    const auto raw = a.GetOverwriteRemoteRaw(ctx_, name);
    EXPECT_EQ(raw.at(c.secret_key), "THE-ACCOUNT-SECRET");
    EXPECT_EQ(raw.at("account_id"), kAccount);
    if (std::string(c.label) == "drive") {
      EXPECT_EQ(raw.at("client_id"), "g-id");
      EXPECT_EQ(raw.at("client_secret"), "g-secret");
      EXPECT_EQ(raw.at("scope"), "drive.file");  // the stored parameters stay
    }
    if (std::string(c.label) == "onedrive") {
      EXPECT_EQ(raw.at("client_id"), "od-id");
      // OneDrive gets a client id but no client secret key at all, although StandInConfig supplies
      // "od-secret".
      EXPECT_EQ(raw.count("client_secret"), 0u);
    }
    if (std::string(c.label) == "wasabi") {
      // Derived from the stored region and the hosts given in SetUp: "eu-central-1" and
      // "wasabi.test" give "s3.eu-central-1.wasabi.test".
      EXPECT_EQ(raw.at("endpoint"), "s3.eu-central-1.wasabi.test");
    }
  }
  // No stored value anywhere holds a secret.
  const std::string dump = json(Dump()).dump();
  // One search covers all cases because each planted secret contains "SECRET" in capitals. Key
  // names such as "client_secret" are in lower case and do not match.
  EXPECT_EQ(dump.find("SECRET"), std::string::npos) << dump;
}

// The OAuth2 adapter gives the same error for a foreign type and for a missing one, while the S3
// adapter tells them apart.
TEST_F(AdapterTest, RemotesOfOtherTypesAreRefusedAndNothingIsCreated) {
  struct Case {
    bool oauth;
    RawConfig cfg;
    std::string error;
  };
  const std::vector<Case> cases = {
      {true, {{"type", "smb"}, {"host", "h"}}, "not supported"},
      {true, {{"host", "h"}}, "not supported"},
      {false, {{"type", "local"}}, "unsupported remote type: local"},
      {false, {{"host", "h"}}, "missing remote type"},
  };
  for (const auto& c : cases) {
    try {
      (c.oauth ? oauth_ : s3_)->CreateConfig(ctx_, "task-x", c.cfg, kNI);
      ADD_FAILURE() << "created " << json(c.cfg).dump();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // No remote may be left behind by a refused create. This relies on the daemon starting the test
  // without any remotes.
  EXPECT_TRUE(Dump().empty());
}

TEST_F(AdapterTest, GetConfigOfAnotherTypeLogsAndReturnsTheStoredRemote) {
  // Created through client_, because the adapter itself would refuse the type.
  client_->CreateConfig(ctx_, "task-smb", {{"type", "smb"}, {"host", "h"}, {"pass", ""}}, kNI);
  // Reading does not throw for a type the adapter cannot serve: the caller gets the stored values,
  // and only the log tells that no token was fetched.
  EXPECT_EQ(oauth_->GetConfig(ctx_, "task-smb").at("host"), "h");
  EXPECT_TRUE(log_.Contains("failed to fetch token for remote task-smb"));
  EXPECT_TRUE(log_.Contains("not supported"));
  // Listing every remote logs the same and keeps it as stored.
  EXPECT_EQ(oauth_->GetAllConfigs(ctx_).at("task-smb").at("host"), "h");
}

TEST_F(AdapterTest, SealedSecretsOpenAndUndecryptableOnesAskForReauthentication) {
  // Planted directly, since the adapter would store an empty token. Without an "account_id" the
  // adapter must take the secret from the remote itself and open it with the cryptor.
  client_->CreateConfig(ctx_, "task-old", {{"type", "dropbox"}, {"token", "sealed:{\"access_token\":\"a\"}"}}, kNI);
  EXPECT_EQ(oauth_->GetConfig(ctx_, "task-old").at("token"), "{\"access_token\":\"a\"}");

  // A restore onto another console: the sealed value no longer opens.
  client_->CreateConfig(ctx_, "task-moved", {{"type", "dropbox"}, {"token", "foreign-seal"}}, kNI);
  try {
    oauth_->GetConfig(ctx_, "task-moved");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // Callers depend on this error kind, not on the text: RemoteConfigManager::UpdateRemote, for
    // one, lets a cloud remote be replaced when its read fails in this way.
    EXPECT_TRUE(Is(e, kReauthRequired)) << e.what();
    EXPECT_NE(std::string(e.what()).find("decrypt token"), std::string::npos);
  }
  EXPECT_TRUE(log_.Contains("oauth2 token is undecryptable, re-authentication required"));

  client_->CreateConfig(ctx_, "task-b2", {{"type", "b2"}, {"key", "foreign-seal"}}, kNI);
  try {
    s3_->GetConfig(ctx_, "task-b2");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kReauthRequired)) << e.what();
  }

  // An account-bound S3 remote whose account is gone.
  client_->CreateConfig(ctx_, "task-s3", {{"type", "s3"}, {"provider", "AWS"}, {"secret_access_key", ""},
                                          {"account_id", kOtherAccount}}, kNI);
  try {
    s3_->GetConfig(ctx_, "task-s3");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kReauthRequired)) << e.what();
    // The message names the account id, so a log line is enough to find the binding that no longer
    // resolves.
    EXPECT_NE(std::string(e.what()).find("get account " + kOtherAccount), std::string::npos);
  }
  // An OAuth2 account that is readable but failing keeps its own error.
  client_->CreateConfig(ctx_, "task-gd", {{"type", "drive"}, {"token", ""}, {"account_id", kOtherAccount}}, kNI);
  try {
    oauth_->GetConfig(ctx_, "task-gd");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // Unlike the S3 adapter above, the OAuth2 adapter does not throw for a missing account: it logs
  // the failure and returns the remote.
  EXPECT_TRUE(log_.Contains("failed to fetch token for remote task-gd"));
  // The same read of the same remote now has to throw, so the outcome depends on whether the
  // account's credential can be decrypted and not only on the failed read.
  accounts_->decryptable = false;
  EXPECT_THROW(oauth_->GetConfig(ctx_, "task-gd"), errs::Error);
}

// Checks the shape of the "fs" value: an object with the configuration and "_root" when the remote
// can be read, and the plain text the caller passed when it cannot.
TEST_F(AdapterTest, FolderCallsSendTheRemoteInlineRootedAtThePath) {
  accounts_->creds[kAccount] = "{\"access_token\":\"tok\"}";
  oauth_->CreateConfig(ctx_, "task-dbx", {{"type", "dropbox"}, {"token", "x"}, {"account_id", kAccount}}, kNI);
  EXPECT_ANY_THROW(oauth_->List(ctx_, "task-dbx:Backups/ann", "", {}));  // no provider answers
  json body = json::parse(rec_->bodies.at(0));
  EXPECT_EQ(body["fs"]["type"], "dropbox");
  EXPECT_EQ(body["fs"]["_root"], "Backups/ann");
  EXPECT_EQ(body["fs"]["token"], "{\"access_token\":\"tok\"}");
  // Folder calls leave out the application's credentials; the transfer further down must include
  // them.
  EXPECT_EQ(body["fs"].count("client_id"), 0u);

  // A remote that cannot be read is called by its name.
  rec_->bodies.clear();
  EXPECT_ANY_THROW(oauth_->List(ctx_, "task-missing:dir", "", {}));
  // The unreadable remote still reaches rclone, as text, so the caller sees rclone's own error for
  // it.
  EXPECT_EQ(json::parse(rec_->bodies.at(0))["fs"], "task-missing:dir");
  rec_->bodies.clear();
  EXPECT_ANY_THROW(oauth_->List(ctx_, "no-colon", "", {}));
  EXPECT_EQ(json::parse(rec_->bodies.at(0))["fs"], "no-colon");

  // Transfers also carry the application's credentials.
  rec_->bodies.clear();
  // The source has no remote name in front and must pass through as a plain path; only the
  // destination becomes an inline object.
  oauth_->Sync(ctx_, "/volume1/a", "task-dbx:Backups", {});
  body = rec_->Last();
  EXPECT_EQ(body["srcFs"], "/volume1/a");
  EXPECT_EQ(body["dstFs"]["client_id"], "dbx-id");
  EXPECT_EQ(body["dstFs"]["client_secret"], "dbx-secret");
  EXPECT_EQ(body["dstFs"]["_root"], "Backups");

  // Remote access off: transfers stop before rclone, folder calls go on.
  cfg_->remote_access = false;
  rec_->bodies.clear();
  try {
    oauth_->Copy(ctx_, "/volume1/a", "task-dbx:Backups", {});
    ADD_FAILURE() << "copied";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kRemoteAccessDisabled)) << e.what();
  }
  // Nothing recorded means the error arose before the call to rclone, as the Recorder would have
  // kept the body even of a failed transfer.
  EXPECT_TRUE(rec_->bodies.empty());
  // This line proves that the call throws; the try block below only looks at the kind of error and
  // would pass silently if nothing were thrown.
  EXPECT_THROW(oauth_->GetOverwriteRemoteRaw(ctx_, "task-dbx"), errs::Error);
  try {
    oauth_->GetOverwriteRemoteRaw(ctx_, "task-dbx");
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kRemoteAccessDisabled)) << e.what();
  }
}

// Follows one refresh from start to end: the first transfer fails, the adapter gets a new token,
// writes it to the account and sends the transfer again with it.
TEST_F(AdapterTest, AnExpiredTokenIsRefreshedOnceAndTheCallRetriedOnce) {
  const auto token = GoogleToken(5);  // already inside the 10-s margin
  accounts_->creds[kAccount] = token.ToJSON();
  oauth_->CreateConfig(ctx_, "task-gd", {{"type", "drive"}, {"token", ""}, {"account_id", kAccount}}, kNI);

  rec_->expired_syncs = 1;
  oauth_->Sync(ctx_, "/volume1/a", "task-gd:Backups", {});
  // Two bodies: the failed attempt and its retry.
  EXPECT_EQ(rec_->bodies.size(), 2u);
  // Must stop the test on failure, because updates[0] is read next.
  ASSERT_EQ(accounts_->updates.size(), 1u);
  const auto fresh = oauth2::Token::FromJSON(accounts_->updates[0]);
  EXPECT_NE(fresh.access_token, token.access_token);
  EXPECT_EQ(fresh.refresh_token, token.refresh_token);  // kept: the answer carries none
  // The retry has to carry exactly the text that was stored in the account, not the token of the
  // first attempt.
  EXPECT_EQ(json::parse(rec_->bodies[1])["dstFs"]["token"], accounts_->updates[0]);

  // A second failure of the same kind is the caller's, with no third call.
  rec_->bodies.clear();
  // Both attempts use up one failure each. A third attempt would succeed, so the missing exception
  // and a count of three would give it away.
  rec_->expired_syncs = 2;
  try {
    oauth_->Sync(ctx_, "/volume1/a", "task-gd:Backups", {});
    ADD_FAILURE() << "synced";
  } catch (const std::exception& e) {
    EXPECT_TRUE(rclone::IsAccessTokenExpired(e)) << e.what();
  }
  EXPECT_EQ(rec_->bodies.size(), 2u);
  rec_->expired_syncs = 0;
  // No stored configuration holds a token.
  EXPECT_EQ(Dump().at("task-gd").at("token"), "");
}

// The combined error keeps the transfer's failure first and the refresh failure second, so the
// caller can see why the retry never happened.
TEST_F(AdapterTest, AFailedRefreshGivesBothErrorsAfterThreeAttempts) {
  // A legacy remote has no account to store a refreshed token in.
  oauth2::Token t;
  t.access_token = "old";
  // The provider never issued this refresh token, so each refresh attempt is refused.
  t.refresh_token = "unknown-refresh";
  t.expiry = std::chrono::system_clock::now() - std::chrono::hours(1);
  client_->CreateConfig(ctx_, "task-gd", {{"type", "drive"}, {"token", "sealed:" + t.ToJSON()}}, kNI);
  rec_->expired_syncs = 1;
  try {
    oauth_->Sync(ctx_, "/volume1/a", "task-gd:", {});
    ADD_FAILURE() << "synced";
  } catch (const model::CombinedError& e) {
    ASSERT_EQ(e.Errors().size(), 2u);
    EXPECT_TRUE(rclone::IsAccessTokenExpired(e.Errors()[0]));
    EXPECT_NE(std::string(e.Errors()[1].what()).find("refresh token"), std::string::npos) << e.what();
  }
  // Only the first transfer was sent: without a new token there is nothing to retry with.
  EXPECT_EQ(rec_->bodies.size(), 1u);
  // One attempt and the two retries that RefreshRetry allows.
  EXPECT_EQ(prov_.CountRequests("/google-oauth2/token"), 3);
  ASSERT_EQ(waits_.size(), 2u);
  // The first delay is 500 ms varied by half, so 250 to 750 ms; the second is 750 ms varied by
  // half, so 375 to 1125 ms. The ranges overlap, so the second delay may be the shorter one.
  EXPECT_GE(waits_[0].count(), 250);
  EXPECT_LE(waits_[0].count(), 750);
  EXPECT_GE(waits_[1].count(), 375);
  EXPECT_LE(waits_[1].count(), 1125);
}

// S3-type remotes listed through the inline form, against the S3
// front: the key reaches rclone only inside the call.
TEST_F(AdapterTest, S3ListingsWorkThroughTheInlineForm) {
  const fs::path data = dir_ / "s3data";
  std::unique_ptr<platform::s3front::Front> front;
  try {
    front = std::make_unique<platform::s3front::Front>(
        platform::s3front::Options{SUNDREL_JS_DIR, S3FRONT_DIR, data.string(), 0});
  } catch (const std::exception& e) {
    // The front may be unable to start on this machine, which skips the test instead of failing
    // it.
    GTEST_SKIP() << "S3 front: " << e.what();
  }
  front->CreateBucket("bucket-a");
  accounts_->creds[kAccount] = platform::s3front::kSecret;
  s3_->CreateConfig(ctx_, "task-s3",
                    {{"type", "s3"}, {"provider", "AWS"}, {"access_key_id", platform::s3front::kKeyId},
                     {"secret_access_key", platform::s3front::kSecret}, {"endpoint", front->URL()},
                     {"region", "us-east-1"}, {"account_id", kAccount}}, kNI);
  // The plain key passed on creation was dropped, so a listing that works must have taken the key
  // from the account.
  EXPECT_EQ(Dump().at("task-s3").at("secret_access_key"), "");

  // Bucket listings need no bucket host (rclone addresses AWS buckets by
  // virtual host, which a loopback address cannot give).
  bool found = false;
  for (const auto& e : s3_->List(ctx_, "task-s3:", "")) found = found || e.name == "bucket-a";
  EXPECT_TRUE(found);
  EXPECT_EQ(rec_->Last()["fs"]["secret_access_key"], platform::s3front::kSecret);

  // The stored remote alone (empty key) is refused by the front.
  EXPECT_ANY_THROW(client_->List(ctx_, "task-s3:", ""));
  // A wrong account key is refused too: the account's key is what is used.
  accounts_->creds[kAccount] = "wrong";
  // Clears the remotes rclone has already opened, so that the refusal cannot depend on one kept
  // from the successful listing.
  client_->ClearFSCache(ctx_);
  EXPECT_ANY_THROW(s3_->List(ctx_, "task-s3:", ""));
}

}  // namespace
}  // namespace sundrel::remotebackup::rcloneadapter
