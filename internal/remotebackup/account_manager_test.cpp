#include "internal/remotebackup/account_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/model/credential/remote_backup_credential.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/oauth2/transport.h"
#include "internal/remotebackup/errors.h"
#include "platform/oauthprov/standin.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
namespace errs = vask::errors;
using nlohmann::json;
using model::Uuid;

// Application credentials and hosts of the provider stand-in.
struct StandInConfig final : oauth2::ConfigManager {
  // Filled in by SetUp once the provider runs. ProviderHosts returns it by reference, so the flows
  // see the values set later.
  oauth2::Hosts hosts;
  oauth2::OAuth2AppConfig GetOAuth2AppConfig(const oauth2::OAuth2Service& service) override {
    if (service == "dropbox") return {"dbx-id", "dbx-secret"};
    // Any service but "dropbox" gets the Google pair. Both pairs must match the applications that
    // SetUp registers with the provider.
    return {"g-id", "g-secret"};
  }
  const oauth2::Hosts& ProviderHosts() const override { return hosts; }
};

// The tasks as stored.
struct StoredTasks final : AccountTasks {
  // Borrowed from the fixture and null until SetUp sets it, so no task may be read before that.
  vask::database::DB* db = nullptr;
  // Queries the table on every call, so rows that a test inserts, changes or deletes by SQL show
  // up at the manager's next look.
  model::RemoteBackupTasks GetTasks(const Ctx&) override {
    model::RemoteBackupTasks tasks;
    model::FindRemoteBackupTasks(*db, tasks);
    return tasks;
  }
  // Scans the full task list for the id and reports a missing task by throwing, not with an empty
  // task.
  model::RemoteBackupTask GetTask(const Ctx& ctx, const Uuid& id) override {
    for (auto& t : GetTasks(ctx)) {
      if (t.basic.id == id) return t;
    }
    throw ErrNotFound();
  }
};

// Listing results by remote name; every listing is counted.
struct ScriptedHealth final : RemoteHealthChecker {
  // Keyed by TaskRemoteName of the task. A name that is absent and a name with an empty function
  // both mean a listing that succeeds; a function fails the listing by throwing.
  std::map<std::string, std::function<void()>> results;
  std::atomic<int> listings{0};
  void CheckRemoteHealth(const Ctx&, const std::string& remote, const std::string&) override {
    // Counted before the scripted outcome runs, so a listing that throws is counted too.
    ++listings;
    if (auto it = results.find(remote); it != results.end() && it->second) it->second();
  }
};

// Counts refreshes and holds each one open a while, so that concurrent
// readers meet it.
struct SlowRefresher final : TokenRefresher {
  // Does the real refresh. It must be set before the first call, as it is used without a check.
  std::shared_ptr<TokenRefresher> inner;
  std::atomic<int> calls{0};
  oauth2::Token RefreshToken(const Ctx& ctx, const std::string& type, const oauth2::Token& token) override {
    ++calls;
    // Five times the 300 ms deadline of the readers, so the refresh is still running when their
    // contexts have ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return inner->RefreshToken(ctx, type, token);
  }
};

// The adapters' side of the migration: remotes in memory, the legacy
// token already opened (what the adapter's GetConfig hands out).
struct MemoryRemotes final : rclone::RcloneClient {
  std::mutex mu;
  std::map<std::string, rclone::RawConfig> remotes;
  // While set, UpdateConfig throws before it changes anything, so the remote keeps its former
  // values.
  bool refuse_updates = false;

  // Hands out a copy made under the lock. An unknown name throws NotFound, which is how a task
  // without a remote looks to the migration.
  rclone::RawConfig GetConfig(const Ctx&, const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = remotes.find(name);
    if (it == remotes.end()) throw errs::NotFound("config not found");
    return it->second;
  }
  void UpdateConfig(const Ctx&, const std::string& name, const std::vector<rclone::UpdateConfigOption>& opts) override {
    std::lock_guard lock(mu);
    if (refuse_updates) throw errs::Unavailable("rclone refused the update");
    // Entries marked opt are passed over; the others overwrite or add a key. An empty value is
    // stored as an empty string and does not erase the key, so a cleared token reads back as "".
    for (const auto& o : opts) {
      if (!o.opt) remotes[name][o.key] = o.value;
    }
  }
  // Being noreturn, it lets the overrides with a return type consist of this call alone. An
  // adapter method that a test did not expect to be used ends in an exception instead of a made-up
  // result.
  [[noreturn]] static void No() { throw errs::Internal("not used here"); }
  rclone::About GetAbout(const Ctx&, const std::string&, const std::vector<rclone::AboutOption>&) override { No(); }
  void ClearFSCache(const Ctx&) override { No(); }
  void Copy(const Ctx&, const std::string&, const std::string&, const std::vector<rclone::SyncOption>&) override {
    No();
  }
  void CreateConfig(const Ctx&, const std::string&, const rclone::RawConfig&,
                    const std::vector<rclone::CreateConfigOption>&) override {
    No();
  }
  void DeleteConfig(const Ctx&, const std::string&) override { No(); }
  std::map<std::string, rclone::RawConfig> GetAllConfigs(const Ctx&) override { No(); }
  void GroupJobsStop(const Ctx&, const std::string&) override { No(); }
  std::vector<std::string> GroupList(const Ctx&) override { No(); }
  rclone::GroupStats GetGroupStats(const Ctx&, const std::string&) override { No(); }
  void GroupStatsDelete(const Ctx&, const std::string&) override { No(); }
  std::vector<int> JobList(const Ctx&) override { No(); }
  rclone::JobStatus GetJobStatus(const Ctx&, int) override { No(); }
  void JobStop(const Ctx&, int) override { No(); }
  std::vector<rclone::DirEntry> List(const Ctx&, const std::string&, const std::string&,
                                     const std::vector<rclone::ListOption>&) override {
    No();
  }
  void Mkdir(const Ctx&, const std::string&, const std::string&, const std::vector<rclone::MkdirOption>&) override {
    No();
  }
  void Move(const Ctx&, const std::string&, const std::string&, const std::vector<rclone::MoveOption>&) override {
    No();
  }
  std::string Obscure(const Ctx&, const std::string&) override { No(); }
  std::optional<rclone::DirEntry> Stat(const Ctx&, const std::string&, const std::string&,
                                       const std::vector<rclone::ListOption>&) override {
    No();
  }
  void Sync(const Ctx&, const std::string&, const std::string&, const std::vector<rclone::SyncOption>&) override {
    No();
  }
};

// GoogleTest builds a new fixture object for each test, so the manager, the provider, the fakes
// and the user id are not carried over from one test to the next.
class AccountsTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    runner_ = std::make_unique<vask::database::migrator::Runner>(std::string("file://") + SUNDREL_MIGRATIONS_DIR,
                                                                 settings().Url());
    runner_->Up();
    // The random part keeps test processes that run side by side from sharing a key file.
    dir_ = fs::temp_directory_path() / ("accounts-" + Uuid::NewRandom().String());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "key") << model::CredentialCryptor::GenerateKeyText();
    fs::permissions(dir_ / "key", fs::perms::owner_read | fs::perms::owner_write);
    // The callback returns a fixed text, so this input of the cryptor does not vary with the
    // machine the test runs on.
    cryptor_ = std::make_shared<model::CredentialCryptor>((dir_ / "key").string(),
                                                          [] { return std::string("02:42:ac:11:00:02"); });

    prov_.Start();
    prov_.AddApplication("dropbox", "dbx-id", "dbx-secret");
    prov_.AddApplication("google", "g-id", "g-secret");
    // The hosts have to be set before the revokers are built below, because NewDropboxTokenRevoker
    // takes them by value and would keep empty ones.
    cfg_->hosts.dropbox_web = prov_.URL("/dropbox-web");
    cfg_->hosts.dropbox_api = prov_.URL("/dropbox-api");
    cfg_->hosts.google_oauth2 = prov_.URL("/google-oauth2");
    cfg_->hosts.google_api = prov_.URL("/google-api");
    tasks_->db = &db();
    // An idle time of zero selects the default of 14 days, which the idle removal test relies on.
    mgr_ = std::make_shared<AccountManager>(handle(), cryptor_, cfg_, log_.Logger(), std::chrono::nanoseconds(0));
    mgr_->SetTaskManager(tasks_);
    mgr_->SetHealthChecker(health_);
    // Only the two OAuth2 types that these tests create through CreateAccount have an entry; the
    // S3 and B2 accounts hold keys and no token to revoke.
    auto revokers = std::make_shared<TokenRevokerProvider>();
    (*revokers)["dropbox"] = NewDropboxTokenRevoker(cfg_->hosts, log_.Logger());
    (*revokers)["googleDrive"] = NewParseOnlyTokenRevoker(log_.Logger());
    mgr_->SetOAuth2ServerMgrProvider(revokers);
  }
  void TearDown() override {
    // The runner is null when SetUp returned early. It is closed before the base class tears the
    // database down.
    if (runner_) runner_->Close();
    std::error_code ec;
    // The overload with an error code does not throw for a filesystem error, so a failed removal
    // cannot keep the base TearDown from running.
    fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }

  // Walks the whole code flow: it asks for an authorisation URL, fetches it as a browser would,
  // takes "code" from the JSON answer and exchanges it. A missing code becomes an empty string and
  // is left for the exchange to refuse.
  oauth2::Token DropboxToken() {
    oauth2::DropboxCodeAuth flow(cfg_);
    auto url = flow.RequestAuthorization({}, user_).auth_url;
    auto r = oauth2::Send({}, {.method = "GET", .url = url});
    return flow.Exchange({}, user_, json::parse(r.body).value("code", "")).token;
  }

  oauth2::Token GoogleToken(const std::string& email) {
    // The callback stands where the flow would wait between polls. It returns at once, with true
    // as long as the context is live, so polling costs no real time.
    auto flow = oauth2::NewGoogleDriveDeviceAuth(cfg_, [](const Ctx& c, auto) { return !c.Done(); });
    auto info = flow->RequestAuthorization({});
    // The approval is recorded before polling starts, because nothing else would answer the device
    // code while this thread polls.
    prov_.SetDeviceOutcome(info->GetVerificationInfo().user_code, "approve", email);
    return info->PollForAuthResult({}).token;
  }

  // Uses one name as both the display account and the remote account. Upserts go by user, type and
  // remote account, so two calls with the same type and name address the same row. A nil user
  // means the fixture's user.
  model::RemoteBackupAccount Account(const std::string& type, const std::string& name, const std::string& credential,
                                     Uuid user = {}) {
    model::RemoteBackupAccount a;
    a.user_id = user.IsNil() ? user_ : user;
    a.remote_type = type;
    a.account = name;
    a.remote_account = name;
    a.credential = credential;
    return a;
  }

  // Inserts the row directly and returns its id. A nil account and an empty OAuth2 account are
  // stored as NULL, not as a nil UUID or empty text; a NULL account link is the state from which
  // the migration tests start.
  Uuid AddTask(const std::string& type, const Uuid& account_id, const std::string& oauth2_account = "") {
    Uuid id = Uuid::NewRandom();
    db().Exec(
        "INSERT INTO remote_backup_tasks (id, name, user_id, remote_type, remote_account_id, remote_oauth2_account) "
        "VALUES ($1::uuid, $2, $3::uuid, $4, $5::uuid, $6)",
        {id.String(), "task " + id.String(), user_.String(), type,
         account_id.IsNil() ? vask::database::Value() : vask::database::Value(account_id.String()),
         oauth2_account.empty() ? vask::database::Value() : vask::database::Value(oauth2_account)});
    return id;
  }

  // Reads the column by SQL, so a test sees what was really stored and not what the manager
  // returned.
  std::string Status(const Uuid& id) {
    return db().MustQueryRow("SELECT status FROM remote_backup_accounts WHERE id = $1::uuid", {id.String()})
        .Get<std::string>(0);
  }
  bool Exists(const Uuid& id) {
    return db().MustQueryRow("SELECT count(*) FROM remote_backup_accounts WHERE id = $1::uuid", {id.String()})
               .Get<std::int64_t>(0) == 1;
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::migrator::Runner> runner_;
  fs::path dir_;
  std::shared_ptr<const model::AccountCredentialCryptor> cryptor_;
  platform::oauthprov::StandIn prov_;
  std::shared_ptr<StandInConfig> cfg_ = std::make_shared<StandInConfig>();
  std::shared_ptr<StoredTasks> tasks_ = std::make_shared<StoredTasks>();
  std::shared_ptr<ScriptedHealth> health_ = std::make_shared<ScriptedHealth>();
  std::shared_ptr<AccountManager> mgr_;
  Uuid user_ = Uuid::NewRandom();
};

// Creating an account again for the same user, type and remote account replaces the credential in
// place. The replaced token is revoked, while the new one has to survive.
TEST_F(AccountsTest, ReauthorisingKeepsOneRowAndRevokesTheFormerDropboxToken) {
  auto first_token = DropboxToken();
  auto first = Account("dropbox", "alice@example.com", first_token.ToJSON());
  mgr_->CreateAccount({}, first);
  ASSERT_FALSE(first.basic.id.IsNil());
  // The first creation replaces nothing, so there is nothing to revoke yet.
  EXPECT_EQ(prov_.Revocations(), 0);

  auto second_token = DropboxToken();
  auto second = Account("dropbox", "alice@example.com", second_token.ToJSON());
  second.metadata = R"({"note": "again"})";
  second.status = "active";
  mgr_->CreateAccount({}, second);
  // The second account went in without an id, so equality shows that CreateAccount writes the id
  // of the existing row back into its argument.
  EXPECT_EQ(second.basic.id, first.basic.id);
  EXPECT_FALSE(prov_.TokenActive(first_token.access_token));
  EXPECT_TRUE(prov_.TokenActive(second_token.access_token));

  auto stored = mgr_->GetAccount({}, first.basic.id);
  EXPECT_EQ(oauth2::Token::FromJSON(stored.credential).access_token, second_token.access_token);
  // Compared as parsed JSON, so a difference in spacing or key order between the stored and the
  // given text does not matter.
  EXPECT_EQ(json::parse(stored.metadata), json::parse(second.metadata));
  EXPECT_EQ(mgr_->ListAccounts({}).size(), 1u);
  // The database holds the credential sealed, never the token itself.
  auto raw = db().MustQueryRow("SELECT credential FROM remote_backup_accounts").Get<std::string>(0);
  EXPECT_EQ(raw.find(second_token.access_token), std::string::npos);
}

TEST_F(AccountsTest, AManagerWithoutACryptorIsRefused) {
  try {
    AccountManager none(handle(), nullptr, cfg_, log_.Logger(), std::chrono::nanoseconds(0));
    ADD_FAILURE() << "built without a cryptor";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "account manager: credential cryptor not initialized");
  }
}

// Both ways of deletion must fail with the same error code while a task is linked, and must fail
// before the provider is called: a token revoked under an account that stays would break its
// tasks.
TEST_F(AccountsTest, AnAccountWithLinkedTasksStaysAndRevokesNothing) {
  auto token = DropboxToken();
  auto a = Account("dropbox", "alice@example.com", token.ToJSON());
  mgr_->CreateAccount({}, a);
  AddTask("dropbox", a.basic.id);
  try {
    mgr_->DeleteAccount({}, a.basic.id);
    FAIL() << "deleted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kAccountHasLinkedTasks)) << e.what();
  }
  // The user's deletion meets the key: the database refuses (23503).
  try {
    mgr_->DeleteAccountsByUserID({}, user_);
    FAIL() << "deleted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kAccountHasLinkedTasks)) << e.what();
  }
  EXPECT_TRUE(Exists(a.basic.id));
  EXPECT_TRUE(prov_.TokenActive(token.access_token));
  EXPECT_EQ(prov_.Revocations(), 0);

  // With the task gone the same deletion succeeds, and only now is the token revoked.
  db().Exec("DELETE FROM remote_backup_tasks");
  mgr_->DeleteAccount({}, a.basic.id);
  EXPECT_FALSE(Exists(a.basic.id));
  EXPECT_FALSE(prov_.TokenActive(token.access_token));
  EXPECT_TRUE(log_.Contains("successfully revoked token for account " + a.basic.id.String() + " (dropbox)"));
  try {
    // Deleting an account that no longer exists is an error, not a silent success.
    mgr_->DeleteAccount({}, a.basic.id);
    FAIL() << "deleted twice";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kAccountNotFound)) << e.what();
  }
}

TEST_F(AccountsTest, BadIdsAreRefused) {
  // Turns a call's outcome into text: the matching error code, else the exception's message, or
  // "none" if nothing was thrown. A call that wrongly succeeds therefore shows up as a readable
  // mismatch.
  auto code = [](auto fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      for (auto c : {kInvalidAccountID, kInvalidUserID, kAccountNotFound}) {
        if (Is(e, c)) return std::string(c);
      }
      return std::string(e.what());
    }
    return std::string("none");
  };
  auto a = Account("s3", "AKIA1", "secret");
  // Cleared after the helper returns, since Account() replaces a nil user with the fixture's own.
  a.user_id = Uuid();
  EXPECT_EQ(code([&] { mgr_->CreateAccount({}, a); }), kInvalidUserID);
  EXPECT_EQ(code([&] { mgr_->GetAccount({}, Uuid()); }), kInvalidAccountID);
  EXPECT_EQ(code([&] { mgr_->GetAccount({}, Uuid::NewRandom()); }), kAccountNotFound);
  EXPECT_EQ(code([&] { mgr_->UpdateAccountCred({}, Uuid::NewRandom(), "x"); }), kAccountNotFound);
  EXPECT_EQ(code([&] { mgr_->DeleteAccountsByUserID({}, Uuid()); }), kInvalidUserID);
  // This query answers false for a nil id, where the calls above throw.
  EXPECT_FALSE(mgr_->CredentialDecryptable({}, Uuid()));
}

TEST_F(AccountsTest, ConcurrentRefreshingReadsShareOneRefresh) {
  auto token = GoogleToken("bob@example.com");
  // One minute in the past makes the token invalid, so a read with WithRefreshToken has to refresh
  // it.
  token.expiry = std::chrono::system_clock::now() - std::chrono::minutes(1);
  auto a = Account("googleDrive", "bob@example.com", token.ToJSON());
  mgr_->CreateAccount({}, a);
  auto slow = std::make_shared<SlowRefresher>();
  slow->inner = NewDefaultTokenRefresher(cfg_);
  mgr_->SetTokenRefresher(slow);
  mgr_->SetTokenRefresher(nullptr);  // ignored
  auto updated_before = db().MustQueryRow("SELECT updated_at::text FROM remote_backup_accounts").Get<std::string>(0);
  // Taken after the token was issued, so the comparison below counts only what the readers cause.
  int token_requests = prov_.CountRequests("/google-oauth2/token");

  // Each thread writes only its own slot, so no lock is needed. Failures are kept as text and
  // checked on the main thread after the joins.
  std::vector<std::string> got(10), failures(10);
  std::vector<std::thread> readers;
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value; by reference, a thread could read it after the loop had
    // moved on.
    readers.emplace_back([&, i] {
      // Each caller's deadline passes long before the refresh ends: the
      // shared refresh is not theirs. (The deadline leaves the account's
      // read room on a loaded machine.)
      auto ctx = vask::ctx::Background().WithTimeout(std::chrono::milliseconds(300));
      try {
        got[i] = mgr_->GetAccount(ctx, a.basic.id, {WithRefreshToken()}).credential;
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(slow->calls, 1);
  EXPECT_EQ(prov_.CountRequests("/google-oauth2/token"), token_requests + 1);
  auto fresh = oauth2::Token::FromJSON(got[0]);
  EXPECT_NE(fresh.access_token, token.access_token);
  EXPECT_TRUE(fresh.Valid());
  // The refreshed token must still carry the refresh token, or the account could not be refreshed
  // a second time.
  EXPECT_EQ(fresh.refresh_token, token.refresh_token);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  auto stored = mgr_->GetAccount({}, a.basic.id);
  // A plain read returns the same text, so the refreshed credential was saved and not just handed
  // to the readers.
  EXPECT_EQ(stored.credential, got[0]);
  // A refresh also moves updated_at, the column that idle removal measures by.
  EXPECT_NE(db().MustQueryRow("SELECT updated_at::text FROM remote_backup_accounts").Get<std::string>(0),
            updated_before);
  // A valid token is read without a refresh.
  mgr_->GetAccount({}, a.basic.id, {WithRefreshToken()});
  EXPECT_EQ(slow->calls, 1);
}

// Checks how the outcome of a listing maps to a status. A missing folder still counts as active,
// because the credential itself was accepted; an error that says nothing about the credential
// gives unknown.
TEST_F(AccountsTest, StatusCheckDecidesEachAccountByItsFirstTask) {
  struct Case {
    std::string name;
    std::function<void()> result;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ok", nullptr, "active"},
      {"expired", [] { throw ErrTokenExpired(); }, "expired"},
      {"secret", [] { throw ErrInvalidSecretKey(); }, "expired"},
      {"missing folder", [] { throw ErrDirectoryNotFound(); }, "active"},
      {"network", [] { throw errs::Unavailable("connection refused"); }, "unknown"},
  };
  std::vector<Uuid> ids;
  for (const auto& c : cases) {
    auto a = Account("s3", "AKIA-" + c.name, "secret");
    mgr_->CreateAccount({}, a);
    // Each row starts with a status other than the expected one, so the check must really write
    // it. The rows start as unknown, and the network case, which expects unknown, is set to active
    // instead.
    db().Exec("UPDATE remote_backup_accounts SET status = 'unknown' WHERE id = $1::uuid", {a.basic.id.String()});
    if (c.want == "unknown") {
      db().Exec("UPDATE remote_backup_accounts SET status = 'active' WHERE id = $1::uuid", {a.basic.id.String()});
    }
    Uuid task = AddTask("s3", a.basic.id);
    health_->results[TaskRemoteName(task)] = c.result;
    ids.push_back(a.basic.id);
  }
  // A credential that no longer opens (another console's key) is expired
  // without a listing.
  auto foreign = Account("b2", "keyid", "secret");
  mgr_->CreateAccount({}, foreign);
  db().Exec("UPDATE remote_backup_accounts SET credential = 'bm72UEJxu3ZtpIRsBXOsfTDnZTL5PIZdiHqnvx89PEE9MOLiiN==' "
            "WHERE id = $1::uuid",
            {foreign.basic.id.String()});
  AddTask("b2", foreign.basic.id);

  mgr_->CheckAccountsStatus({});
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Status(ids[i]), cases[i].want) << cases[i].name;
  EXPECT_EQ(Status(foreign.basic.id), "expired");
  // Six accounts have a task but only five listings are counted: the account whose credential does
  // not open is settled without one.
  EXPECT_EQ(health_->listings, static_cast<int>(cases.size()));
  EXPECT_TRUE(log_.Contains("check account statuses successfully"));

  // One account's check goes through the task with the lowest id.
  auto lowest = db().MustQueryRow("SELECT id::text, remote_account_id::text FROM remote_backup_tasks ORDER BY id LIMIT 1");
  Uuid task_id = Uuid::MustParse(lowest.Get<std::string>(0));
  Uuid account_id = Uuid::MustParse(lowest.Get<std::string>(1));
  health_->results[TaskRemoteName(task_id)] = [] { throw ErrReauthRequired(); };
  EXPECT_EQ(mgr_->CheckAccountStatus({}, account_id).status, "expired");
  EXPECT_EQ(Status(account_id), "expired");
  health_->results[TaskRemoteName(task_id)] = [] { throw errs::Unavailable("reset by peer"); };
  EXPECT_EQ(mgr_->CheckAccountStatus({}, account_id).status, "unknown");
  EXPECT_TRUE(log_.Contains("failed check account " + account_id.String() + " status"));
  // An account without tasks has no remote to list through, so its check throws with the account's
  // id in the message and returns no status.
  auto lonely = Account("wasabi", "AKIA-LONELY", "secret");
  mgr_->CreateAccount({}, lonely);
  try {
    mgr_->CheckAccountStatus({}, lonely.basic.id);
    FAIL() << "checked without a task";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("no task associated with account " + lonely.basic.id.String()),
              std::string::npos);
  }
}

TEST_F(AccountsTest, IdleAccountsGoAfterFourteenDaysAndTheirTokensAreRevoked) {
  // 336 hours are 14 days of 24 hours, the default chosen by the zero that SetUp passes.
  EXPECT_EQ(mgr_->IdleCleanupAfter(), std::chrono::hours(336));
  auto old_token = DropboxToken();
  auto old = Account("dropbox", "old@example.com", old_token.ToJSON());
  auto recent = Account("s3", "AKIA-RECENT", "secret");
  auto used = Account("s3", "AKIA-USED", "secret");
  // Iterates over pointers so that CreateAccount fills in the ids of these very objects, which the
  // lines below need.
  for (auto* a : {&old, &recent, &used}) mgr_->CreateAccount({}, *a);
  // Moves updated_at into the past by whole days. It has to run after the creation, which gives
  // the row its own time.
  auto age = [&](const Uuid& id, int days) {
    db().Exec("UPDATE remote_backup_accounts SET updated_at = now() - make_interval(days => $1) WHERE id = $2::uuid",
              {days, id.String()});
  };
  // With a limit of 14 days, 15 is over it and 13 is under it. The account aged 40 days stays all
  // the same, because a task is linked to it.
  age(old.basic.id, 15);
  age(recent.basic.id, 13);
  age(used.basic.id, 40);
  AddTask("s3", used.basic.id);
  // Idle removal has no call of its own here; it happens as part of the status check of all
  // accounts.
  mgr_->CheckAccountsStatus({});
  EXPECT_FALSE(Exists(old.basic.id));
  EXPECT_TRUE(Exists(recent.basic.id));
  EXPECT_TRUE(Exists(used.basic.id));
  EXPECT_FALSE(prov_.TokenActive(old_token.access_token));
  EXPECT_TRUE(log_.Contains("deleted 1 accounts without tasks older than 336h0m0s: [" + old.basic.id.String() + "]"))
      << ::testing::PrintToString(log_.Lines());
}

TEST_F(AccountsTest, UserDeletionRemovesTheUsersAccountsOnly) {
  auto token = DropboxToken();
  auto mine = Account("dropbox", "alice@example.com", token.ToJSON());
  auto other = Account("s3", "AKIA-OTHER", "secret", Uuid::NewRandom());
  mgr_->CreateAccount({}, mine);
  mgr_->CreateAccount({}, other);
  model::User u;
  u.basic.id = user_;
  // PostUserDelete returns a callback, which is run at once. The user passed in carries nothing
  // but its id.
  mgr_->PostUserDelete()(u);
  EXPECT_FALSE(Exists(mine.basic.id));
  EXPECT_TRUE(Exists(other.basic.id));
  EXPECT_FALSE(prov_.TokenActive(token.access_token));
  EXPECT_TRUE(log_.Contains("deleted 1 accounts for user " + user_.String()));
  // Both filters apply together. The second query names a type that no account has and must give
  // an empty list, not an error.
  EXPECT_EQ(mgr_->ListAccounts({}, {WithAccountUserID(other.user_id), WithAccountRemoteTypes({"s3"})}).size(), 1u);
  EXPECT_TRUE(mgr_->ListAccounts({}, {WithAccountRemoteTypes({"b2"})}).empty());
}

class MigrationTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The migration's marker is a column of the settings row, so Marker() and the migration need
    // that row to exist.
    if (db().MustQueryRow("SELECT count(*) FROM settings").Get<std::int64_t>(0) == 0) {
      db().Exec("INSERT INTO settings DEFAULT VALUES");
    }
    // Both adapters share one map, so a test finds a task's remote in the same place whichever
    // adapter the migration used.
    mgr_->SetOAuth2Adapter(remotes_);
    mgr_->SetS3Adapter(remotes_);
  }
  bool Marker() { return db().MustQueryRow("SELECT remote_backup_account_initialized FROM settings").Get<bool>(0); }
  // Returns nullopt for a NULL column, which keeps a task without an account apart from one linked
  // to some id.
  std::optional<std::string> Link(const Uuid& task) {
    auto row = db().MustQueryRow("SELECT remote_account_id::text FROM remote_backup_tasks WHERE id = $1::uuid",
                                 {task.String()});
    if (row.IsNull(0)) return std::nullopt;
    return row.Get<std::string>(0);
  }
  std::shared_ptr<MemoryRemotes> remotes_ = std::make_shared<MemoryRemotes>();
};

// Two tasks that name the same Google account must end up sharing one account row. Each remote
// then loses its token and gets the account's id instead.
TEST_F(MigrationTest, TwoDriveTasksOfOneAccountBecomeOneAccountAndTwoBoundRemotes) {
  std::string token = R"({"access_token":"legacy","expiry":"0001-01-01T00:00:00Z"})";
  Uuid t1 = AddTask("googleDrive", Uuid(), "bob@example.com");
  Uuid t2 = AddTask("googleDrive", Uuid(), "bob@example.com");
  for (auto t : {t1, t2}) remotes_->remotes[TaskRemoteName(t)] = {{"type", "drive"}, {"token", token}};
  mgr_->Migrate();
  auto accounts = mgr_->ListAccounts({});
  ASSERT_EQ(accounts.size(), 1u);
  const std::string id = accounts[0].basic.id.String();
  EXPECT_EQ(accounts[0].remote_account, "bob@example.com");
  // Compared as text: the legacy token must come through sealing and opening unchanged, although
  // it has no refresh token.
  EXPECT_EQ(mgr_->GetAccount({}, accounts[0].basic.id).credential, token);
  for (auto t : {t1, t2}) {
    EXPECT_EQ(Link(t), id);
    EXPECT_EQ(remotes_->remotes[TaskRemoteName(t)]["token"], "");
    EXPECT_EQ(remotes_->remotes[TaskRemoteName(t)]["account_id"], id);
  }
  EXPECT_TRUE(Marker());
  EXPECT_TRUE(log_.Contains("completed successfully (created 1 accounts, updated 2 tasks)"));
  EXPECT_TRUE(log_.Contains("migration: initial account status check completed"));
  log_.Clear();
  // The second run must stop at the marker. Exactly one log line shows that it did no further
  // work.
  mgr_->Migrate();
  EXPECT_TRUE(log_.Contains("remote backup accounts have been initialized"));
  EXPECT_EQ(log_.Lines().size(), 1u);
}

// When the remote cannot be updated, the task's link is taken back so that the task goes on using
// the token still in its remote. The marker stays unset, which lets the next run try again.
TEST_F(MigrationTest, ARefusedRemoteUpdateUnlinksTheTaskAndTheNextStartRetries) {
  Uuid od = AddTask("oneDrive", Uuid(), "carol@contoso.test");
  remotes_->remotes[TaskRemoteName(od)] = {
      {"type", "onedrive"}, {"token", "{\"access_token\":\"x\"}"}, {"drive_id", "drive-9"}, {"drive_type", "business"}};
  remotes_->refuse_updates = true;
  mgr_->Migrate();
  EXPECT_FALSE(Link(od).has_value());
  EXPECT_FALSE(Marker());
  EXPECT_TRUE(log_.Contains("migration: all tasks are failed"));
  EXPECT_TRUE(log_.Contains("migration: rolled back task " + od.String()));
  // The account row outlives the rollback. For OneDrive it is identified by the drive id and not
  // by the e-mail address, and the drive type moves into the metadata.
  auto saved = mgr_->ListAccounts({});
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].remote_account, "drive-9");
  EXPECT_EQ(json::parse(saved[0].metadata), json({{"driveType", "business"}}));

  remotes_->refuse_updates = false;
  log_.Clear();
  mgr_->Migrate();
  auto again = mgr_->ListAccounts({});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].basic.id, saved[0].basic.id);
  EXPECT_EQ(Link(od), saved[0].basic.id.String());
  EXPECT_TRUE(Marker());
  // The retry finds the account saved by the first run, so it counts 0 created and 1 updated and
  // keeps the same id.
  EXPECT_TRUE(log_.Contains("(created 0 accounts, updated 1 tasks)"));
}

TEST_F(MigrationTest, WithoutTheAdaptersNothingMovesAndTheMarkerStaysUnset) {
  Uuid t = AddTask("googleDrive", Uuid(), "bob@example.com");
  // Built without either adapter. The idle time of one hour is above zero, so it is kept and not
  // replaced by the default.
  AccountManager bare(handle(), cryptor_, cfg_, log_.Logger(), std::chrono::hours(1));
  bare.SetTaskManager(tasks_);
  bare.Migrate();
  EXPECT_FALSE(Marker());
  EXPECT_FALSE(Link(t).has_value());
  EXPECT_EQ(bare.IdleCleanupAfter(), std::chrono::hours(1));
}

TEST_F(MigrationTest, TasksThatCannotMoveKeepTheirRemotes) {
  // No entry is put into the remotes for this task, so reading its configuration throws NotFound.
  Uuid no_remote = AddTask("dropbox", Uuid(), "dave@example.com");
  Uuid cleared = AddTask("s3", Uuid(), "");
  db().Exec("UPDATE remote_backup_tasks SET remote_access_key = 'AKIA1' WHERE id = $1::uuid", {cleared.String()});
  // An empty secret means there is no credential left to move, so the task is skipped and no
  // account is made from it.
  remotes_->remotes[TaskRemoteName(cleared)] = {{"type", "s3"}, {"secret_access_key", ""}};
  AddTask("smb", Uuid());
  mgr_->Migrate();
  EXPECT_TRUE(log_.Contains("migration: failed to get account and credential for task " + no_remote.String()));
  EXPECT_TRUE(log_.Contains("migration: skipping task " + cleared.String() + ", credential already cleared"));
  EXPECT_TRUE(mgr_->ListAccounts({}).empty());
  // A task that fails to be read or is skipped does not hold the marker back here, unlike the
  // refused update above.
  EXPECT_TRUE(Marker());
  EXPECT_TRUE(log_.Contains("(created 0 accounts, updated 0 tasks)"));
}

}  // namespace
}  // namespace sundrel::remotebackup
