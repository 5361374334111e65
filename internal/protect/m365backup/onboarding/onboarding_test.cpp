// Onboarding against the Graph stand-in over real sockets, with a real
// PostgreSQL behind the store.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/onboarding/application_manager.h"
#include "internal/protect/m365backup/onboarding/device_flows.h"
#include "internal/protect/m365backup/onboarding/onboarding.h"
#include "internal/protect/m365backup/store/store_testing.h"
#include "internal/protect/msgraph/directory.h"
#include "internal/protect/msgraph/graph_error.h"
#include "internal/protect/msgraph/msgraph_testing.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::onboarding {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using store::testing::ErrorOf;
using Clock = std::chrono::system_clock;

constexpr const char* kTenantA = "tenant-a";
constexpr const char* kTenantB = "tenant-b";

std::string RandomKey() {
  std::string k(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), 32);
  return k;
}

// An unsigned token with the given claims (onboarding reads, Graph verifies).
std::string TokenWith(const json& claims) {
  auto part = [](const std::string& s) {
    std::string b = vask::encoding::Base64Encode(s, vask::encoding::Base64Alphabet::kURLSafe);
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
  };
  return part(R"({"alg":"none"})") + "." + part(claims.dump()) + ".x";
}

class OnboardingTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    standin.Start();
    standin.AddTenant(kTenantA, "Tenant A");
    standin.AddTenant(kTenantB, "Tenant B");
    key = std::make_shared<const model::CredentialKey>(RandomKey());
    onboarding = std::make_unique<Onboarding>(MakeDeps());
  }

  Onboarding::Deps MakeDeps() {
    Onboarding::Deps d;
    d.store = store.get();
    d.credential_key = key;
    d.graph_client = [this](const std::string& token) {
      auto c = msgraph::NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true});
      c->SetLogger(log.Logger()).SetAuthProvider(msgraph::NewBearerTokenAuthProvider(token));
      return c;
    };
    d.auth_settings = {.login_base_url = standin.IdentityURL(), .graph_base_url = standin.GraphURL(),
                       .allow_plain_http = true, .clock = clock};
    d.drop_graph_client = [this](const std::string& t) { dropped.push_back(t); };
    d.trigger_user_sync = [this](const std::string& t) { synced.push_back(t); };
    d.logger = log.Logger();
    return d;
  }

  std::string AdminToken(const std::string& tenant) { return standin.IssueToken(tenant, "", "Admin One"); }

  json Directory(const std::string& tenant) {
    return standin.Control("GET", "/tenants/" + tenant + "/directory", "").second;
  }

  void Policy(const std::string& tenant, int days) {
    standin.Control("PUT", "/tenants/" + tenant + "/policy", json{{"keyLifetimeDays", days}}.dump());
  }

  int GraphWrites(const std::string& tenant) {
    int n = 0;
    for (const auto& r : standin.Requests()) n += r.origin == "graph" && r.tid == tenant && r.method != "GET";
    return n;
  }

  // No secret of the onboarding in any log line.
  void ExpectNoSecretsLogged(const std::string& token) {
    for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
      EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
  }

  std::shared_ptr<msgraph::testing::FakeClock> clock = std::make_shared<msgraph::testing::FakeClock>();
  platform::msgraph::StandIn standin;
  vask::logger::testing::LogCapture log;
  std::shared_ptr<const model::CredentialKey> key;
  std::unique_ptr<Onboarding> onboarding;
  std::vector<std::string> dropped, synced;
};

Clock::time_point ParseRFC3339(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return Clock::from_time_t(timegm(&tm));
}

TEST_F(OnboardingTest, RegistersTheApplicationAndStoresItsCertificateSealed) {
  const auto start = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const std::string token = AdminToken(kTenantA);
  model::M365Application app = onboarding->CreateApplicationWithOAuth({}, token);
  EXPECT_EQ(app.tenant_id, kTenantA);
  EXPECT_EQ(app.tenant_name, "Tenant A");

  const json dir = Directory(kTenantA);
  ASSERT_EQ(dir["applications"].size(), 1u);
  const json& entra = dir["applications"][0];
  EXPECT_EQ(entra["displayName"], "Sundrel M365 Backup");
  EXPECT_EQ(entra["signInAudience"], "AzureADMyOrg");
  EXPECT_EQ(entra["id"], app.application_object_id);
  EXPECT_EQ(entra["appId"], app.application_id);
  ASSERT_EQ(entra["keyCredentials"].size(), 1u);
  const auto end = ParseRFC3339(entra["keyCredentials"][0]["endDateTime"]);
  EXPECT_GE(end, start + 36500 * 24h - 1h);
  EXPECT_LE(end, start + 36500 * 24h - 1h + 5s);
  std::vector<std::string> roles;
  for (const auto& r : entra["requiredResourceAccess"][0]["resourceAccess"]) roles.push_back(r["id"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"role-files", "role-mail", "role-users"}));
  ASSERT_EQ(dir["servicePrincipals"].size(), 1u);
  ASSERT_EQ(dir["appRoleAssignments"].size(), 3u);
  for (const auto& a : dir["appRoleAssignments"]) EXPECT_EQ(a["principalId"], dir["servicePrincipals"][0]["id"]);

  // Stored sealed; it opens to a certificate whose key signs in at Graph.
  model::M365Application row = store->GetTenantApplication(kTenantA);
  EXPECT_EQ(row.credentials.find("PRIVATE KEY"), std::string::npos);
  auto cred = model::GetCredential(row, *key);
  ASSERT_EQ(cred->Type(), "certificate");
  const auto& data = dynamic_cast<const model::CertificateCredential&>(*cred).Data();
  EXPECT_EQ(data.expires_at, end);
  EXPECT_EQ(data.key_id, entra["keyCredentials"][0]["keyId"]);
  auto client = msgraph::NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true});
  client->SetAuthProvider(model::CreateAuthProvider(
      row, *key, {.login_base_url = standin.IdentityURL(), .graph_base_url = standin.GraphURL(), .allow_plain_http = true}));
  EXPECT_EQ(client->R("GET", {"/users"}).Execute({}).status, 200);

  EXPECT_EQ(dropped, std::vector<std::string>{kTenantA});
  EXPECT_EQ(synced, std::vector<std::string>{kTenantA});
  EXPECT_TRUE(log.Contains("successfully created backup application: clientId=" + app.application_id));
  ExpectNoSecretsLogged(token);
}

TEST_F(OnboardingTest, ALifetimePolicyShortensTheCertificate) {
  Policy(kTenantA, 365);
  const auto start = std::chrono::floor<std::chrono::seconds>(Clock::now());
  model::M365Application app = onboarding->CreateApplicationWithOAuth({}, AdminToken(kTenantA));
  EXPECT_EQ(log.Count("certificate lifetime policy rejected expiry"), 4);
  const json dir = Directory(kTenantA);
  ASSERT_EQ(dir["applications"].size(), 1u);
  const auto end = ParseRFC3339(dir["applications"][0]["keyCredentials"][0]["endDateTime"]);
  EXPECT_GE(end, start + 365 * 24h - 1h);
  EXPECT_LE(end, start + 365 * 24h - 1h + 5s);
  auto cred = model::GetCredential(store->GetTenantApplication(kTenantA), *key);
  EXPECT_EQ(cred->ExpiresAt(), end);
}

TEST_F(OnboardingTest, RegistrationFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::string grant_path = std::string("/v1.0/servicePrincipals/sp-graph-") + kTenantA + "/appRoleAssignedTo";
  std::vector<Case> cases = {
      {"every lifetime rejected", [&] { Policy(kTenantA, 1); },
       "create backup application: create application: "},
      {"second grant refused",
       [&] {
         platform::msgraph::FaultRule r;
         r.path = grant_path;
         r.after = 1;
         r.status = 403;
         standin.AddFault(r);
       },
       "create backup application: grant app role Mail.Read: "},
      {"service principal refused",
       [&] {
         platform::msgraph::FaultRule r;
         r.method = "POST";
         r.path = "/v1.0/servicePrincipals";
         r.status = 403;
         standin.AddFault(r);
       },
       "create backup application: create service principal: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.ClearFaults();
    Policy(kTenantA, 0);
    c.arrange();
    const std::string err = ErrorOf([&] { onboarding->CreateApplicationWithOAuth({}, AdminToken(kTenantA)); });
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
    EXPECT_TRUE(Directory(kTenantA)["applications"].empty());
    EXPECT_TRUE(Directory(kTenantA)["servicePrincipals"].empty());
    EXPECT_TRUE(store->ListApplications().empty());
  }
}

TEST_F(OnboardingTest, TokensWithoutATenantMakeNoGraphCall) {
  for (const std::string& token : {TokenWith({{"name", "x"}}), std::string("not-a-token")}) {
    standin.ClearRequests();
    const std::string err = ErrorOf([&] { onboarding->CreateApplicationWithOAuth({}, token); });
    EXPECT_TRUE(err == "missing tenant ID" || err.rfind("extract tenant ID from token: ", 0) == 0) << err;
    EXPECT_TRUE(standin.Requests().empty());
  }
}

TEST_F(OnboardingTest, OneTenantPerConsoleAndTheSameTenantAgainReplacesTheRow) {
  model::M365Application first = onboarding->CreateApplicationWithOAuth({}, AdminToken(kTenantA));
  try {
    onboarding->CreateApplicationWithOAuth({}, AdminToken(kTenantB));
    FAIL() << "second tenant accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(model::kErrMultipleApplications));
  }
  EXPECT_EQ(GraphWrites(kTenantB), 0);
  EXPECT_TRUE(Directory(kTenantB)["applications"].empty());

  store->UpdateTenantDeltaLink(kTenantA, standin.GraphURL() + "/users/delta?$deltatoken=1");
  synced.clear();
  model::M365Application again = onboarding->CreateApplicationWithOAuth({}, AdminToken(kTenantA));
  auto rows = store->ListApplications();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].application_id, again.application_id);
  EXPECT_NE(again.application_id, first.application_id);
  EXPECT_EQ(rows[0].created_at, first.created_at);
  EXPECT_EQ(rows[0].users_delta_link, "");
  EXPECT_EQ(synced, std::vector<std::string>{kTenantA});
  // The earlier registration stays in the tenant.
  EXPECT_EQ(Directory(kTenantA)["applications"].size(), 2u);
}

TEST_F(OnboardingTest, AWorkaroundTenantGetsASecretOnItsExistingApplication) {
  const std::string token = AdminToken(kTenantA);
  auto admin = msgraph::NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true});
  admin->SetAuthProvider(msgraph::NewBearerTokenAuthProvider(token));
  msgraph::Application existing;
  existing.display_name = "Pre-made";
  existing = msgraph::CreateApplication(*admin, {}, existing);

  Onboarding::Deps d = MakeDeps();
  d.workaround_tenants = {{kTenantA, existing.id}};
  Onboarding o(std::move(d));
  model::M365Application app = o.CreateApplicationWithOAuth({}, token);
  EXPECT_EQ(app.application_id, existing.app_id);
  EXPECT_EQ(app.application_object_id, existing.id);
  EXPECT_EQ(Directory(kTenantA)["applications"].size(), 1u);
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(synced, std::vector<std::string>{kTenantA});

  auto cred = model::GetCredential(store->GetTenantApplication(kTenantA), *key);
  ASSERT_EQ(cred->Type(), "client_secret");
  const auto& secret = dynamic_cast<const model::ClientSecretCredential&>(*cred).Data();
  EXPECT_GT(secret.expires_at, Clock::now() + 24h * 365 * 99);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(secret.secret), std::string::npos) << line;
  // The secret signs in.
  auto client = msgraph::NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true});
  client->SetAuthProvider(model::CreateAuthProvider(
      store->GetTenantApplication(kTenantA), *key,
      {.login_base_url = standin.IdentityURL(), .graph_base_url = standin.GraphURL(), .allow_plain_http = true}));
  EXPECT_EQ(client->R("GET", {"/users"}).Execute({}).status, 200);
}

TEST_F(OnboardingTest, DeleteApplicationRemovesTheRegistrationAndTheRow) {
  const std::string token = AdminToken(kTenantA);
  model::M365Application app = onboarding->CreateApplicationWithOAuth({}, token);
  auto client = msgraph::NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true});
  client->SetAuthProvider(model::CreateAuthProvider(
      store->GetTenantApplication(kTenantA), *key,
      {.login_base_url = standin.IdentityURL(), .graph_base_url = standin.GraphURL(), .allow_plain_http = true}));
  onboarding->DeleteApplication({}, app.application_id, token);
  EXPECT_TRUE(store->ListApplications().empty());
  const json dir = Directory(kTenantA);
  EXPECT_TRUE(dir["applications"].empty());
  EXPECT_TRUE(dir["servicePrincipals"].empty());
  EXPECT_TRUE(dir["appRoleAssignments"].empty());
  // Its application is gone at the token endpoint too.
  try {
    client->R("GET", {"/users"}).Execute({});
    FAIL() << "deleted application signed in";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(msgraph::HasLoginError(e, {"unauthorized_client"})) << e.what();
  }
}

TEST_F(OnboardingTest, TheCertificateIsSelfSignedAndGraphChecksItsIdentifier) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  const auto not_after = std::chrono::floor<std::chrono::seconds>(Clock::now()) + 24h * 30;
  const std::string der = GenerateSelfSignedCert(key, not_after);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, key), 1);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), Clock::to_time_t(not_after)), 0);
  X509_free(x);
  EVP_PKEY_free(key);

  // A key whose identifier is not the certificate's SHA-1 is refused.
  auto admin = msgraph::NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true});
  admin->SetAuthProvider(msgraph::NewBearerTokenAuthProvider(AdminToken(kTenantA)));
  msgraph::Application app;
  app.display_name = "Wrong key id";
  app.key_credentials = {{.custom_key_identifier = vask::encoding::Base64Encode(std::string(20, 'x')),
                          .end_date_time = GraphTime(not_after), .key = vask::encoding::Base64Encode(der),
                          .type = "AsymmetricX509Cert", .usage = "Verify"}};
  try {
    msgraph::CreateApplication(*admin, {}, app);
    FAIL() << "accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(msgraph::HasErrorCode(e, {"InvalidKeyCredential"})) << e.what();
  }
}

TEST(WorkaroundTenantsTest, ParsesTheTableAndRefusesOtherForms) {
  EXPECT_TRUE(BuiltInWorkaroundTenants().empty());
  auto t = ParseWorkaroundTenants(R"({"t1": "obj-1"})");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (std::pair<std::string, std::string>{"t1", "obj-1"}));
  for (const char* bad : {"[]", R"({"t1": 3})", R"({"t1": ""})", "not json"}) {
    EXPECT_THROW(ParseWorkaroundTenants(bad), vask::errors::Error) << bad;
  }
}

class DeviceFlowsTest : public OnboardingTest {
 protected:
  void SetUp() override {
    OnboardingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    standin.Control("PUT", "/publicclients/onboarding-client", "");
    // The poll's waits jump but take a little real time, so that the test
    // approves the code before 15 minutes have passed on the clock.
    clock->OnSleep([](int) { std::this_thread::sleep_for(20ms); });
  }

  // A flow that succeeds makes an RSA key and several calls to the stand-in
  // after the approval, which on a loaded machine can take seconds.
  template <typename Pred>
  bool Eventually(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
};

TEST_F(DeviceFlowsTest, TheCodeComesBackAtOnceAndTheFlowFinishesInTheBackground) {
  DeviceCodeFlows flows(*onboarding);
  StartedFlow started = flows.Start("user-1", "onboarding-client");
  EXPECT_EQ(started.code.user_code.size(), 8u);
  EXPECT_EQ(started.code.expires_in, 900);
  EXPECT_FALSE(started.code.verification_uri.empty());
  EXPECT_EQ(flows.Get("user-1", started.flow_id)->status, "pending");
  EXPECT_FALSE(flows.Get("user-2", started.flow_id).has_value());
  EXPECT_FALSE(flows.Get("user-1", "no-such-flow").has_value());

  standin.ApproveDeviceCode(started.code.user_code, kTenantA, "Admin One");
  ASSERT_TRUE(Eventually([&] { return flows.Get("user-1", started.flow_id)->status != "pending"; }));
  FlowStatus s = *flows.Get("user-1", started.flow_id);
  ASSERT_EQ(s.status, "succeeded") << s.error;
  EXPECT_EQ(s.application->tenant_id, kTenantA);
  EXPECT_EQ(store->ListApplications().size(), 1u);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(started.code.user_code), std::string::npos) << line;
}

TEST_F(DeviceFlowsTest, AtMostFourRunAndAnUnknownClientGetsNoCode) {
  DeviceCodeFlows flows(*onboarding);
  for (int i = 0; i < 4; ++i) flows.Start("user-1", "onboarding-client");
  try {
    flows.Start("user-1", "onboarding-client");
    FAIL() << "fifth flow started";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrTooManyDeviceCodeFlows));
  }
  EXPECT_EQ(flows.Running(), 4u);

  DeviceCodeFlows other(*onboarding);
  const std::string err = ErrorOf([&] { other.Start("user-1", "unknown-client"); });
  EXPECT_EQ(err.rfind("start device code flow: ", 0), 0u) << err;
  EXPECT_EQ(other.Running(), 0u);
}

TEST_F(DeviceFlowsTest, ADeclinedSignInFails) {
  DeviceCodeFlows flows(*onboarding);
  StartedFlow started = flows.Start("user-1", "onboarding-client");
  standin.DeclineDeviceCode(started.code.user_code);
  ASSERT_TRUE(Eventually([&] { return flows.Get("user-1", started.flow_id)->status != "pending"; }));
  FlowStatus s = *flows.Get("user-1", started.flow_id);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error.rfind("poll for token: ", 0), 0u) << s.error;
  EXPECT_TRUE(store->ListApplications().empty());
}

}  // namespace
}  // namespace sundrel::protect::m365backup::onboarding
