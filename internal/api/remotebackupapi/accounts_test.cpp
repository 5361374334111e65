// The account routes and the connect steps that use stored accounts, over
// real sockets and the real account manager on a real PostgreSQL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/api/remotebackupapi/accounts.h"
#include "internal/api/remotebackupapi/destinations.h"
#include "internal/model/credential/remote_backup_credential.h"
#include "internal/remotebackup/errors.h"
#include "orvane/auth/user.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/encoding/base64.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::remotebackupapi {
namespace {

using json = nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
namespace rb = remotebackup;
namespace srv = vask::http::server;
namespace fs = std::filesystem;

// Sends HTTP requests to AccountAPI and DestinationAPI behind one router and checks both the
// answers and what reached the fakes. The fixture builds everything anew for each test and gives
// both APIs the same account manager, so an account that a connect request creates can be read
// back directly. Tests steer the run between requests by changing fixture members, such as the
// task list and the subscription text, which the fakes read at call time. The secret declared here
// is stored as a credential, accepted by the fake B2 server and searched for in answers and log
// lines, so a leak fails a test.
constexpr const char* kSecret = "sk-Stored-5521";

// The tasks as the list reads them; the rest is never called here.
class ListedTasks final : public TaskService {
 public:
  // The options are ignored, so deleted and pending tasks come back too, and a test sees exactly
  // the list it set.
  model::RemoteBackupTasks GetTasks(const Ctx&, const std::vector<rb::GetOption>&) override {
    // Lets a test make the task read fail while the subscription can still be read.
    if (fail) throw Error(Kind::kInternal, "get tasks err: internal error");
    return tasks;
  }
  model::RemoteBackupTask GetTask(const Ctx&, const Uuid&, const std::vector<rb::GetOption>&) override {
    throw rb::ErrNotFound();
  }
  void CreateTask(const Ctx&, model::RemoteBackupTask&) override {}
  model::RemoteBackupTask PatchTask(const Ctx&, const Uuid&, const model::RemoteBackupTaskUpdate&, bool) override {
    return {};
  }
  void DeleteTask(const Ctx&, const Uuid&) override {}
  void OperateBatchTasks(const Ctx&, const std::string&, const std::vector<Uuid>&) override {}
  void RunTaskAsync(const Ctx&, const Uuid&, const std::string&) override {}
  void StopTask(const Ctx&, const Uuid&) override {}
  void CheckTaskHealth(const Ctx&, const model::RemoteBackupTask&) override {}
  void RemoveDstDirRenameRequiredAlert(const Ctx&, const Uuid&) override {}
  rb::ErrorListInfo GetTaskRunErrorList(const Ctx&, const Uuid&, const std::string&) override { return {}; }
  // The API holds this same object through a shared pointer, so a change made here applies from
  // the next request on.
  model::RemoteBackupTasks tasks;
  bool fail = false;
};

// The task source of the account manager, apart from ListedTasks. A task put in one is not seen
// through the other, and neither of them writes a row to the database.
struct AccountTasks final : rb::AccountTasks {
  model::RemoteBackupTasks tasks;
  model::RemoteBackupTasks GetTasks(const Ctx&) override { return tasks; }
  model::RemoteBackupTask GetTask(const Ctx&, const Uuid& id) override {
    for (const auto& t : tasks) {
      if (t.basic.id == id) return t;
    }
    throw rb::ErrNotFound();
  }
};
// Returning without a throw counts as a healthy remote, which lets an account check end as
// "active" with no real storage behind it.
struct Healthy final : rb::RemoteHealthChecker {
  void CheckRemoteHealth(const Ctx&, const std::string&, const std::string&) override {}
};
// Hands back the token it was given, so no test needs a drive provider to answer a refresh.
struct SameToken final : rb::TokenRefresher {
  oauth2::Token RefreshToken(const Ctx&, const std::string&, const oauth2::Token& t) override { return t; }
};

// Keeps each config under its name, so a test can look up the remote id from a connect answer and
// read what was handed over. GetConfig throws std::out_of_range for an unknown name, CreateConfig
// replaces a config of the same name, and deleting an absent one does nothing.
template <class Config>
struct Recorded final : rb::DestinationManager<Config> {
  Config GetConfig(const Ctx&, const std::string& name) override { return configs.at(name); }
  void CreateConfig(const Ctx&, const Config& cfg) override { configs[cfg.name] = cfg; }
  void DeleteConfig(const Ctx&, const std::string& name) override { configs.erase(name); }
  std::map<std::string, Config> configs;
};

// The order in SetUp matters: schema and key file first, then the account manager, then the two
// APIs that share it, and last the server whose handler uses the router.
class AccountRoutesTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Leaving here keeps runner_ null, and each test checks that pointer before it touches
    // anything else built below.
    if (IsSkipped() || HasFatalFailure()) return;
    runner_ = std::make_unique<vask::database::migrator::Runner>(std::string("file://") + SUNDREL_MIGRATIONS_DIR,
                                                                 settings().Url());
    runner_->Up();
    dir_ = fs::temp_directory_path() / ("account-routes-" + Uuid::NewRandom().String());
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the whole key is on disk before
    // the cryptor is given its path.
    std::ofstream(dir_ / "key") << model::CredentialCryptor::GenerateKeyText();
    fs::permissions(dir_ / "key", fs::perms::owner_read | fs::perms::owner_write);
    // The cryptor's callback returns a constant, so its result does not depend on the machine that
    // runs the tests.
    accounts_ = std::make_shared<rb::AccountManager>(
        handle(),
        std::make_shared<model::CredentialCryptor>((dir_ / "key").string(),
                                                   [] { return std::string("02:42:ac:11:00:02"); }),
        nullptr, log_.Logger(), std::chrono::nanoseconds(0));
    accounts_->SetTaskManager(account_tasks_);
    accounts_->SetHealthChecker(std::make_shared<Healthy>());
    accounts_->SetTokenRefresher(std::make_shared<SameToken>());

    b2_ = std::make_unique<srv::testing::TestServer>([](srv::ResponseWriter& w, srv::Request& r) {
      // Dropping six characters removes "Basic " from the header, and the rest decodes to
      // "id:key". Only "kid:sk-Stored-5521" passes, so an account named "other-kid" gets a 401
      // even with the right secret.
      const auto pair = vask::encoding::Base64Decode(r.headers.Get("Authorization").substr(6)).value_or("");
      if (pair != std::string("kid:") + kSecret) {
        w.WriteHeader(401);
        return;
      }
      w.WriteHeader(200);
      // The capabilities named here are enough for the connect route's check, so a B2 connect with
      // the right pair goes on to the probe.
      w.Write(R"({"allowed":{"capabilities":["listFiles","writeFiles"]}})");
    });

    AccountDeps ad;
    ad.log = log_.Logger();
    ad.accounts = accounts_;
    ad.tasks = tasks_;
    // Every user but plain_ counts as a manager, so a test picks the refused caller simply by
    // sending that id.
    ad.check_manager = [this](const Uuid& id) { return id != plain_; };
    ad.subscription_status = [this](const Ctx&) {
      // An empty text plays the subscription that cannot be read. The throw has to be turned into
      // the "unknown" status by the code under test.
      if (subscription_.empty()) throw Error(Kind::kUnavailable, "cloud storage unreachable");
      return subscription_;
    };
    ad.owner = [this] { return owner_; };
    // Any id gets the same e-mail, so the tests tell the owner by the userId field and not by the
    // address.
    ad.directory_user = [](const Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.user_email = "owner@example.com";
      return u;
    };
    account_api_ = std::make_shared<AccountAPI>(std::move(ad));

    DestinationDeps dd;
    dd.log = log_.Logger();
    // Everyone is a manager here, so a 403 from the connect route comes from the account used and
    // not from the caller's role.
    dd.check_manager = [](const Uuid&) { return true; };
    dd.user_details = [](const Uuid& id) {
      model::User u;
      u.basic.id = id;
      return u;
    };
    dd.accounts = accounts_;
    // Records the secret key or token that the probe receives, in call order. The empty listing
    // counts as success, so the connect goes on to store its config.
    dd.list_dir = [this](const Ctx&, const rb::RemoteOption& opt, const std::string&) {
      if (const auto* c = std::get_if<model::S3CompatibleServerConfig>(&opt.remote)) probed_.push_back(c->secret_key);
      if (const auto* c = std::get_if<model::OAuth2ServerConfig>(&opt.remote)) probed_.push_back(c->token);
      return std::vector<model::DirEntry>{};
    };
    // Both types share one recorder, so the config of a B2 connect also lands in s3_.
    dd.s3 = rb::S3Provider({{"s3", s3_}, {"b2", s3_}});
    dd.oauth2 = rb::OAuth2ServerManagerProvider({{"dropbox", oauth2_}});
    // The fake B2 server must already be running at this point, because its port becomes part of
    // the address.
    dd.b2_api_url = "http://127.0.0.1:" + std::to_string(b2_->Port());
    destination_api_ = std::make_shared<DestinationAPI>(std::move(dd));

    router_ = vask::http::router::New("/api");
    // The fourth group must start with 8, 9, a or b, and letters must be lower case. The fixed
    // cloud storage id has 1111 there, so it does not match these routes.
    const std::string uuid = "{accountId:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}}";
    router_->GET("/v1/remote-backup/accounts",
                 [api = account_api_](vask::http::router::Context& c) { api->ListAccounts(c); });
    router_->DELETE("/v1/remote-backup/accounts/" + uuid,
                    [api = account_api_](vask::http::router::Context& c) { api->DeleteAccount(c); });
    router_->POST("/v1/remote-backup/check-account/" + uuid,
                  [api = account_api_](vask::http::router::Context& c) { api->CheckAccountStatus(c); });
    router_->POST("/v1/systems/remote-backup/connect",
                  [api = destination_api_](vask::http::router::Context& c) { api->ConnectRemoteBackupServer(c); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Takes the place of the sign-in step: the header's id becomes the user in the request
      // context. Without the header the request goes on with no user set.
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }
  void TearDown() override {
    // The server goes first, because its handler uses this fixture and the router. The runner is
    // closed before the base class takes the database down.
    server_.reset();
    if (runner_) runner_->Close();
    std::error_code ec;
    // The error_code form does not throw, so a failed removal, or an empty path after an early
    // return from SetUp, cannot stop the rest of the teardown.
    fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }

  srv::testing::ClientResponse Do(const Uuid& as, std::string_view method, const std::string& target,
                                  const json& body = nullptr) {
    srv::Headers h;
    h.Set("X-UserId", as.String());
    std::string text;
    // A null body, the default, sends neither text nor a content type, which suits the GET, DELETE
    // and check requests.
    if (!body.is_null()) {
      h.Set("Content-Type", "application/json");
      text = body.dump();
    }
    return srv::testing::Do(server_->Port(), method, "/api" + target, h, text);
  }
  // With exceptions off, an answer that is not JSON becomes a discarded value, and the checks on
  // it fail instead of ending the test with a parse error.
  static json Body(const srv::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }
  static std::string Msg(const srv::testing::ClientResponse& r) {
    // This value must stay non-const: operator[] then adds a null for a missing "err", which is no
    // object and so gives an empty message. On a const value a missing key is undefined behaviour.
    auto j = Body(r);
    return j.is_object() && j["err"].is_object() ? j["err"].value("msg", "") : "";
  }

  model::RemoteBackupAccount Store(const std::string& type, const std::string& name, const Uuid& user,
                                   const std::string& credential = kSecret) {
    model::RemoteBackupAccount a;
    a.user_id = user;
    a.remote_type = type;
    a.account = name;
    a.remote_account = name;
    a.credential = credential;
    // CreateAccount sets the id on the account passed in, which is why the returned copy can be
    // used in later requests and lookups.
    accounts_->CreateAccount({}, a);
    return a;
  }
  // A task row of the user that uses the account.
  Uuid StoreTask(const std::string& type, const Uuid& account_id) {
    // Writes the row straight to the database, where the link to the account counts for deletion.
    // The row belongs to admin_, whoever owns the account.
    const Uuid id = Uuid::NewRandom();
    db().Exec("INSERT INTO remote_backup_tasks (id, name, user_id, remote_type, remote_account_id) "
              "VALUES ($1::uuid, $2, $3::uuid, $4, $5::uuid)",
              {id.String(), "task " + id.String(), admin_.String(), type, account_id.String()});
    return id;
  }
  // Builds a task in memory only. Without an account argument the id stays nil, as for the "ncs"
  // tasks, which have no stored account.
  static model::RemoteBackupTask Task(const std::string& name, const std::string& type, const Uuid& account = {}) {
    model::RemoteBackupTask t;
    t.basic.id = Uuid::NewRandom();
    t.name = name;
    t.remote.type = type;
    t.remote.account_id = account;
    return t;
  }
  // Gives "type:account" texts in list order, so one comparison checks the members and their order
  // together.
  static std::vector<std::string> Types(const json& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.value("remoteType", "") + ":" + a.value("account", ""));
    return out;
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::migrator::Runner> runner_;
  fs::path dir_;
  std::shared_ptr<rb::AccountManager> accounts_;
  std::shared_ptr<AccountTasks> account_tasks_ = std::make_shared<AccountTasks>();
  std::shared_ptr<ListedTasks> tasks_ = std::make_shared<ListedTasks>();
  std::shared_ptr<Recorded<model::S3CompatibleServerConfig>> s3_ = std::make_shared<Recorded<model::S3CompatibleServerConfig>>();
  std::shared_ptr<Recorded<model::OAuth2ServerConfig>> oauth2_ = std::make_shared<Recorded<model::OAuth2ServerConfig>>();
  // Grows across all connects of a test, so back() is the credential of the latest probe.
  std::vector<std::string> probed_;
  std::string subscription_ = "expired";
  Uuid admin_ = Uuid::NewRandom(), other_ = Uuid::NewRandom(), plain_ = Uuid::NewRandom(), owner_ = Uuid::NewRandom();
  std::unique_ptr<srv::testing::TestServer> b2_;
  std::shared_ptr<AccountAPI> account_api_;
  std::shared_ptr<DestinationAPI> destination_api_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(AccountRoutesTest, ListsStoredAccountsAndTheCloudStorageAccount) {
  if (!runner_) GTEST_SKIP() << "no PostgreSQL";
  const auto mine = Store("dropbox", "ann@example.com", admin_);
  Store("dropbox", "bob@example.com", other_);
  Store("s3", "AKIA1", admin_);
  // The query decodes to " dropbox , ncs ", so the spaces around each type must be trimmed before
  // matching.
  auto r = Do(admin_, "GET", "/v1/remote-backup/accounts?remoteTypes=%20dropbox%20,%20ncs%20");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = Body(r)["data"];
  // The S3 account is filtered out by type. The other user's account stays, because nothing limits
  // the list to the caller, and the cloud storage account follows the stored ones.
  EXPECT_EQ(Types(list), (std::vector<std::string>{"dropbox:ann@example.com", "dropbox:bob@example.com",
                                                   "ncs:owner@example.com"}));
  EXPECT_EQ(list[2]["id"], std::string(kNCSAccountID));
  EXPECT_EQ(list[2]["userId"], owner_.String());
  EXPECT_EQ(list[2]["status"], "expired") << "not subscribed";
  // This account is put together for the answer and has no stored row, so it has no creation time
  // to show.
  EXPECT_FALSE(list[2].contains("createdAt"));
  EXPECT_FALSE(list[0].contains("credential"));
  EXPECT_EQ(r.body.find(kSecret), std::string::npos);

  // The caller is admin_ and the account belongs to owner_, yet "mine" does not remove it: that
  // filter applies to stored accounts.
  auto only_ncs = Do(admin_, "GET", "/v1/remote-backup/accounts?remoteTypes=ncs&mine=true");
  EXPECT_EQ(Types(Body(only_ncs)["data"]), std::vector<std::string>{"ncs:owner@example.com"});
  // With no types asked for, the caller's Dropbox and S3 accounts make 2. The other user's is left
  // out, and the cloud storage account is not added unasked.
  auto my = Do(admin_, "GET", "/v1/remote-backup/accounts?mine=1");
  EXPECT_EQ(Body(my)["total"], 2);

  // Tasks: attached by account; "yes" is no boolean.
  tasks_->tasks = {Task("to dropbox", "dropbox", mine.basic.id), Task("cloud", "ncs"), Task("old cloud", "ncs")};
  // The second task still waits to take over its access and the third is deleted. Each must show
  // through a different field of the answer.
  tasks_->tasks[1].ncs_inheritance_pending = true;
  tasks_->tasks[2].deleted_at = model::Time{} + std::chrono::hours(1);
  auto yes = Do(admin_, "GET", "/v1/remote-backup/accounts?remoteTypes=dropbox&includeTasks=yes");
  // The list is copied out first. Before C++23, a range-for directly over Body(yes)["data"] would
  // walk a reference into a temporary that is already gone.
  const json yes_list = Body(yes)["data"];
  for (const auto& a : yes_list) EXPECT_FALSE(a.contains("tasks"));
  auto with = Do(admin_, "GET", "/v1/remote-backup/accounts?remoteTypes=dropbox,ncs&includeTasks=true");
  list = Body(with)["data"];
  ASSERT_EQ(list.size(), 3u) << with.body;
  // The comparison covers the whole array, so any extra field on a plain task, such as "deleted",
  // would fail it.
  EXPECT_EQ(list[0]["tasks"], json::parse(R"([{"id":")" + tasks_->tasks[0].basic.id.String() + R"(","name":"to dropbox"}])"));
  EXPECT_FALSE(list[1].contains("tasks"));
  // A deleted task still counts as a user of the cloud storage account and is listed with it.
  ASSERT_EQ(list[2]["tasks"].size(), 2u);
  EXPECT_EQ(list[2]["tasks"][0]["needReauth"], true);
  EXPECT_FALSE(list[2]["tasks"][0].contains("deleted"));
  EXPECT_EQ(list[2]["tasks"][1]["deleted"], true);
  EXPECT_EQ(list[2]["tasks"][1]["needReauth"], false);

  // Unreadable subscription: listed as unknown only while a task uses it.
  subscription_.clear();
  // Tasks are not asked for here, yet they are still read, since they decide whether an account of
  // unknown status is listed at all.
  auto unknown = Do(admin_, "GET", "/v1/remote-backup/accounts?remoteTypes=ncs");
  EXPECT_EQ(Body(unknown)["data"][0]["status"], "unknown");
  tasks_->tasks.clear();
  auto none = Do(admin_, "GET", "/v1/remote-backup/accounts?remoteTypes=ncs");
  EXPECT_EQ(Body(none)["total"], 0);
  subscription_ = "active";
  tasks_->fail = true;
  // The task read now throws, but the active subscription alone justifies the account, so the list
  // is still answered.
  auto no_tasks = Do(admin_, "GET", "/v1/remote-backup/accounts?remoteTypes=ncs&includeTasks=1");
  ASSERT_EQ(no_tasks.status, 200);
  EXPECT_EQ(Body(no_tasks)["data"][0]["status"], "active");

  auto refused = Do(plain_, "GET", "/v1/remote-backup/accounts");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Msg(refused), "no permission: operation is restricted to system managers only");
}

TEST_F(AccountRoutesTest, DeletesOnlyUnusedAccountsAndChecksThroughATask) {
  if (!runner_) GTEST_SKIP() << "no PostgreSQL";
  const auto used = Store("s3", "AKIA1", admin_);
  const auto free = Store("s3", "AKIA2", admin_);
  // No in-memory task exists yet, so the refusal below can come only from this row.
  const Uuid task = StoreTask("s3", used.basic.id);
  auto linked = Do(admin_, "DELETE", "/v1/remote-backup/accounts/" + used.basic.id.String());
  EXPECT_EQ(linked.status, 409) << linked.body;
  EXPECT_EQ(Msg(linked), "account has linked tasks");
  // The refused deletion must also leave the account in place, not just answer 409.
  EXPECT_NO_THROW(accounts_->GetAccount({}, used.basic.id));
  // An account no one has is not found, on delete and on check.
  auto unknown = Do(admin_, "DELETE", "/v1/remote-backup/accounts/" + Uuid::NewRandom().String());
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Msg(unknown), "account not found");
  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/check-account/" + Uuid::NewRandom().String()).status, 404);
  // The refusal comes before the real deletion on purpose: the 200 on the next line shows that the
  // account was still there.
  EXPECT_EQ(Do(plain_, "DELETE", "/v1/remote-backup/accounts/" + free.basic.id.String()).status, 403);
  EXPECT_EQ(Do(admin_, "DELETE", "/v1/remote-backup/accounts/" + free.basic.id.String()).status, 200);
  EXPECT_THROW(accounts_->GetAccount({}, free.basic.id), std::exception);

  model::RemoteBackupTask t = Task("to s3", "s3", used.basic.id);
  // Taking over the row's id makes the in-memory task and the database row one and the same task
  // to the account manager.
  t.basic.id = task;
  account_tasks_->tasks = {t};
  auto checked = Do(admin_, "POST", "/v1/remote-backup/check-account/" + used.basic.id.String());
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(Body(checked)["data"]["status"], "active");
  EXPECT_EQ(checked.body.find(kSecret), std::string::npos);
  // An account that no task uses has nothing to be checked through, and the route answers 500
  // instead of reporting a status.
  const auto lone = Store("s3", "AKIA3", admin_);
  EXPECT_EQ(Do(admin_, "POST", "/v1/remote-backup/check-account/" + lone.basic.id.String()).status, 500);
}

TEST_F(AccountRoutesTest, ConnectsWithStoredKeysAndTokens) {
  if (!runner_) GTEST_SKIP() << "no PostgreSQL";
  // New keys become an account; the remote holds none of the secret.
  auto s3 = Do(admin_, "POST", "/v1/systems/remote-backup/connect",
               {{"Type", "s3"}, {"accessKey", "kid"}, {"secretKey", kSecret}, {"regionId", "eu-west-1"}});
  ASSERT_EQ(s3.status, 200) << s3.body;
  // The reference stays valid through the next connect, because inserting into a std::map does not
  // move its elements.
  const auto& cfg = s3_->configs.at(Body(s3)["data"].value("remoteId", ""));
  EXPECT_TRUE(cfg.secret_key.empty());
  const auto stored = accounts_->GetAccount({}, cfg.account_id);
  EXPECT_EQ(stored.account, "kid");
  EXPECT_EQ(stored.credential, kSecret);
  auto again = Do(admin_, "POST", "/v1/systems/remote-backup/connect",
                  {{"Type", "s3"}, {"accessKey", "kid"}, {"secretKey", kSecret}});
  ASSERT_EQ(again.status, 200);
  // The two connects leave two configs, and both must point to the same account id.
  EXPECT_EQ(s3_->configs.at(Body(again)["data"].value("remoteId", "")).account_id, cfg.account_id)
      << "the same keys update one account";

  // A B2 account's keys still pass the capability check.
  const auto b2 = Store("b2", "kid", admin_);
  auto linked = Do(admin_, "POST", "/v1/systems/remote-backup/connect",
                   {{"Type", "b2"}, {"accountId", b2.basic.id.String()}});
  EXPECT_EQ(linked.status, 200) << linked.body;
  // The request carried only an account id, so the secret seen by the probe must have come from
  // the stored account.
  EXPECT_EQ(probed_.back(), kSecret);
  // The secret is right but the key id is not, so the fake B2 server answers 401 and the connect
  // fails.
  const auto wrong = Store("b2", "other-kid", admin_);
  EXPECT_EQ(Do(admin_, "POST", "/v1/systems/remote-backup/connect", {{"Type", "b2"}, {"accountId", wrong.basic.id.String()}})
                .status,
            500);

  struct Case {
    std::string name;
    json body;
    int status;
    std::string msg;
  };
  const auto others = Store("s3", "AKIA-OTHER", other_);
  const auto broken = Store("s3", "AKIA-BROKEN", admin_);
  // Overwrites the sealed credential behind the manager's back, so reading the account finds the
  // row but cannot decrypt it.
  db().Exec("UPDATE remote_backup_accounts SET credential = 'not sealed' WHERE id = $1::uuid",
            {broken.basic.id.String()});
  // Each row changes one thing about the account reference. The type mismatch, for example, names
  // the S3 account stored above in a request for another type.
  const std::vector<Case> cases = {
      {"bad id", {{"Type", "s3"}, {"accountId", "nope"}}, 400, "account ID: invalid value"},
      {"missing", {{"Type", "s3"}, {"accountId", Uuid::NewRandom().String()}}, 500, "Internal Server Error"},
      {"another user's", {{"Type", "s3"}, {"accountId", others.basic.id.String()}}, 403, "no permission"},
      {"another type", {{"Type", "wasabi"}, {"regionId", "x"}, {"accountId", stored.basic.id.String()}}, 400,
       "remote type is mismatched"},
      {"undecryptable", {{"Type", "s3"}, {"accountId", broken.basic.id.String()}}, 403,
       "get account " + broken.basic.id.String() + ": re-authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(admin_, "POST", "/v1/systems/remote-backup/connect", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Msg(r), c.msg);
  }

  // A drive account: its token reaches the probe only.
  const std::string token = R"({"access_token":"at-Secret-1","token_type":"bearer","refresh_token":"rt"})";
  // For a drive account the credential is the whole token as JSON text, not a bare key.
  const auto dbx = Store("dropbox", "ann@example.com", admin_, token);
  auto drive = Do(admin_, "POST", "/v1/systems/remote-backup/connect",
                  {{"Type", "dropbox"}, {"accountId", dbx.basic.id.String()}});
  ASSERT_EQ(drive.status, 200) << drive.body;
  const auto& dcfg = oauth2_->configs.at(Body(drive)["data"].value("remoteId", ""));
  // The stored config names the account by id and leaves the token out, so the secret stays in one
  // place.
  EXPECT_TRUE(dcfg.token.empty());
  EXPECT_EQ(dcfg.type, "dropbox");
  EXPECT_EQ(dcfg.account, "ann@example.com");
  EXPECT_EQ(dcfg.account_id, dbx.basic.id);
  // Searches for the access token inside the recorded text, so the check does not depend on how
  // the token's JSON is laid out.
  EXPECT_NE(probed_.back().find("at-Secret-1"), std::string::npos);
  // Runs last so that it covers the log lines of every connect above, the refused ones included.
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("at-Secret-1"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sundrel::api::remotebackupapi
