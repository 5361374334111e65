#include "internal/oauth2/flows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/oauth2/errors.h"
#include "internal/oauth2/transport.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "platform/msgraph/standin.h"
#include "platform/oauthprov/standin.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::oauth2 {
namespace {

using nlohmann::json;
namespace errs = vask::errors;

struct FakeSystem final : SystemInfo {
  // Atomic and switched by the tests while a manager already holds the object, so one manager can
  // be seen under changing conditions.
  std::atomic<bool> events{true};
  std::atomic<bool> remote{true};
  bool ApplicationEventsHttp() const override { return events; }
  bool RemoteAccessEnabled() const override { return remote; }
};

// The console core's answers to the credential event, per service.
struct FakeCloud final : orvane::cloudapi::Manager {
  std::mutex mu;
  std::map<std::string, std::string> answers;
  // The number of coming events that fail before answers are given again.
  int fail_next = 0;
  // Counts failed events too, and its value is put into the failure text, so a test can tell which
  // attempt's error came through.
  int sent = 0;
  orvane::cloudapi::CloudStatus GetCloudStatus(const vask::ctx::Context&) override { return {}; }
  std::vector<orvane::cloudapi::ConsoleApplication> GetConsoleApplications(const vask::ctx::Context&) override {
    return {};
  }
  std::vector<orvane::cloudapi::ConsoleInfo> GetConsoleList(const vask::ctx::Context&, const std::string&) override {
    return {};
  }
  void RegisterDM(std::shared_ptr<orvane::cloudapi::DMListener>) override {}
  orvane::cloudapi::EventResponse SendAppEvent(const vask::ctx::Context&, const std::string& name,
                                               const json& payload, bool use_http) override {
    std::lock_guard lock(mu);
    ++sent;
    EXPECT_EQ(name, "cloud-backup-client-credential-request");
    EXPECT_TRUE(use_http);
    if (fail_next > 0) {
      --fail_next;
      throw errs::Unavailable("attempt " + std::to_string(sent) + " failed");
    }
    // A service without an entry gets an empty body, which the manager refuses as not being a JSON
    // object.
    return {answers[payload.at("service").get<std::string>()], true};
  }
  orvane::cloudapi::Response SendDM(const vask::ctx::Context&, const std::string&, const std::string&,
                                    const json&) override {
    return {};
  }
};

// Reduces an exception to the first known code found along its chain, so that wrapping such as
// "get config" does not matter. Other errors are represented by their text.
std::string Code(const std::exception& e) {
  for (auto c : {kSystemDependencyFailed, kRemoteAccessDisabled, kInvalidAuthCode, kAuthTimeout, kAccessDenied,
                 kAdminPolicyEnforced}) {
    if (errs::HasCode(e, c)) return std::string(c);
  }
  return e.what();
}

// Returns a string in every case, so an unexpected success shows up as "no failure" in the failed
// comparison.
template <typename Fn>
std::string Failure(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return Code(e);
  }
  return "no failure";
}

// Skips the wait but still reports a finished context, so a poll loop that heeds the result can
// end.
bool NoWait(const vask::ctx::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); }

class FlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prov.Start();
    graph.Start();
    prov.AddApplication("dropbox", "dbx-id", "dbx-secret");
    prov.AddApplication("google", "g-id", "g-secret");
    cloud->answers = {{"dropbox", R"({"clientId":"dbx-id","clientSecret":"dbx-secret"})"},
                      {"googleDrive", R"({"clientId":"g-id","clientSecret":"g-secret"})"},
                      {"oneDrive", R"({"clientId":"ms-id","clientSecret":"ms-secret"})"}};
    // Filled in before a test calls Config(), because the manager receives its own copy of hosts.
    hosts.dropbox_web = prov.URL("/dropbox-web");
    hosts.dropbox_api = prov.URL("/dropbox-api");
    hosts.google_oauth2 = prov.URL("/google-oauth2");
    hosts.google_api = prov.URL("/google-api");
    hosts.microsoft_login = graph.IdentityURL();
    hosts.microsoft_graph = graph.GraphURL().substr(0, graph.GraphURL().size() - std::string("/v1.0").size());
    graph.AddTenant("tenant-1", "Contoso");
  }

  std::shared_ptr<DriveCloudConfigManager> Config(DriveCloudConfigManager::Options o = {}) {
    // Shortens the waits between attempts and leaves their number alone, so retry counts stay
    // those of the options given.
    o.retry.initial = std::chrono::milliseconds(1);
    return std::make_shared<DriveCloudConfigManager>(system, cloud, hosts, logs.Logger(), o);
  }

  // The code the provider shows the user after signing in at `url`.
  std::string SignIn(const std::string& url) {
    auto r = Send(vask::ctx::Background(), {.method = "GET", .url = url});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("code", "");
  }

  platform::oauthprov::StandIn prov;
  platform::msgraph::StandIn graph;
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
  vask::logger::testing::LogCapture logs;
  Hosts hosts;
  model::Uuid user = model::Uuid::NewRandom();
};

TEST_F(FlowsTest, CredentialsAreRefusedBeforeSystemInformationAndWithRemoteAccessOffEvenWhenCached) {
  auto cfg = Config();
  system->events = false;
  EXPECT_EQ(Failure([&] { cfg->GetOAuth2AppConfig("dropbox"); }), kSystemDependencyFailed);
  // The same refusal has to come through both flows, wrapped by Dropbox and unwrapped by the
  // device flow.
  DropboxCodeAuth dropbox(cfg);
  EXPECT_EQ(Failure([&] { dropbox.RequestAuthorization({}, user); }), kSystemDependencyFailed);
  EXPECT_EQ(Failure([&] { NewGoogleDriveDeviceAuth(cfg)->RequestAuthorization({}); }), kSystemDependencyFailed);
  system->events = true;
  EXPECT_EQ(cfg->GetOAuth2AppConfig("dropbox").client_id, "dbx-id");
  system->remote = false;
  EXPECT_EQ(Failure([&] { cfg->GetOAuth2AppConfig("dropbox"); }), kRemoteAccessDisabled);
  // Only the one successful fetch reached the console core. The refusals before it stopped ahead
  // of sending, and the one after it ignored the cached credentials.
  EXPECT_EQ(cloud->sent, 1);
}

TEST_F(FlowsTest, CredentialAnswersAreCheckedCachedForTenMinutesAndRetriedThreeTimes) {
  auto now = std::chrono::steady_clock::now();
  // The clock is captured by reference, so advancing now later moves the manager's time.
  auto cfg = Config({.now = [&] { return now; }});
  cloud->answers["dropbox"] = R"({"clientId":"","clientSecret":""})";
  EXPECT_EQ(Failure([&] { cfg->GetOAuth2AppConfig("dropbox"); }), "missing clientID and clientSecret");
  // The rejected answer before this was not cached, or the new one would never be seen.
  cloud->answers["dropbox"] = "";
  EXPECT_NE(Failure([&] { cfg->GetOAuth2AppConfig("dropbox"); }).find("error parsing JSON file"), std::string::npos);
  cloud->answers["dropbox"] = R"({"clientId":"only-id"})";
  EXPECT_EQ(cfg->GetOAuth2AppConfig("dropbox").client_id, "only-id");
  // Three events have been sent by now: two refused answers and the accepted one.
  int sent = cloud->sent;
  cfg->GetOAuth2AppConfig("dropbox");
  EXPECT_EQ(cloud->sent, sent);
  // Exactly the cache lifetime, which already counts as expired, so the next call has to send.
  now += std::chrono::minutes(10);
  cloud->fail_next = 3;
  // With three events sent before, the attempts are numbers 4, 5 and 6, and the error must name
  // attempt 6, the last one.
  EXPECT_NE(Failure([&] { cfg->GetOAuth2AppConfig("dropbox"); }).find("attempt " + std::to_string(sent + 3)),
            std::string::npos);
  EXPECT_EQ(cloud->sent, sent + 3);
  EXPECT_EQ(logs.Count("send app event err"), 3);
  // Two failures are still within the retries: the third attempt answers and the call succeeds.
  cloud->fail_next = 2;
  EXPECT_EQ(cfg->GetOAuth2AppConfig("dropbox").client_id, "only-id");
}

TEST_F(FlowsTest, DropboxCodeIsBoundToTheRequestersVerifier) {
  auto now = std::chrono::steady_clock::now();
  DropboxCodeAuth dropbox(Config(), [&] { return now; });
  prov.SetDropboxAccount("alice@example.com");
  auto first = dropbox.RequestAuthorization({}, user);
  // Without a redirect there is nothing to return a state to; the verifier does the binding
  // instead.
  EXPECT_EQ(first.auth_url.find("state="), std::string::npos);
  EXPECT_EQ(first.auth_url.find("redirect_uri"), std::string::npos);
  EXPECT_NE(first.auth_url.find("token_access_type=offline"), std::string::npos);
  // The scopes are joined by spaces, which the query encoding writes as plus signs.
  EXPECT_NE(first.auth_url.find("scope=account_info.read+files.metadata.read+files.content.read+files.content.write"),
            std::string::npos);
  std::string stale = SignIn(first.auth_url);
  // A second request replaces the verifier: the first code no longer fits.
  auto second = dropbox.RequestAuthorization({}, user);
  std::string code = SignIn(second.auth_url);
  // The verifier sent is the second one, while the code was issued for the first one's challenge.
  // The provider refuses it, and the flow reports an invalid code.
  EXPECT_EQ(Failure([&] { dropbox.Exchange({}, user, stale); }), kInvalidAuthCode);
  // Another user has no verifier at all.
  EXPECT_EQ(Failure([&] { dropbox.Exchange({}, model::Uuid::NewRandom(), code); }), kInvalidAuthCode);
  // The failure left the verifier for another try.
  auto result = dropbox.Exchange({}, user, code);
  EXPECT_EQ(result.user.account, "alice@example.com");
  EXPECT_FALSE(result.token.refresh_token.empty());
  EXPECT_TRUE(result.token.Valid());
  // Success removed the verifier, so this repeat already fails for lack of one and does not reach
  // the token endpoint.
  std::string again = Failure([&] { dropbox.Exchange({}, user, code); });
  EXPECT_EQ(again, kInvalidAuthCode);

  // A code typed more than five minutes after the URL was asked for.
  auto late = dropbox.RequestAuthorization({}, user);
  std::string late_code = SignIn(late.auth_url);
  // One second past the verifier's lifetime; the code itself is fresh at the provider, so only the
  // injected clock can cause the refusal.
  now += std::chrono::minutes(5) + std::chrono::seconds(1);
  try {
    dropbox.Exchange({}, user, late_code);
    FAIL() << "a late code was accepted";
  } catch (const errs::Error& e) {
    EXPECT_TRUE(e.Has(kInvalidAuthCode));
    // The "invalid verifier" prefix tells this refusal from one by the provider, which would start
    // with "exchange".
    EXPECT_EQ(std::string(e.what()), "invalid verifier: invalid auth code");
  }
  // No request of the flow carried a token or secret in its URL.
  for (const auto& r : prov.Requests()) {
    EXPECT_EQ(r.query.find("dbx-secret"), std::string::npos) << r.path;
    EXPECT_EQ(r.query.find("dropbox-at-"), std::string::npos) << r.path;
    EXPECT_EQ(r.query.find("code_verifier"), std::string::npos) << r.path;
  }
  // Of all the exchanges above only one obtained a token, and the account is not looked up without
  // one.
  EXPECT_EQ(prov.CountRequests("/dropbox-api/2/users/get_current_account"), 1);
}

TEST_F(FlowsTest, DropboxRevocationEndsTheToken) {
  DropboxCodeAuth dropbox(Config());
  // The nested call stores the verifier before Exchange looks for it, since arguments are
  // evaluated before the call they belong to.
  auto result = dropbox.Exchange({}, user, SignIn(dropbox.RequestAuthorization({}, user).auth_url));
  ASSERT_TRUE(prov.TokenActive(result.token.access_token));
  RevokeDropboxToken({}, hosts, result.token.access_token);
  EXPECT_FALSE(prov.TokenActive(result.token.access_token));
  // A second revocation is sent with a token that no longer works, so it shows how a 401 from the
  // provider is reported.
  EXPECT_NE(Failure([&] { RevokeDropboxToken({}, hosts, result.token.access_token); }).find("code: 401, body: "),
            std::string::npos);
}

TEST_F(FlowsTest, GooglePollsThroughPendingAndSlowDownToTokenAndEmail) {
  std::vector<std::chrono::milliseconds> waits;
  std::mutex mu;
  // Records each wait instead of sleeping. The mutex is needed because the poller thread writes
  // the list that the test reads.
  auto google = NewGoogleDriveDeviceAuth(Config(), [&](const vask::ctx::Context& ctx, std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    return !ctx.Done();
  });
  auto info = google->RequestAuthorization({});
  auto v = info->GetVerificationInfo();
  EXPECT_EQ(v.verification_uri, "https://google.invalid/device");
  ASSERT_FALSE(v.user_code.empty());
  EXPECT_TRUE(model::Uuid::Parse(v.device_auth_id).has_value());

  std::atomic<bool> done{false};
  AuthResult result;
  // Polling blocks until the outcome is decided, so it runs on its own thread while this one
  // changes the outcome. The 20 second deadline keeps a broken flow from hanging the test.
  std::thread poller([&] {
    result = info->PollForAuthResult(vask::ctx::Background().WithTimeout(std::chrono::seconds(20)));
    done = true;
  });
  auto polls = [&] { return prov.CountRequests("/google-oauth2/token"); };
  while (polls() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Set only after two polls were seen, which proves that a pending answer does not end the loop.
  prov.SetDeviceOutcome(v.user_code, "slow_down");
  // Two more polls are awaited so that at least one wait follows the slow_down answer before
  // approval is given.
  int before = polls();
  while (polls() < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  prov.SetDeviceOutcome(v.user_code, "approve", "bob@example.com");
  // The join comes before result is read, because the poller thread writes it without a lock.
  poller.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(result.user.account, "bob@example.com");
  EXPECT_FALSE(result.token.access_token.empty());
  std::lock_guard lock(mu);
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits.front(), std::chrono::seconds(5));
  // slow_down adds five seconds to the interval under the device grant standard: 5 s at first,
  // then 10 s.
  EXPECT_EQ(waits.back(), std::chrono::seconds(10));
  for (const auto& r : prov.Requests()) {
    // Google's client credentials belong in the form body, so neither a Basic header nor a query
    // string may appear.
    EXPECT_NE(r.auth_scheme, "Basic") << r.path;
    EXPECT_EQ(r.query, "") << r.path;
  }
}

TEST_F(FlowsTest, DeviceRefusalsAreMappedPerProvider) {
  struct Case {
    std::string outcome, want;
  };
  for (const Case& c : std::vector<Case>{{"access_denied", std::string(kAccessDenied)},
                                         {"invalid_scope", std::string(kAccessDenied)},
                                         {"admin_policy_enforced", std::string(kAdminPolicyEnforced)},
                                         {"expired_token", std::string(kAuthTimeout)}}) {
    // Each case needs its own authorisation, because the outcome is attached to a user code.
    auto google = NewGoogleDriveDeviceAuth(Config(), NoWait);
    auto info = google->RequestAuthorization({});
    prov.SetDeviceOutcome(info->GetVerificationInfo().user_code, c.outcome);
    EXPECT_EQ(Failure([&] { info->PollForAuthResult({}); }), c.want) << c.outcome;
  }
  // A poll whose deadline passes without an answer.
  auto google = NewGoogleDriveDeviceAuth(Config());
  auto info = google->RequestAuthorization({});
  EXPECT_EQ(Failure([&] { info->PollForAuthResult(vask::ctx::Background().WithTimeout(std::chrono::milliseconds(50))); }),
            kAuthTimeout);
}

TEST_F(FlowsTest, OneDriveUsesFormAuthenticationAfterTheRefusedBasicAndPassesAccessDeniedThrough) {
  graph.AddUser("tenant-1", {{"id", "u1"}, {"displayName", "Carol"}, {"userPrincipalName", "carol@contoso.test"}});
  auto onedrive = NewOneDriveDeviceAuth(Config(), NoWait);
  auto info = onedrive->RequestAuthorization({});
  auto code = info->GetVerificationInfo().user_code;
  // Approved before polling starts, so the requests counted below are only those needed to find
  // the accepted authentication method.
  graph.ApproveDeviceCode(code, "tenant-1", "Carol");
  auto result = info->PollForAuthResult({});
  EXPECT_EQ(result.user.account, "carol@contoso.test");
  int basic = 0, form = 0;
  for (const auto& r : graph.Requests()) {
    // Device code requests and the Graph look-up are recorded as well and would distort the count.
    if (r.path != "/common/oauth2/v2.0/token") continue;
    (r.authorization ? basic : form) += 1;
  }
  // Detection tries the Basic header first and falls back to the form after the refusal, hence one
  // request of each.
  EXPECT_EQ(basic, 1);
  EXPECT_EQ(form, 1);

  // "access_denied" is not OneDrive's refusal: it stays the provider's error.
  graph.AddFault({.method = "POST", .path = "/common/oauth2/v2.0/token", .count = 1, .kind = "status", .status = 400,
                  .body = R"({"error":"access_denied","error_description":"no"})"});
  auto second = onedrive->RequestAuthorization({});
  try {
    second->PollForAuthResult({});
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    // The code is still readable from the error, but it is not turned into the package's access
    // denied value, as it would be for Google.
    EXPECT_EQ(RetrieveErrorCode(e), "access_denied");
    EXPECT_FALSE(errs::HasCode(e, kAccessDenied));
  }
  auto third = onedrive->RequestAuthorization({});
  // Declining makes the provider answer with authorization_declined, the one code OneDrive's flow
  // maps to access denied.
  graph.DeclineDeviceCode(third->GetVerificationInfo().user_code);
  EXPECT_EQ(Failure([&] { third->PollForAuthResult({}); }), kAccessDenied);
}

TEST_F(FlowsTest, GraphAnswerWithoutPrincipalNameIsRefused) {
  auto token = graph.IssueToken("tenant-1", "", "Dave");
  // The look-up gets past the status check and the JSON decoding, and only the absent name makes
  // it fail.
  EXPECT_EQ(Failure([&] { GetOneDriveUserPrincipalName({}, hosts, token); }), "missing user pricipal name");
}

TEST_F(FlowsTest, LookupsFollowNoRedirectAndGiveUpAtTheirDeadline) {
  DropboxCodeAuth dropbox(Config());
  auto result = dropbox.Exchange({}, user, SignIn(dropbox.RequestAuthorization({}, user).auth_url));
  // Redirects to another working look-up, so following it would leave a request there that can be
  // counted.
  prov.AddFault({"/dropbox-api/2/users/get_current_account", "redirect", prov.URL("/google-api/oauth2/v2/userinfo")});
  std::string failure = Failure([&] { GetDropboxUserEmail({}, hosts, result.token.access_token); });
  // The redirect is reported as an ordinary unexpected status, and the count below shows that the
  // bearer was not carried on to the target.
  EXPECT_EQ(failure.rfind("code: 302", 0), 0u) << failure;
  EXPECT_EQ(prov.CountRequests("/google-api/oauth2/v2/userinfo"), 0);

  prov.AddFault({"/google-api/oauth2/v2/userinfo", "silent", ""});
  Hosts quick = hosts;
  // Changed on a copy, which leaves the fixture's hosts with the default of 30 seconds.
  quick.lookup_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  try {
    GetGoogleUserEmail({}, quick, "x");
    FAIL() << "a silent look-up answered";
  } catch (const std::exception& e) {
    EXPECT_EQ(errs::KindOf(e), errs::Kind::kTimeout) << e.what();
  }
  // Far below the 30 second default, so passing means the 300 ms setting was used, with room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Hosts().lookup_timeout, std::chrono::seconds(30));
}

TEST_F(FlowsTest, AnswersAreReadUpToOneMebibyteAndErrorTextsKeepOneKibibyte) {
  prov.AddFault({"/google-api/oauth2/v2/userinfo", "big", ""});
  try {
    GetGoogleUserEmail({}, hosts, "x");
    FAIL() << "an oversized answer was read";
  } catch (const std::exception& e) {
    // An oversized answer has to fail as invalid rather than be cut off and used.
    EXPECT_EQ(errs::KindOf(e), errs::Kind::kInvalid) << e.what();
  }
  prov.AddFault({"/dropbox-api/2/auth/token/revoke", "error", ""});
  std::string failure = Failure([&] { RevokeDropboxToken({}, hosts, "x"); });
  EXPECT_EQ(failure.rfind("code: 500, body: ", 0), 0u);
  // The prefix has 17 characters and the clipped body 1024, so the text is 1041 long however large
  // the provider's answer was.
  EXPECT_EQ(failure.size(), std::string("code: 500, body: ").size() + 1024);
}

TEST(TokenTest, JSONFormAndValidity) {
  Token t;
  t.access_token = "a";
  // An unset expiry is written as the year 1 timestamp, and reading it back must again mean no
  // expiry.
  EXPECT_EQ(t.ToJSON(), R"({"access_token":"a","expiry":"0001-01-01T00:00:00Z"})");
  EXPECT_TRUE(t.Valid());
  auto back = Token::FromJSON(t.ToJSON());
  EXPECT_FALSE(back.HasExpiry());
  // A token counts as expired shortly before its expiry: five seconds left is too few, while the
  // 60 seconds set below are enough.
  t.expiry = std::chrono::system_clock::now() + std::chrono::seconds(5);
  EXPECT_FALSE(t.Valid());
  t.expiry = std::chrono::system_clock::now() + std::chrono::seconds(60);
  t.refresh_token = "r";
  t.token_type = "bearer";
  t.expires_in = 60;
  back = Token::FromJSON(t.ToJSON());
  EXPECT_TRUE(back.Valid());
  EXPECT_EQ(back.refresh_token, "r");
  // The difference is truncated to whole seconds, so a fraction lost in the text form is
  // tolerated.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(back.expiry - t.expiry).count(), 0);
  // The example pair of the PKCE standard, which checks both the hash and its unpadded base64url
  // form.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 43 characters is the shortest verifier the PKCE standard allows.
  EXPECT_EQ(GenerateVerifier().size(), 43u);
}

}  // namespace
}  // namespace sundrel::oauth2
