/*
 * Runs the OAuth2 sign-in handler behind a test HTTP server, with in-process doubles for the
 * provider, the destinations and the account store. A request goes from Do through the server,
 * which turns a header into the signed-in user, to the router and the handler. A started device
 * flow then waits in the background until a test queues an outcome for it or the handler goes.
 * What a flow stores and tells is recorded by the fixture's callbacks under one mutex, so a test
 * first waits for the flow's event and then reads the accounts and destinations.
 */
#include "internal/api/remotebackupapi/oauth2_handlers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/oauth2/errors.h"
#include "orvane/auth/user.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::remotebackupapi {
namespace {

using json = nlohmann::json;
namespace srv = vask::http::server;
namespace errs = vask::errors;

// A device flow whose outcome the test decides: each started flow waits
// until the test hands it a result (an account or a failure), or until it is
// asked to stop.
class ScriptedDeviceAuth : public oauth2::DeviceAuthorization {
 public:
  // Set one of the two. A failure wins if both are set, and an outcome with neither would
  // dereference an empty result in PollForAuthResult.
  struct Outcome {
    std::optional<oauth2::AuthResult> result;
    std::optional<errs::Error> failure;
  };
  oauth2::ClientConfig Config() override { return {}; }
  // A refusal is thrown before the counter moves, so it uses up no number. The first accepted
  // start gets 1 and thus "flow-1" and "CODE1", which the first test compares literally.
  std::unique_ptr<oauth2::DeviceCodeInfo> RequestAuthorization(const vask::ctx::Context&) override {
    if (refuse) throw *refuse;
    return std::make_unique<Info>(this, ++started);
  }
  // Outcomes form one queue shared by the waiting flows, not one per flow. With several flows
  // waiting, whichever wakes first takes the front entry, so a test cannot choose the flow that
  // ends.
  void Decide(Outcome o) {
    std::lock_guard lk(mu);
    outcomes.push_back(std::move(o));
    cv.notify_all();
  }

  // Read without the mutex, so set it before sending the request that is to be refused.
  std::optional<errs::Error> refuse;
  std::atomic<int> started{0};
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Outcome> outcomes;
  // Flows now inside PollForAuthResult, guarded by mu. A test waits on it to know that a flow has
  // really begun to wait.
  int polling = 0;

 private:
  // Keeps a plain pointer to its parent, which therefore has to outlive the flow; the fixture and
  // the handler's dependencies both hold the parent by shared pointer.
  class Info : public oauth2::DeviceCodeInfo {
   public:
    Info(ScriptedDeviceAuth* a, int n) : a_(a), n_(n) {}
    oauth2::DeviceVerificationInfo GetVerificationInfo() const override {
      return {"flow-" + std::to_string(n_), "https://login.example/device", "CODE" + std::to_string(n_)};
    }
    oauth2::AuthResult PollForAuthResult(const vask::ctx::Context& ctx) override {
      std::unique_lock lk(a_->mu);
      // Counted and announced under the lock, on the same condition variable as the outcomes, so a
      // test waiting for polling to reach 1 wakes as soon as the flow is here.
      ++a_->polling;
      a_->cv.notify_all();
      // The stop token ends the wait without an outcome. The result is the predicate's value, so
      // an outcome already queued is still delivered when a stop comes at the same time; false
      // means stopped with an empty queue.
      const bool decided = a_->cv.wait(lk, ctx.StopToken(), [&] { return !a_->outcomes.empty(); });
      --a_->polling;
      if (!decided) throw errs::Error(errs::Kind::kCanceled, "poll stopped");
      auto o = std::move(a_->outcomes.front());
      a_->outcomes.pop_front();
      if (o.failure) throw *o.failure;
      return *o.result;
    }

   private:
    ScriptedDeviceAuth* a_;
    int n_;
  };
};

// Records what CreateConfig is given, so that a test can inspect the temporary destination; reads
// answer an empty configuration and deletes do nothing.
class Destinations : public remotebackup::OAuth2ServerManager {
 public:
  model::OAuth2ServerConfig GetConfig(const vask::ctx::Context&, const std::string&) override { return {}; }
  void CreateConfig(const vask::ctx::Context&, const model::OAuth2ServerConfig& cfg) override {
    std::lock_guard lk(mu);
    created.push_back(cfg);
  }
  void DeleteConfig(const vask::ctx::Context&, const std::string&) override {}
  std::mutex mu;
  std::vector<model::OAuth2ServerConfig> created;
};

// The console's application credentials, unless remote access is off.
class Apps : public oauth2::ConfigManager {
 public:
  oauth2::OAuth2AppConfig GetOAuth2AppConfig(const oauth2::OAuth2Service&) override {
    if (off) throw oauth2::ErrRemoteAccessDisabled();
    return {"client-id", "client-secret"};
  }
  const oauth2::Hosts& ProviderHosts() const override { return hosts_; }
  // Atomic because the test flips it while the server's handlers may read it.
  std::atomic<bool> off{false};
  oauth2::Hosts hosts_;
};

class OAuth2APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limits and the spawner keep their defaults: 4 pending flows per user, 64 in all, and
    // flows run as the handler's own tasks. The bound test and the shutdown test depend on these.
    OAuth2Deps d;
    d.log = capture_.Logger();
    d.check_manager = [this](const model::Uuid& u) { return u != member_; };
    // One recorder stands behind the three remote types, so created configurations land in the
    // same list whatever the type.
    d.oauth2 = remotebackup::OAuth2ServerManagerProvider(
        {{"oneDrive", dest_}, {"googleDrive", dest_}, {"dropbox", dest_}});
    // Device flows exist for OneDrive alone here; Dropbox signs in by code.
    d.device_auths = {{"oneDrive", flows_}};
    d.dropbox = std::make_shared<oauth2::DropboxCodeAuth>(apps_);
    d.list_dir = [this](const vask::ctx::Context&, const remotebackup::RemoteOption&, const std::string&) {
      // The error text carries the access token on purpose: the first test then checks that the
      // token does not turn up in the captured log.
      if (probe_fails_) throw errs::Unavailable("listing failed for token secret-access-token");
      return std::vector<model::DirEntry>{};
    };
    d.create_account = [this](const vask::ctx::Context&, model::RemoteBackupAccount& a) {
      std::lock_guard lk(mu_);
      // The id is set on the caller's object before the copy is kept, so the handler can report
      // the same id that the test finds in accounts_.
      a.basic.id = model::Uuid::NewRandom();
      accounts_.push_back(a);
    };
    d.onedrive_drive = [](const vask::ctx::Context&, const std::string&) {
      return std::make_pair(std::string("drive-42"), std::string("personal"));
    };
    d.notify = [this](const model::Uuid& user, std::string_view event, const std::string& body) {
      std::lock_guard lk(mu_);
      // The body is parsed at once, so a notification that is not valid JSON throws here instead
      // of being recorded.
      events_.push_back({user, std::string(event), json::parse(body)});
      cv_.notify_all();
    };
    api_ = std::make_shared<OAuth2API>(std::move(d));
    router_ = vask::http::router::New("/api");
    router_->POST("/v1/systems/remote-backup/device-auth-connect",
                  [api = api_](vask::http::router::Context& c) { api->StartRemoteBackupDeviceAuth(c); });
    router_->GET("/v1/systems/remote-backup/code-auth-url",
                 [api = api_](vask::http::router::Context& c) { api->GetRemoteBackupCodeAuthURL(c); });
    router_->POST("/v1/systems/remote-backup/dropbox-code-auth-completion",
                  [api = api_](vask::http::router::Context& c) { api->CompleteRemoteBackupDropboxCodeAuth(c); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Stands in for the sign-in layer: the header's id becomes the user in the request context.
      // Without the header the request goes on with no user.
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }
  void TearDown() override {
    // The shutdown test has already let the handler go, so there is nothing left to end.
    if (!api_) return;
    // Ends the flows still waiting.
    for (std::size_t i = 0; i < api_->Pending(); ++i) flows_->Decide({std::nullopt, oauth2::ErrAuthTimeout()});
    // Waits at most 200 times 10 ms, about two seconds, for the slots to be given back.
    for (int i = 0; i < 200 && api_->Pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The path is relative to the remote backup prefix and may carry a query. A null body is sent as
  // empty text, not as the word "null".
  srv::testing::ClientResponse Do(std::string_view method, const std::string& path, const json& body,
                                  const model::Uuid& as) {
    srv::Headers h;
    h.Set("X-UserId", as.String());
    h.Set("Content-Type", "application/json");
    return srv::testing::Do(server_->Port(), method, "/api/v1/systems/remote-backup" + path, h,
                            body.is_null() ? "" : body.dump());
  }
  struct Event {
    model::Uuid user;
    std::string name;
    json body;
  };
  std::size_t EventCount() {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  // Returns a copy of the nth event, counted from 1, so WaitEvent(1) is events_[0]. After ten
  // seconds it records a test failure and returns an empty event rather than index past the end.
  Event WaitEvent(std::size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return events_.size() >= n; }));
    return events_.size() >= n ? events_[n - 1] : Event{};
  }

  vask::logger::testing::LogCapture capture_;
  model::Uuid manager_ = model::Uuid::NewRandom(), other_ = model::Uuid::NewRandom(),
              member_ = model::Uuid::NewRandom();
  std::shared_ptr<ScriptedDeviceAuth> flows_ = std::make_shared<ScriptedDeviceAuth>();
  std::shared_ptr<Destinations> dest_ = std::make_shared<Destinations>();
  std::shared_ptr<Apps> apps_ = std::make_shared<Apps>();
  std::atomic<bool> probe_fails_{false};
  // Guards accounts_ and events_, which the handler's callbacks fill from the flows' threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::RemoteBackupAccount> accounts_;
  std::vector<Event> events_;
  // Declared after the state its callbacks use, so it is destroyed before that state. The router's
  // routes hold it too, which is why the router and server come later still.
  std::shared_ptr<OAuth2API> api_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

oauth2::AuthResult Account(const std::string& name) {
  oauth2::AuthResult r;
  r.user.account = name;
  r.token.access_token = "secret-access-token";
  r.token.refresh_token = "secret-refresh-token";
  r.token.token_type = "Bearer";
  return r;
}

TEST_F(OAuth2APITest, ADeviceFlowStoresTheAccountAndTellsTheStartingUser) {
  // The field is spelled "type" here and "Type" in later requests; both are expected to be
  // accepted.
  auto r = Do("POST", "/device-auth-connect", {{"type", "oneDrive"}}, manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  const json data = json::parse(r.body)["data"];
  EXPECT_EQ(data, json({{"deviceAuthId", "flow-1"}, {"verificationURI", "https://login.example/device"},
                        {"userCode", "CODE1"}}));
  flows_->Decide({Account("ann@example.com"), std::nullopt});
  const auto ok = WaitEvent(1);
  EXPECT_EQ(ok.user, manager_);
  EXPECT_EQ(ok.name, kEventDeviceAuthSucceeded);
  EXPECT_EQ(ok.body["remoteType"], "oneDrive");
  EXPECT_EQ(ok.body["deviceAuthID"], "flow-1");
  EXPECT_EQ(ok.body["oauth2Account"], "ann@example.com");
  // Read without mu_: the success event comes after the account was stored, and WaitEvent took the
  // same mutex.
  ASSERT_EQ(accounts_.size(), 1u);
  EXPECT_EQ(ok.body["accountID"], accounts_[0].basic.id.String());
  EXPECT_EQ(accounts_[0].remote_account, "drive-42") << "OneDrive accounts are keyed by the drive";
  EXPECT_EQ(json::parse(accounts_[0].metadata), json({{"driveType", "personal"}}));
  EXPECT_EQ(json::parse(accounts_[0].credential)["refresh_token"], "secret-refresh-token");
  ASSERT_EQ(dest_->created.size(), 1u);
  EXPECT_EQ(ok.body["remoteID"], dest_->created[0].name);
  EXPECT_TRUE(dest_->created[0].name.starts_with("tmp-")) << dest_->created[0].name;
  EXPECT_TRUE(dest_->created[0].token.empty()) << "the account supplies the token";
  EXPECT_EQ(dest_->created[0].account_id, accounts_[0].basic.id);

  // Declined, expired, and a probe that fails (its text without the token).
  for (const auto& [outcome, code] : std::vector<std::pair<ScriptedDeviceAuth::Outcome, std::string>>{
           {{std::nullopt, errs::Error("poll", oauth2::ErrAccessDenied())}, "E_ACCESS_DENIED"},
           {{std::nullopt, oauth2::ErrAuthTimeout()}, "E_TIMEOUT"},
           {{Account("bob@example.com"), std::nullopt}, "E_UNKNOWN"}}) {
    // Set before the flow gets its outcome, since the listing runs once the account has arrived.
    // In the third case the sign-in itself succeeds and the probe fails, which has no code of its
    // own and so gives E_UNKNOWN.
    probe_fails_ = code == "E_UNKNOWN";
    ASSERT_EQ(Do("POST", "/device-auth-connect", {{"Type", "oneDrive"}}, manager_).status, 200);
    // Counted before the outcome is decided: its event may come at once.
    const std::size_t n = EventCount() + 1;
    flows_->Decide(outcome);
    const auto failed = WaitEvent(n);
    EXPECT_EQ(failed.name, kEventDeviceAuthFailed);
    EXPECT_EQ(failed.body["errorCode"], code);
    EXPECT_FALSE(failed.body.contains("remoteID"));
  }
  EXPECT_EQ(accounts_.size(), 1u) << "a failed probe stores nothing";
  EXPECT_FALSE(capture_.Contains("secret-access-token"));
  EXPECT_FALSE(capture_.Contains("secret-refresh-token"));
}

TEST_F(OAuth2APITest, PendingFlowsAreBounded) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Do("POST", "/device-auth-connect", {{"Type", "oneDrive"}}, manager_).status, 200);
  auto r = Do("POST", "/device-auth-connect", {{"Type", "oneDrive"}}, manager_);
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(json::parse(r.body)["err"]["msg"], "too many pending sign-ins");
  EXPECT_EQ(Do("POST", "/device-auth-connect", {{"Type", "oneDrive"}}, other_).status, 200) << "per user";
  EXPECT_EQ(api_->Pending(), 5u);
  // One outcome for five waiting flows, four of the manager and one of the other user; either
  // user's flow may take it.
  flows_->Decide({std::nullopt, oauth2::ErrAuthTimeout()});
  WaitEvent(1);
  // The event can arrive before the flow has given its slot back, so the count is awaited as well.
  for (int i = 0; i < 200 && api_->Pending() > 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the manager's flow ended, three remain and a new start fits; if the other user's ended, the
  // manager still has four and gets 429.
  const auto freed = events_[0].user == manager_;
  EXPECT_EQ(Do("POST", "/device-auth-connect", {{"Type", "oneDrive"}}, manager_).status, freed ? 200 : 429);
}

// A flow still waiting when its handler goes is asked to stop and waited
// for: its failure has been told by the time the handler is gone.
TEST_F(OAuth2APITest, AFlowStillWaitingEndsBeforeItsHandlerGoes) {
  ASSERT_EQ(Do("POST", "/device-auth-connect", {{"Type", "oneDrive"}}, manager_).status, 200);
  {
    // Makes sure the flow is inside its wait, so that the stop interrupts a real wait and not a
    // task that has yet to start.
    std::unique_lock lk(flows_->mu);
    ASSERT_TRUE(flows_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return flows_->polling == 1; }));
  }
  // The server's callback uses the router, and the router's routes own the handler, so both go
  // first. Only then does api_.reset() drop the last owner and run the destructor.
  server_.reset();
  router_.reset();
  std::weak_ptr<OAuth2API> gone = api_;
  api_.reset();
  EXPECT_TRUE(gone.expired()) << "the flow holds the handler";
  // Checked with no waiting on purpose: the destructor must have waited for the flow, whose
  // failure event is then already recorded.
  ASSERT_EQ(EventCount(), 1u) << "the handler went before its flow ended";
  EXPECT_EQ(events_[0].name, kEventDeviceAuthFailed);
  EXPECT_EQ(events_[0].user, manager_);
}

TEST_F(OAuth2APITest, RefusesWhatItCannotSignIn) {
  // An empty msg, error or code is not compared.
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string msg, error, code;
  };
  srv::testing::ClientResponse r;
  const std::vector<Case> cases = {
      {"POST", "/device-auth-connect", {{"Type", "dropbox"}}, 400, "Bad Request",
       "remote backup server type not supported", ""},
      {"POST", "/device-auth-connect", {{"Type", "smb"}}, 400, "Bad Request",
       "invalid request body: remote type smb: not supported", ""},
      {"POST", "/device-auth-connect", {{"Type", " "}}, 400, "Bad Request", "invalid request body: Type is required", ""},
      {"GET", "/code-auth-url?remoteType=oneDrive", nullptr, 400, "Bad Request", "unsupported remote backup server type",
       ""},
      // No page asked for: no verifier.
      {"POST", "/dropbox-code-auth-completion", {{"accessCode", "abc"}}, 403, "", "", "E_INVALID_AUTH_CODE"},
      {"POST", "/dropbox-code-auth-completion", json::object(), 400, "Bad Request",
       "invalid request body: AccessCode is required", ""},
  };
  // The completion without a verifier has to run before the Dropbox page is requested further
  // down, as that request may leave a verifier behind.
  for (const auto& c : cases) {
    r = Do(c.method, c.path, c.body, manager_);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    const json err = json::parse(r.body, nullptr, false)["err"];
    if (!c.msg.empty()) {
      EXPECT_EQ(err["msg"], c.msg) << c.path << " " << r.body;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(err["metadata"]["error"], c.error) << c.path << " " << r.body;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(err["metadata"]["code"], c.code) << c.path << " " << r.body;
    }
  }
  // A page for Dropbox with the proof key; with remote access off none.
  r = Do("GET", "/code-auth-url?remoteType=dropbox", nullptr, manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = json::parse(r.body)["data"]["authURL"];
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
  EXPECT_NE(url.find("token_access_type=offline"), std::string::npos) << url;
  apps_->off = true;
  r = Do("GET", "/code-auth-url?remoteType=dropbox", nullptr, manager_);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["code"], "E_REMOTE_ACCESS_DISABLED");
  // The scripted device flow does not ask Apps for credentials, so turning Apps off does not reach
  // it; the same refusal is set on it directly.
  flows_->refuse = oauth2::ErrRemoteAccessDisabled();
  r = Do("POST", "/device-auth-connect", {{"Type", "oneDrive"}}, manager_);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["code"], "E_REMOTE_ACCESS_DISABLED");
  EXPECT_EQ(api_->Pending(), 0u) << "a refused start holds no slot";
  r = Do("POST", "/device-auth-connect", {{"Type", "oneDrive"}}, member_);
  EXPECT_EQ(r.status, 403) << r.body;
}

}  // namespace
}  // namespace sundrel::api::remotebackupapi
