#include "internal/protect/msgraph/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <future>
#include <thread>

#include "internal/protect/msgraph/graph_error.h"
#include "internal/protect/msgraph/msgraph_testing.h"
#include "vask/encoding/base64.h"

namespace sundrel::protect::msgraph {
namespace {

using namespace std::chrono_literals;
using testing::GraphFixture;

// A fresh RSA key and a self-signed certificate of it: key PEM, cert PEM, cert DER.
struct KeyPair {
  std::string key_pem, cert_pem, cert_der;
};

KeyPair MakeKeyPair() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("backup app"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  KeyPair kp;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  kp.key_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  n = BIO_get_mem_data(b, &data);
  kp.cert_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  kp.cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return kp;
}

class AuthTest : public ::testing::Test, public GraphFixture {};

TEST_F(AuthTest, ConcurrentCallsShareOneTokenRequest) {
  auto c = TenantClient();
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return c->R("GET", {"/users"}).Execute({}).status; }));
  }
  for (auto& f : calls) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(standin.TokenRequests(), 1);
}

TEST_F(AuthTest, TokenIsReusedUntilFiveMinutesBeforeItExpires) {
  auto c = TenantClient();
  auto get = [&] { EXPECT_EQ(c->R("GET", {"/users"}).Execute({}).status, 200); };
  get();
  clock->Advance(3299s);
  get();
  EXPECT_EQ(standin.TokenRequests(), 1);
  clock->Advance(2s);
  get();
  EXPECT_EQ(standin.TokenRequests(), 2);
}

TEST_F(AuthTest, WrongSecretLeavesNoTokenCached) {
  auto c = TenantClient("not-the-secret");
  for (int i = 0; i < 2; ++i) {
    try {
      c->R("GET", {"/users"}).Execute({});
      FAIL() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(HasLoginError(e, {"invalid_client"}));
      EXPECT_TRUE(HasStatusCode(e, {401}));
      EXPECT_EQ(std::string(e.what()).find("not-the-secret"), std::string::npos);
    }
  }
  EXPECT_EQ(standin.TokenRequests(), 2);
}

TEST_F(AuthTest, TheScopeFollowsTheGraphBaseURL) {
  auto settings = Settings();
  EXPECT_EQ(DefaultScope(settings), "http://127.0.0.1:" + std::to_string(standin.GraphPort()) +
                                        "/.default offline_access");
  EXPECT_EQ(TokenEndpoint(settings, ""), standin.IdentityURL() + "/organizations/oauth2/v2.0/token");
  settings.graph_base_url = "http://graph.invalid/v1.0";
  auto c = NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true, .clock = clock});
  c->SetAuthProvider(NewClientSecretAuthProvider(settings, testing::kTenant, testing::kAppID, testing::kSecret));
  try {
    c->R("GET", {"/users"}).Execute({});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasLoginError(e, {"invalid_scope"}));
    EXPECT_TRUE(HasStatusCode(e, {400}));
  }
}

TEST_F(AuthTest, CertificateAssertionIsAcceptedAndAnotherKeysRefused) {
  KeyPair registered = MakeKeyPair();
  KeyPair other = MakeKeyPair();
  standin.AddApplication(testing::kTenant, "cert-app", "", registered.cert_pem);
  auto client_with = [&](const std::string& key_pem) {
    auto c = NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true, .clock = clock});
    c->SetAuthProvider(
        NewClientCertificateAuthProvider(Settings(), testing::kTenant, "cert-app", key_pem, registered.cert_der));
    return c;
  };
  EXPECT_EQ(client_with(registered.key_pem)->R("GET", {"/users"}).Execute({}).status, 200);
  try {
    client_with(other.key_pem)->R("GET", {"/users"}).Execute({});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasLoginError(e, {"invalid_client"})) << e.what();
  }
  EXPECT_EQ(Thumbprint(registered.cert_der).size(), 27u);
  EXPECT_THROW(NewClientCertificateAuthProvider(Settings(), testing::kTenant, "cert-app", "not a key", ""),
               vask::errors::Error);
}

TEST_F(AuthTest, BearerProviderSendsItsTokenAndRefusesAnEmptyOne) {
  auto c = NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true});
  c->SetAuthProvider(NewBearerTokenAuthProvider(standin.IssueToken(testing::kTenant, "", "Admin One")));
  auto me = c->R("GET", {"/me"}).Execute({});
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("Admin One"), std::string::npos);
  c->SetAuthProvider(NewBearerTokenAuthProvider(""));
  try {
    c->R("GET", {"/me"}).Execute({});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "apply auth failed: access token is empty");
  }
}

TEST_F(AuthTest, UnknownBearerIsRefusedByGraph) {
  auto c = NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true});
  c->SetAuthProvider(NewBearerTokenAuthProvider("a.b.c"));
  auto resp = c->R("GET", {"/me"}).Execute({});
  EXPECT_EQ(resp.status, 401);
  EXPECT_TRUE(HasErrorCode(ParseGraphAPIErrorResponse(resp.status, resp.body), {"InvalidAuthenticationToken"}));
}

std::string UserCode(platform::msgraph::StandIn& standin) {
  auto [status, body] = standin.Control("GET", "/devicecodes", "");
  return body["deviceCodes"].at(0)["userCode"].get<std::string>();
}

TEST_F(AuthTest, DeviceFlowPendingSlowDownApproved) {
  auto settings = Settings();
  auto start = StartDeviceCodeFlow(settings, {}, "onboarding-app", {});
  EXPECT_FALSE(start.device_code.empty());
  std::string user_code = UserCode(standin);
  EXPECT_EQ(start.user_code, user_code);
  clock->OnSleep([&](int n) {
    if (n == 2) standin.SlowDownDeviceCode(user_code);
    if (n == 4) standin.ApproveDeviceCode(user_code, testing::kTenant, "Admin One");
  });
  std::string token = PollForToken(settings, {}, "onboarding-app", start.device_code, 0);
  auto waits = clock->Waits();
  std::vector<std::chrono::nanoseconds> want = {5s, 5s, 10s, 10s};
  EXPECT_EQ(waits, want);
  auto claims = ExtractTokenClaims(token);
  EXPECT_EQ(claims.tid, testing::kTenant);
  EXPECT_EQ(claims.name, "Admin One");
}

TEST_F(AuthTest, DeviceFlowTimesOutAfterFifteenMinutesOfPending) {
  auto settings = Settings();
  auto start = StartDeviceCodeFlow(settings, {}, "onboarding-app", {"Application.ReadWrite.All"});
  try {
    PollForToken(settings, {}, "onboarding-app", start.device_code, 5);
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "device code authentication timed out after 15m0s");
  }
  std::chrono::nanoseconds total{0};
  for (auto w : clock->Waits()) total += w;
  EXPECT_EQ(total, 900s);
}

TEST_F(AuthTest, DeviceFlowDeclinedEndsThePoll) {
  auto settings = Settings();
  auto start = StartDeviceCodeFlow(settings, {}, "onboarding-app", {});
  std::string user_code = UserCode(standin);
  clock->OnSleep([&](int n) {
    if (n == 1) standin.DeclineDeviceCode(user_code);
  });
  try {
    PollForToken(settings, {}, "onboarding-app", start.device_code, 0);
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasLoginError(e, {"authorization_declined"}));
  }
}

TEST(TokenClaimsTest, DecodesWithoutVerifying) {
  auto part = [](const std::string& json) {
    std::string b = vask::encoding::Base64Encode(json, vask::encoding::Base64Alphabet::kURLSafe);
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
  };
  std::string header = part(R"({"alg":"RS256"})");
  auto claims = ExtractTokenClaims(header + "." + part(R"({"tid":"t-1","name":"Ann"})") + ".sig");
  EXPECT_EQ(claims.tid, "t-1");
  EXPECT_EQ(claims.name, "Ann");
  EXPECT_EQ(ExtractTokenClaims(header + "." + part(R"({"tid":42})") + ".sig").tid, "");
  for (const char* bad : {"", "not a token", "a.b", "a.b.c.d"}) {
    try {
      ExtractTokenClaims(bad);
      FAIL() << bad;
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("parse JWT token: ")) << bad;
    }
  }
}

}  // namespace
}  // namespace sundrel::protect::msgraph
