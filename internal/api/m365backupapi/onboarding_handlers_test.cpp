// The onboarding handlers over real sockets: a real PostgreSQL behind the
// store, the Graph stand-in and the cloud's sign-in stand-in.

#include "internal/api/m365backupapi/onboarding_handlers.h"

#include <openssl/rand.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "orvane/auth/user.h"
#include "internal/protect/m365backup/onboarding/onboarding.h"
#include "internal/protect/m365backup/store/store_testing.h"
#include "internal/protect/msgraph/msgraph_testing.h"
#include "platform/ncscloud/standin.h"
#include "vask/http/router/group.h"
#include "vask/http/server/server.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::m365backupapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vask::http::router::GroupContext;
namespace onb = protect::m365backup::onboarding;
namespace model = protect::m365backup::model;

constexpr const char* kTenantA = "tenant-a";
constexpr const char* kTenantB = "tenant-b";

class OnboardingAPITest : public protect::m365backup::store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base only ends the base's SetUp, so it is checked here before
    // anything uses the store.
    if (IsSkipped() || HasFatalFailure()) return;
    graph.Start();
    graph.AddTenant(kTenantA, "Tenant A");
    graph.AddTenant(kTenantB, "Tenant B");
    graph.Control("PUT", "/publicclients/onboarding-client", "");
    platform::ncscloud::Options co;
    co.device = [] { return std::optional<platform::ncscloud::Device>(platform::ncscloud::Device{"dev-1", "auth-1"}); };
    co.issue_graph_token = [this](const std::string& tenant, const std::string& name) {
      return graph.IssueToken(tenant, "", name);
    };
    cloud = std::make_unique<platform::ncscloud::StandIn>(co);
    cloud->Start();
    // The hook spends 20 ms of real time when the fake clock sleeps, so a polling flow does not
    // spin and the test's own requests get in between.
    clock->OnSleep([](int) { std::this_thread::sleep_for(20ms); });

    std::string key(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
    onb::Onboarding::Deps d;
    // A raw pointer: the store has to outlive everything built on these deps, which sets the order
    // in TearDown.
    d.store = store.get();
    d.credential_key = std::make_shared<const model::CredentialKey>(key);
    d.graph_client = [this](const std::string& token) {
      auto c = protect::msgraph::NewClient({.base_url = graph.GraphURL(), .allow_plain_http = true});
      c->SetAuthProvider(protect::msgraph::NewBearerTokenAuthProvider(token));
      return c;
    };
    d.auth_settings = {.login_base_url = graph.IdentityURL(), .graph_base_url = graph.GraphURL(),
                       .allow_plain_http = true, .clock = clock};
    d.logger = log.Logger();
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    api = std::make_shared<OnboardingAPI>(OnboardingDeps{
        base, std::make_shared<onb::Onboarding>(std::move(d)),
        [this](const vask::ctx::Context&) {
          // Runs while a request is being served, as the test thread may change `status`, hence
          // the lock.
          std::lock_guard lock(mu);
          return status;
        },
        cloud->URL()});

    engine = std::make_unique<vask::http::router::GroupEngine>(true);
    // The console user of the request, as the framework's middleware sets it.
    auto& m365 = engine->Group("/api/v2/m365-backup", {[](GroupContext& c) {
                                 orvane::auth::User u;
                                 // The header that Do fills becomes the user's id, so a test
                                 // changes user from one request to the next without a login.
                                 u.unique_id = c.GetHeader("X-Test-User");
                                 c.Set(std::string(orvane::auth::kUserKey), u);
                                 c.Next();
                               }});
    // Turns a member function into a chain of one handler. The shared pointer is captured by copy,
    // so the routes keep the API alive for as long as the engine holds them.
    const auto bound = [api = api](void (OnboardingAPI::*method)(GroupContext&)) {
      return vask::http::router::GroupChain{[api, method](GroupContext& c) { ((*api).*method)(c); }};
    };
    m365.POST("/applications", bound(&OnboardingAPI::CreateApplication));
    m365.POST("/applications/device-code", bound(&OnboardingAPI::CreateApplicationWithDeviceCode));
    m365.GET("/applications/device-code/:flowId", bound(&OnboardingAPI::GetDeviceCodeFlow));
    m365.GET("/applications", bound(&OnboardingAPI::GetApplications));
    m365.POST("/oauth2/initiate", bound(&OnboardingAPI::InitiateEntraOAuth2));
    m365.GET("/tenants", bound(&OnboardingAPI::GetTenants));
    server = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine->ServeHTTP(w, r); });
  }
  // Takes things down from the outside in: the server calls the engine, the engine's routes hold
  // the API, and the API works on the store that the base class owns.
  void TearDown() override {
    server.reset();
    engine.reset();
    api.reset();
    StoreTest::TearDown();
  }

  // Sends one request below the API's prefix and waits for the answer. The user is alice unless a
  // test names another, and Content-Type is set only when there is a body.
  vask::http::server::testing::ClientResponse Do(std::string_view method, std::string_view path,
                                                 std::string_view body = {}, const std::string& user = "alice") {
    vask::http::server::Headers h;
    h.Set("X-Test-User", user);
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return vask::http::server::testing::Do(server->Port(), method, "/api/v2/m365-backup" + std::string(path), h, body);
  }
  // Gives `err.msg` of an error answer. Text that is not JSON parses to a discarded value instead
  // of throwing, and then the raw body is returned, which makes a failed comparison readable.
  static std::string Msg(const vask::http::server::testing::ClientResponse& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("err") ? j["err"].value("msg", "") : r.body;
  }
  // For a body that is not JSON this is a discarded value, on which a later value() call throws.
  static json Body(const vask::http::server::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  // A sign-in started by `user` and completed in the cloud as an
  // administrator of `tenant`.
  std::string SignedInState(const std::string& tenant, const std::string& user = "alice") {
    auto r = Do("POST", "/oauth2/initiate", R"({"redirectUri":"https://console.example/m365/callback"})", user);
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string state = Body(r).value("state", "");
    cloud->Control("POST", "/cloudauth/complete", json{{"state", state}, {"tenant", tenant}, {"name", "Admin"}}.dump());
    // The state is signed in but not yet redeemed; posting it to /applications does that.
    return state;
  }

  // A flow's end waits for its next poll of the token endpoint and then
  // registers the application (a key pair, several Graph calls): on a
  // loaded machine that takes seconds.
  template <typename Pred>
  bool Eventually(Pred pred) {
    // 3000 rounds of 10 ms give about 30 seconds, plus the time the predicate itself takes. The
    // check after the loop covers the last sleep.
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  std::shared_ptr<protect::msgraph::testing::FakeClock> clock = std::make_shared<protect::msgraph::testing::FakeClock>();
  platform::msgraph::StandIn graph;
  // Declared after `graph` and so destroyed before it, because its token callback reaches into
  // `graph`.
  std::unique_ptr<platform::ncscloud::StandIn> cloud;
  vask::logger::testing::LogCapture log;
  // Guards `status`, which the handlers read while tests change it.
  std::mutex mu;
  onb::CloudStatus status{true, true, "dev-1", "auth-1"};
  std::shared_ptr<OnboardingAPI> api;
  std::unique_ptr<vask::http::router::GroupEngine> engine;
  std::unique_ptr<vask::http::server::testing::TestServer> server;
};

TEST_F(OnboardingAPITest, TheCloudSignInOnboardsTheTenantForItsUserOnly) {
  // With nothing onboarded both lists are present and empty, not null or absent.
  EXPECT_EQ(Body(Do("GET", "/applications")), json::parse(R"({"applications":[]})"));
  EXPECT_EQ(Body(Do("GET", "/tenants")), json::parse(R"({"tenants":[]})"));

  auto init = Do("POST", "/oauth2/initiate", R"({"redirectUri":"https://console.example/cb"})");
  ASSERT_EQ(init.status, 200) << init.body;
  const json started = Body(init);
  EXPECT_FALSE(started.value("authUrl", "").empty());
  EXPECT_GT(started.value("expiresAt", std::int64_t{0}), 0);
  const std::string state = started["state"];
  cloud->Control("POST", "/cloudauth/complete", json{{"state", state}, {"tenant", kTenantA}, {"name", "Admin"}}.dump());

  // Another user, an invented state: refused before the cloud is asked.
  EXPECT_EQ(Msg(Do("POST", "/applications", json{{"state", state}}.dump(), "mallory")), "invalid state");
  EXPECT_EQ(Msg(Do("POST", "/applications", R"({"state":"invented"})")), "invalid state");
  // The count of zero shows that both refusals were made without a call to the cloud.
  EXPECT_EQ(cloud->CallCount("entra-token"), 0);

  // The attempt by mallory did not use the state up: its owner can still redeem it.
  auto created = Do("POST", "/applications", json{{"state", state}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const json app = Body(created);
  EXPECT_EQ(app["tenantName"], "Tenant A");
  EXPECT_FALSE(app.contains("authError"));
  EXPECT_EQ(cloud->CallCount("entra-token"), 1);

  // The same state once more: refused, and no second token call.
  auto again = Do("POST", "/applications", json{{"state", state}}.dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Msg(again), "invalid state");
  EXPECT_EQ(cloud->CallCount("entra-token"), 1);

  // The whole body is compared, so this also shows that `authError` is left out while there is
  // none.
  EXPECT_EQ(Body(Do("GET", "/applications")),
            (json{{"applications", json::array({{{"applicationId", app["applicationId"]}, {"tenantName", "Tenant A"}}})}}));
  EXPECT_EQ(Body(Do("GET", "/tenants")),
            (json{{"tenants", json::array({{{"id", kTenantA}, {"name", "Tenant A"}}})}}));
  // Written straight to the store, past the API: both lists must pick it up on their next read.
  store->SetAuthError(app["applicationId"], "unauthorized");
  EXPECT_EQ(Body(Do("GET", "/tenants"))["tenants"][0]["authError"], "unauthorized");
  EXPECT_EQ(Body(Do("GET", "/applications"))["applications"][0]["authError"], "unauthorized");

  // Nothing secret in the log: neither the state nor the device token.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find(state), std::string::npos) << line;
    EXPECT_EQ(line.find("auth-1"), std::string::npos) << line;
    // The marker text of a PEM key, which would show up if the application's generated key were
    // logged.
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
  }
}

TEST_F(OnboardingAPITest, ASecondTenantIsAConflict) {
  ASSERT_EQ(Do("POST", "/applications", json{{"state", SignedInState(kTenantA)}}.dump()).status, 200);
  // Signing in for the second tenant still succeeds; the conflict comes only when its state is
  // redeemed.
  auto r = Do("POST", "/applications", json{{"state", SignedInState(kTenantB)}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Body(r)["err"]["code"], "multipleApplicationsNotAllowed");
  EXPECT_EQ(Msg(r), "multiple applications not allowed");
  // The refusal left nothing behind: no application was registered in the second tenant's
  // directory.
  EXPECT_TRUE(graph.Control("GET", std::string("/tenants/") + kTenantB + "/directory", "").second["applications"].empty());
}

TEST_F(OnboardingAPITest, MalformedBodiesAreRefused) {
  // `want` is the message under `err`; the status is 400 for every case.
  struct Case {
    std::string path, body, want;
  };
  // The prefix has 18 characters, so 18 + 2031 = 2049, one more than the longest accepted URI. The
  // same text cut to 2048 passes at the end of the test.
  const std::string long_uri = "https://x.example/" + std::string(2031, 'a');
  ASSERT_EQ(long_uri.size(), 2049u);
  const std::vector<Case> cases = {
      {"/oauth2/initiate", "", "invalid request body"},
      {"/oauth2/initiate", "{}", "invalid request body"},
      {"/oauth2/initiate", R"({"redirectUri":"not a url"})", "invalid request body"},
      {"/oauth2/initiate", R"({"redirectUri":"ftp://x.example/"})", "invalid request body"},
      {"/oauth2/initiate", R"({"redirectUri":"https:///path"})", "invalid request body"},
      {"/oauth2/initiate", json{{"redirectUri", long_uri}}.dump(), "invalid request body"},
      {"/oauth2/initiate", R"({"redirectUri":7})", "invalid request body"},
      {"/applications", "{}", "invalid request body"},
      {"/applications", R"({"state":""})", "invalid request body"},
      {"/applications", "[1]", "invalid request body"},
      {"/applications/device-code", "{}", "clientId is required"},
      {"/applications/device-code", R"({"clientId":3})", "clientId is required"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(Msg(r), c.want) << c.path << " " << c.body;
  }
  // No case got as far as the cloud, not even those with a well-formed JSON body.
  EXPECT_EQ(cloud->Calls().size(), 0u);
  // Plain http, a port and a query are all allowed in a redirect URI.
  EXPECT_TRUE(IsRedirectURI("http://127.0.0.1:8080/cb?x=1"));
  EXPECT_TRUE(IsRedirectURI(long_uri.substr(0, 2048)));
}

TEST_F(OnboardingAPITest, CloudFailuresAnswer500Or502) {
  // Made while the device is still connected, since starting a sign-in needs the cloud.
  const std::string state = SignedInState(kTenantA);
  {
    // The block frees the lock before the next request. Held any longer it would deadlock: Do
    // waits for the answer while the handler waits for `mu`.
    std::lock_guard lock(mu);
    status.connected = false;
  }
  // The sign-in above already called the cloud, so the count is compared with this baseline and
  // not with zero.
  const auto calls = cloud->Calls().size();
  EXPECT_EQ(Do("POST", "/oauth2/initiate", R"({"redirectUri":"https://x.example/"})").status, 500);
  EXPECT_EQ(Do("POST", "/applications", json{{"state", state}}.dump()).status, 500);
  EXPECT_EQ(cloud->Calls().size(), calls);
  {
    std::lock_guard lock(mu);
    // Connected again, but with a token the cloud does not know. The cloud answers 401, which the
    // client sees as a 502 with a general message, while the log keeps the cause without the
    // token.
    status = {true, true, "dev-1", "stale-auth"};
  }
  auto r = Do("POST", "/oauth2/initiate", R"({"redirectUri":"https://x.example/"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Msg(r), "failed to initiate oauth2 flow");
  EXPECT_TRUE(log.Contains("unexpected status code 401: unauthorized device"));
  EXPECT_FALSE(log.Contains("stale-auth"));
}

TEST_F(OnboardingAPITest, TheDeviceCodeComesBackAtOnceAndTheFlowIsReadByItsUser) {
  auto r = Do("POST", "/applications/device-code", R"({"clientId":"onboarding-client"})");
  // 202 because the flow goes on in the background; the answer carries only what the user needs to
  // approve it.
  ASSERT_EQ(r.status, 202) << r.body;
  const json flow = Body(r);
  const std::string id = flow["flowId"];
  EXPECT_EQ(flow["userCode"].get<std::string>().size(), 8u);
  EXPECT_EQ(flow["expiresIn"], 900);
  EXPECT_FALSE(flow.value("verificationUri", "").empty());
  EXPECT_EQ(Body(Do("GET", "/applications/device-code/" + id))["status"], "pending");
  // Another user's flow gets the same 404 as an unknown id, so the answer does not reveal that the
  // flow exists.
  EXPECT_EQ(Do("GET", "/applications/device-code/" + id, "", "mallory").status, 404);
  EXPECT_EQ(Do("GET", "/applications/device-code/unknown").status, 404);

  graph.ApproveDeviceCode(flow["userCode"], kTenantA, "Admin");
  // Waits for any end, not for success, so a failed flow shows at once with its body below instead
  // of running into the timeout.
  ASSERT_TRUE(Eventually([&] { return Body(Do("GET", "/applications/device-code/" + id))["status"] != "pending"; }));
  const json done = Body(Do("GET", "/applications/device-code/" + id));
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["application"]["tenantName"], "Tenant A");
  EXPECT_TRUE(done["error"].is_null());
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(flow["userCode"].get<std::string>()), std::string::npos);

  // With the flow above these make five accepted starts; the sixth is refused with 429.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Do("POST", "/applications/device-code", R"({"clientId":"onboarding-client"})").status, 202);
  }
  EXPECT_EQ(Do("POST", "/applications/device-code", R"({"clientId":"onboarding-client"})").status, 429);
  // A client id that is not registered gets 429 as well: the limit answers before the id matters.
  EXPECT_EQ(Do("POST", "/applications/device-code", R"({"clientId":"unknown"})").status, 429);
}

// ---- the cloud sign-in exchange against the family cloud stand-in ----

using protect::m365backup::store::testing::ErrorOf;

class CloudSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ncscloud::Options o;
    o.device = [] { return std::optional<platform::ncscloud::Device>(platform::ncscloud::Device{"dev-1", "auth-1"}); };
    // A readable token made of its inputs: tenant t1 and name Admin give "token-of-t1-Admin",
    // which tests can compare and search for in the log.
    o.issue_graph_token = [](const std::string& tenant, const std::string& name) {
      return "token-of-" + tenant + "-" + name;
    };
    cloud = std::make_unique<platform::ncscloud::StandIn>(o);
    cloud->Start();
  }

  int Calls(const std::string& route) { return cloud->CallCount(route); }

  // Plays the administrator finishing the sign-in in the browser. The ASSERT ends only this
  // helper, so the calling test runs on after a failure.
  void Complete(const std::string& state) {
    auto [status, body] =
        cloud->Control("POST", "/cloudauth/complete", json{{"state", state}, {"tenant", "t1"}, {"name", "Admin"}}.dump());
    ASSERT_EQ(status, 200);
  }

  std::unique_ptr<platform::ncscloud::StandIn> cloud;
  vask::logger::testing::LogCapture log;
  const onb::DeviceAuth device{"dev-1", "auth-1"};
};

TEST_F(CloudSignInTest, AStateCompletedInTheCloudGivesItsTokenOnce) {
  // The extra slash checks that a base URL ending in one still yields working routes.
  CloudSignIn signin(cloud->URL() + "/", log.Logger());
  // Taken before the call, so the expiry is at least this plus ten minutes (600000 ms). The upper
  // bound leaves five seconds for a slow call.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  SignInStart s = signin.Initiate({}, "https://console.example/callback", device);
  EXPECT_NE(s.auth_url.find(s.state), std::string::npos);
  EXPECT_GE(s.expires_at, before + 600000);
  EXPECT_LE(s.expires_at, before + 605000);

  // Asking too early is an error but does not spend the state: the same one gives its token once
  // completed.
  EXPECT_EQ(ErrorOf([&] { signin.RetrieveAccessToken({}, s.state, device); }),
            "unexpected status code 400: sign-in not completed");
  Complete(s.state);
  EXPECT_EQ(signin.RetrieveAccessToken({}, s.state, device), "token-of-t1-Admin");
  EXPECT_EQ(ErrorOf([&] { signin.RetrieveAccessToken({}, s.state, device); }),
            "unexpected status code 400: state already used");
  EXPECT_EQ(ErrorOf([&] { signin.RetrieveAccessToken({}, "invented", device); }),
            "unexpected status code 400: unknown state");
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("token-of-"), std::string::npos) << line;
    EXPECT_EQ(line.find("auth-1"), std::string::npos) << line;
  }
}

TEST_F(CloudSignInTest, RefusalsAndMissingAnswersAreErrors) {
  CloudSignIn signin(cloud->URL(), log.Logger());
  // Right device id with a wrong token here, a wrong id with the right token next: both parts have
  // to match.
  EXPECT_EQ(ErrorOf([&] { signin.Initiate({}, "https://x.example/", {"dev-1", "wrong"}); }),
            "unexpected status code 401: unauthorized device");
  EXPECT_EQ(ErrorOf([&] { signin.RetrieveAccessToken({}, "s", {"other", "auth-1"}); }),
            "unexpected status code 401: unauthorized device");
  // One call each, so a 401 is taken as final and not retried.
  EXPECT_EQ(Calls("entra-login"), 1);
  EXPECT_EQ(Calls("entra-token"), 1);

  // An empty URL fails with its own error before any request is tried.
  EXPECT_EQ(ErrorOf([] { CloudSignIn("", {}).Initiate({}, "https://x.example/", {"a", "b"}); }),
            "cloud authentication service not configured");
  // A closed port: no answer, after the retries.
  EXPECT_EQ(ErrorOf([] { CloudSignIn("http://127.0.0.1:1", {}).Initiate({}, "https://x.example/", {"a", "b"}); })
                .rfind("execute http request: ", 0),
            0u);
}

// A cloud that answers by hand: a redirect, an answer without authUrl.
class HandServer {
 public:
  // Port 0 lets the system pick a free port; URL() reads the real one from the running server.
  explicit HandServer(std::function<void(vask::http::server::ResponseWriter&, vask::http::server::Request&)> fn) {
    vask::http::server::ServerOptions so;
    so.address = "127.0.0.1";
    so.port = 0;
    server_ = std::make_unique<vask::http::server::Server>(so, std::move(fn));
    server_->Start();
  }
  // Stops the server before its members go, so the callback does not run on after the test's
  // locals are gone.
  ~HandServer() { server_->Shutdown(1s, 1s); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  std::unique_ptr<vask::http::server::Server> server_;
};

TEST_F(CloudSignInTest, RedirectsAreNotFollowedAndIncompleteAnswersRefused) {
  // Declared before the servers and therefore destroyed after them, as the callback counts into it
  // by reference.
  int hits = 0;
  HandServer target([&](auto& w, auto&) {
    ++hits;
    w.WriteHeader(200);
  });
  HandServer redirecting([&](auto& w, auto&) {
    w.Header().Set("Location", target.URL() + "/steal");
    // A 307 asks a client to repeat the same method and body at the new address, so following it
    // would pass the request on to `target`.
    w.WriteHeader(307);
    // The padding shows that the body is trimmed before it goes into the error text.
    w.Write("  moved  \n");
  });
  EXPECT_EQ(ErrorOf([&] { CloudSignIn(redirecting.URL(), {}).RetrieveAccessToken({}, "s", device); }),
            "unexpected status code 307: moved");
  // The error alone would not prove it; the untouched counter shows that the target was never
  // asked.
  EXPECT_EQ(hits, 0);

  HandServer incomplete([](auto& w, auto& r) {
    w.WriteHeader(200);
    // A sign-in start gets a state and an expiry but no `authUrl`, any other path an empty `data`.
    // Both come with status 200, so only a check of the fields can refuse them.
    if (r.path.find("login") != std::string::npos) {
      w.Write(R"({"data":{"state":"s1","expiresAt":1},"httpStatusCode":200})");
    } else {
      w.Write(R"({"data":{},"httpStatusCode":200})");
    }
  });
  CloudSignIn signin(incomplete.URL(), {});
  EXPECT_EQ(ErrorOf([&] { signin.Initiate({}, "https://x.example/", device); }), "missing authUrl in response");
  EXPECT_EQ(ErrorOf([&] { signin.RetrieveAccessToken({}, "s1", device); }), "missing accessToken in response");
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
