// The login-token routes over loopback sockets: the identity directory of
// platformd, an in-process console core stand-in behind the real console
// core client, and the managers group in a real PostgreSQL.
#include "internal/api/qvaauth/qvaauth.h"

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/middleware/request_logger.h"
#include "internal/model/store.h"
#include "orvane/internal/cloudapi/manager.h"
#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "internal/nlpgo/client.h"
#include "platform/ncore/standin.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::qvaauth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace db = vask::database;
namespace st = vask::http::server::testing;
namespace standin = sundrel::platform::ncore;

constexpr const char* kThisDevice = "device-1";

// The database service over an already open handle.
class HandleConnection : public db::postgres::Connection {
 public:
  explicit HandleConnection(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  void Open() override {}
  void Shutdown() override {}
  std::shared_ptr<db::DB> Instance() const override { return db_; }
  vask::logger::Logger Logger() const override { return {}; }

 private:
  std::shared_ptr<db::DB> db_;
};

struct Answer {
  int status;
  json body;
};

class LoginTokenTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = db::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    handle_ = temp_->Open();
    service_ = std::make_shared<db::postgres::Service>(std::make_shared<HandleConnection>(handle_));

    manager_ = NewUser("boss", "sso-boss", true);
    owner_ = NewUser("owner", "sso-owner", false);
    control().Call("PUT", "/directory/users/" + owner_,
                   &static_cast<const json&>(json{{"username", "owner"},
                                                  {"sso_uuid", "sso-owner"},
                                                  {"roles", json::array({{{"system_key", "owner"}}})}}));
    plain_ = NewUser("ann", "sso-ann", false);

    standin::Options so;
    so.grpc = false;
    core_standin_ = std::make_unique<standin::StandIn>(so);
    core_standin_->Start();
    core_standin_->SetHttpReply(standin::kConsoleList,
                                {200, json::array({{{"DeviceID", "device-2"}, {"AuthToken", "tok-other"}},
                                                   {{"DeviceID", kThisDevice}, {"AuthToken", "tok-this"}},
                                                   {{"DeviceID", kThisDevice}, {"AuthToken", "tok-later"}}})
                                          .dump()});
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(
        json{{"ncore", {{"host", core_standin_->Host()}}}, {"manifest", {{"name", "sundrel"}}}});
    ncore_ = orvane::ncore::New(*core_, nullptr);
    cloud_ = std::make_shared<orvane::internal::cloudapi::Manager>(core_->capture.Logger(), *ncore_);

    directory_ = std::make_shared<nlpgo::Client>(
        nlpgo::Options{.port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>(), .user_agent = "t/1"});
  }

  // A console user in the database and the directory; a manager is in the
  // managers group.
  std::string NewUser(const std::string& name, const std::string& sso, bool manager) {
    model::User u;
    u.username = name;
    model::CreateUser(*handle_, u);
    if (manager) {
      model::GroupsUsers m{model::ManagerGroupID, u.basic.id};
      model::CreateGroupsUsers(*handle_, m);
    }
    std::string id = u.basic.id.String();
    json record{{"username", name}, {"sso_uuid", sso}};
    control().Call("PUT", "/directory/users/" + id, &record);
    return id;
  }

  Deps MakeDeps() {
    Deps d;
    d.log = log_.Logger();
    d.db_service = service_;
    d.get_user = [dir = directory_](const std::string& id) { return dir->GetUser(id); };
    d.cloud_api = cloud_;
    d.device_id = [] { return std::string(kThisDevice); };
    d.clock = [this] { return start_ + std::chrono::milliseconds(offset_ms_.load()); };
    return d;
  }

  // Serves both tables as the console does: the internal one under "/api",
  // the public one under "/public/api", each on its own server. The test's
  // authentication stands in for the framework's: headers name the user.
  void Serve(Deps deps) {
    public_ = vask::http::router::New("/public/api");
    internal_ = vask::http::router::New("/api");
    for (auto* r : {public_.get(), internal_.get()}) r->Use(TestAuth());
    handler_ = Register(*public_, *internal_, std::move(deps));
    public_server_ = std::make_unique<st::TestServer>(public_->Router().AsHandler());
    internal_server_ = std::make_unique<st::TestServer>(internal_->Router().AsHandler());
  }

  static vask::http::server::Middleware TestAuth() {
    return [](vask::http::server::Handler next) -> vask::http::server::Handler {
      return [next](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
        if (auto id = r.headers.Get("X-Test-User"); !id.empty()) {
          orvane::auth::User u;
          u.unique_id = std::string(id);
          u.is_owner = r.headers.Get("X-Test-Owner") == "true";
          u.is_super_admin = u.is_owner;
          r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
        }
        next(w, r);
      };
    };
  }

  static Answer Parse(const st::ClientResponse& r) { return {r.status, json::parse(r.body, nullptr, false)}; }

  Answer Create(const std::string& user, bool owner = false) {
    vask::http::server::Headers h;
    if (!user.empty()) h.Set("X-Test-User", user);
    if (owner) h.Set("X-Test-Owner", "true");
    return Parse(st::Do(internal_server_->Port(), "POST", "/api/v1/auth/qva-login-token", h));
  }
  Answer Retrieve(const std::string& id) {
    return Parse(st::Do(public_server_->Port(), "GET", "/public/api/v1/auth/qva-login-token?id=" + id));
  }
  std::string CreatedID() {
    Answer a = Create(manager_);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["data"].value("id", "");
  }
  void Advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<db::testing::TempDatabase> temp_;
  std::shared_ptr<db::DB> handle_;
  std::shared_ptr<db::postgres::Service> service_;
  std::string manager_, owner_, plain_;
  std::unique_ptr<standin::StandIn> core_standin_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::unique_ptr<orvane::ncore::NCore> ncore_;
  std::shared_ptr<orvane::internal::cloudapi::Manager> cloud_;
  std::shared_ptr<nlpgo::Client> directory_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms_{0};
  // Servers stop before the routers and the handler they call.
  std::unique_ptr<vask::http::router::DocRouter> public_, internal_;
  std::shared_ptr<QVAAuthAPIHandler> handler_;
  std::unique_ptr<st::TestServer> public_server_, internal_server_;
};

TEST_F(LoginTokenTest, ManagerRetrievesItsConsoleTokenOnce) {
  if (!service_) return;
  Serve(MakeDeps());
  Answer created = Create(manager_);
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["type"], "single");
  std::string id = created.body["data"]["id"];
  auto parsed = model::Uuid::Parse(id);
  ASSERT_TRUE(parsed && id.size() == 36) << id;
  EXPECT_EQ(parsed->bytes[6] >> 4, 4) << "not a version-4 id";
  auto calls = core_standin_->HttpCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/cloud/console/list/sso-boss");

  Advance(14900ms);
  Answer got = Retrieve(id);
  EXPECT_EQ(got.status, 200) << got.body.dump();
  EXPECT_EQ(got.body["data"], json({{"ssoId", "sso-boss"}, {"token", "tok-this"}}));

  Answer again = Retrieve(id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["err"]["msg"], "not found");
  EXPECT_TRUE(log_.Contains("security audit: QVA login token created successfully for user " + manager_));
  EXPECT_TRUE(log_.Contains("security audit: QVA login token not found or already used"));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(id), std::string::npos) << line;
}

TEST_F(LoginTokenTest, TokenIsGoneOnceItsLifetimeHasPassed) {
  if (!service_) return;
  Serve(MakeDeps());
  for (auto age : {15000ms, 16000ms}) {
    SCOPED_TRACE(age.count());
    std::string id = CreatedID();
    Advance(age);
    EXPECT_EQ(Retrieve(id).status, 404);
  }
}

TEST_F(LoginTokenTest, ThirtyThirdCreationEvictsTheFirst) {
  if (!service_) return;
  Serve(MakeDeps());
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) ids.push_back(CreatedID());
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 33u);
  EXPECT_EQ(Retrieve(ids[0]).status, 404);
  for (int i = 1; i < 33; ++i) EXPECT_EQ(Retrieve(ids[i]).status, 200) << i;
}

TEST_F(LoginTokenTest, RetrievalWithoutAKnownIdIsNotFound) {
  if (!service_) return;
  Serve(MakeDeps());
  CreatedID();
  for (const char* target : {"/public/api/v1/auth/qva-login-token", "/public/api/v1/auth/qva-login-token?id=",
                             "/public/api/v1/auth/qva-login-token?id=0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6"}) {
    Answer a = Parse(st::Do(public_server_->Port(), "GET", target));
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body["err"]["msg"], "not found") << target;
  }
  EXPECT_EQ(handler_->CachedTokens().Size(), 1u);
}

TEST_F(LoginTokenTest, ConcurrentRetrievalsHandTheTokenOutOnce) {
  if (!service_) return;
  Serve(MakeDeps());
  std::string id = CreatedID();
  std::atomic<int> ok{0}, missing{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      int status = Retrieve(id).status;
      (status == 200 ? ok : missing)++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(missing, 7);
}

TEST_F(LoginTokenTest, OnlyManagersCreateTokens) {
  if (!service_) return;
  Serve(MakeDeps());
  struct Case {
    const char* name;
    std::string user;
    bool owner;
    std::string msg;
    bool audit;
  };
  const std::vector<Case> cases = {
      {"plain user", plain_, false, "Forbidden", true},
      {"console owner outside the managers group", owner_, true, "Forbidden", true},
      {"no user", "", false, "forbidden", false},
      {"user id not a UUID", "ann", false, "invalid auth user ID", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Answer a = Create(c.user, c.owner);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body["err"]["msg"], c.msg);
    EXPECT_EQ(log_.Contains("security audit: user " + c.user +
                            " attempted QVA login token creation but is not a manager, access denied"),
              c.audit);
  }
  EXPECT_EQ(handler_->CachedTokens().Size(), 0u);
  EXPECT_TRUE(core_standin_->HttpCalls().empty()) << "the cloud was asked for a refused user";
}

// A console that the manager's cloud account does not list is the
// account's state: answered with its reason, nothing cached.
TEST_F(LoginTokenTest, AConsoleMissingFromTheCloudAccountIsNotFound) {
  if (!service_) return;
  Deps deps = MakeDeps();
  deps.device_id = [] { return std::string("device-9"); };
  Serve(std::move(deps));
  Answer a = Create(manager_);
  EXPECT_EQ(a.status, 404) << a.body.dump();
  EXPECT_EQ(a.body["err"]["msg"], "console not found in the user's cloud account") << a.body.dump();
  EXPECT_TRUE(log_.Contains("failed to get console by device id device-9: not found"));
  EXPECT_EQ(handler_->CachedTokens().Size(), 0u);
}

TEST_F(LoginTokenTest, FailedCreationAnswers500AndCachesNothing) {
  if (!service_) return;
  struct Case {
    const char* name;
    std::function<void(Deps&)> arrange;
    std::string log;
  };
  const std::vector<Case> cases = {
      // An entry without a device id must not stand for an unknown console.
      {"this console's device id unknown",
       [this](Deps& d) {
         d.device_id = [] { return std::string(); };
         core_standin_->SetHttpReply(standin::kConsoleList, {200, R"([{"AuthToken":"tok-nameless"}])"});
       },
       "failed to get console by device id : not found"},
      {"console list refused",
       [this](Deps&) { core_standin_->SetHttpReply(standin::kConsoleList, {500, R"({"error":"cloud down"})"}); },
       "failed to get console list for user sso-boss: 500: cloud down"},
      {"directory lookup fails",
       [this](Deps&) { control().Call("DELETE", "/directory/users/" + manager_); },
       "failed to get user from nlpgo: "},
      {"managers lookup fails", [this](Deps&) { handle_->Exec("DROP TABLE groups_users CASCADE"); },
       "failed to check manager status for user "},
      {"no token id", [](Deps& d) { d.new_token_id = []() -> std::string { throw vask::errors::Internal("no entropy"); }; },
       "failed to generate token id: no entropy"},
      {"no cloud api manager", [](Deps& d) { d.cloud_api = nullptr; }, "failed to get console list for user sso-boss"},
      {"no database service", [](Deps& d) { d.db_service = nullptr; }, "failed to check manager status for user "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!service_) return;
    Deps deps = MakeDeps();
    c.arrange(deps);
    Serve(std::move(deps));
    log_.Clear();
    Answer a = Create(manager_);
    EXPECT_EQ(a.status, 500) << a.body.dump();
    EXPECT_EQ(a.body["err"]["msg"], "Internal Server Error");
    EXPECT_EQ(a.body["err"]["metadata"], json({{"error", "internal error"}}));
    EXPECT_TRUE(log_.Contains(c.log)) << ::testing::PrintToString(log_.Lines());
    EXPECT_EQ(handler_->CachedTokens().Size(), 0u);
  }
}

TEST_F(LoginTokenTest, EachRouteIsServedOnlyUnderItsOwnPrefix) {
  if (!service_) return;
  Serve(MakeDeps());
  vask::http::server::Headers h;
  h.Set("X-Test-User", manager_);
  // The path router answers a known path with another method 405.
  const auto refused = ::testing::AnyOf(404, 405);
  EXPECT_THAT(st::Do(public_server_->Port(), "POST", "/public/api/v1/auth/qva-login-token", h).status, refused);
  EXPECT_EQ(handler_->CachedTokens().Size(), 0u) << "a creation was served on the public table";
  std::string id = CreatedID();
  EXPECT_THAT(st::Do(internal_server_->Port(), "GET", "/api/v1/auth/qva-login-token?id=" + id, h).status, refused);
  EXPECT_EQ(handler_->CachedTokens().Size(), 1u) << "a retrieval reached the token on the internal table";
}

TEST(LoginTokenRoute, RequestLogRedactsTheIdOnTheBoundPaths) {
  for (std::string prefix : {"/public/api", "/api"}) {
    std::string logged =
        middleware::LoggablePath(prefix + std::string(kLoginTokenPath), "id=0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6");
    EXPECT_EQ(logged, prefix + std::string(kLoginTokenPath) + "?id=REDACTED");
  }
}

}  // namespace
}  // namespace sundrel::api::qvaauth
