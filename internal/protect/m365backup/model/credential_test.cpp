/*
 * Runs credentials through the whole path: sealed into an M365Application by SetCredential, read
 * back by GetCredential and, for certificates, turned into an authentication provider. The helpers
 * supply repeatable keys, a fixed client secret, freshly generated RSA material and the text of a
 * thrown error. Failure cases compare full messages or their prefix, so the wording is part of
 * what is held fixed. The last test writes real key files with chosen modes and checks both the
 * throwing reader and the start-up loader that logs instead.
 */
#include "internal/protect/m365backup/model/credential.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/msgraph/auth.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::model {
namespace {

using namespace std::chrono_literals;

// Equal fill characters give equal keys, so Key('k') opens what another Key('k') sealed, while
// Key('x') stands for a wrong key.
CredentialKey Key(char fill) { return CredentialKey(std::string(32, fill)); }

// The expiry is a whole number of seconds, so comparing it after the JSON round trip does not
// depend on sub-second precision.
ClientSecretCredential Secret() {
  return ClientSecretCredential({"s3cr3t-value", "kid-1", std::chrono::system_clock::time_point(1700000000s)});
}

// Returns an empty text when nothing is thrown, so a comparison with an expected message also
// fails if the call unexpectedly succeeds.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// An RSA key as PKCS #1 and PKCS #8 PEM, and a self-signed certificate DER.
struct Keys {
  std::string pkcs1, pkcs8, der;
};

// Generates a new 2048-bit key on each call. The certificate is valid for one hour from now, and
// all OpenSSL objects are freed here because Keys holds only copied bytes.
Keys MakeKeys() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // No subject name is set, so issuer and subject are the same empty name. Signing comes last
  // because the signature covers the fields set before it.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  Keys k;
  // The traditional writer emits the PKCS #1 form for an RSA key, the other writer PKCS #8; both
  // are unencrypted because no cipher is passed.
  auto pem = [&](bool traditional) {
    BIO* b = BIO_new(BIO_s_mem());
    if (traditional) {
      PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data pointer refers to memory owned by the BIO, so the bytes are copied before BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  k.pkcs1 = pem(true);
  k.pkcs8 = pem(false);
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free must
  // release it.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  k.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return k;
}

TEST(Credential, SealedTwiceDiffersAndReadsBackEqual) {
  const CredentialKey key = Key('k');
  M365Application a, b;
  SetCredential(a, Secret(), key);
  SetCredential(b, Secret(), key);
  // Each sealing needs its own nonce under AES-GCM, so equal input must still give different
  // envelopes.
  EXPECT_NE(a.credentials, b.credentials);
  EXPECT_EQ(a.credentials.find("s3cr3t"), std::string::npos);
  for (const M365Application* app : {&a, &b}) {
    auto cred = GetCredential(*app, key);
    ASSERT_EQ(cred->Type(), "client_secret");
    // A cast to a reference throws std::bad_cast on the wrong type, so a mismatch fails the test
    // instead of yielding null.
    const auto& data = dynamic_cast<const ClientSecretCredential&>(*cred).Data();
    EXPECT_EQ(data.secret, "s3cr3t-value");
    EXPECT_EQ(data.secret_key_id, "kid-1");
    EXPECT_EQ(cred->ExpiresAt(), std::chrono::system_clock::time_point(1700000000s));
  }
  // Another key instance with the same bytes (a restart) reads it too.
  EXPECT_NO_THROW(GetCredential(a, CredentialKey(std::string(32, 'k'))));
}

TEST(Credential, WrongKeyOrTamperedRowFailsWithDecrypt) {
  M365Application app;
  SetCredential(app, Secret(), Key('k'));
  // The type is readable without the key, which is why the message can name the client secret
  // before the tag check fails.
  std::string msg = ErrorOf([&] { GetCredential(app, Key('x')); });
  EXPECT_EQ(msg, "unmarshal client secret: decrypt: message authentication failed");
  EXPECT_EQ(msg.find("s3cr3t"), std::string::npos);
  try {
    GetCredential(app, Key('x'));
  } catch (const vask::errors::Error& e) {
    // Callers can recognise the failure by this value without matching message text.
    EXPECT_TRUE(e.Has(kErrCredential));
  }
}

TEST(Credential, PlainObjectIsReadWarnedOnceAndResealed) {
  vask::logger::testing::LogCapture logs;
  M365Application app;
  app.application_id = "app-1";
  app.credentials = R"({"type":"client_secret","data":{"secret":"plain-secret","expires_at":"2030-01-01T00:00:00Z"}})";
  const CredentialKey key = Key('k');
  auto cred = GetCredential(app, key, &logs.Logger());
  EXPECT_EQ(dynamic_cast<const ClientSecretCredential&>(*cred).Data().secret, "plain-secret");
  // The same row is read again with the same log, so the count of 1 below spans both reads.
  GetCredential(app, key, &logs.Logger());
  EXPECT_EQ(logs.Count("is not sealed"), 1);
  EXPECT_FALSE(logs.Contains("plain-secret"));
  // Storing the credential that was just read replaces the plain object with a sealed envelope,
  // which must then open with the key.
  SetCredential(app, *cred, key);
  EXPECT_EQ(app.credentials.find("plain-secret"), std::string::npos);
  EXPECT_EQ(dynamic_cast<const ClientSecretCredential&>(*GetCredential(app, key)).Data().secret, "plain-secret");
}

TEST(Credential, BadEnvelopes) {
  const CredentialKey key = Key('k');
  struct Case {
    std::string credentials;
    std::string want;
  };
  // Valid Base64 that decodes to 5 bytes, fewer than the 12-byte nonce, so it fails on length
  // before any decryption; "@@@" below already fails at the Base64 step.
  const std::string short_data = vask::encoding::Base64Encode("12345");
  const std::vector<Case> cases = {
      {R"({"type":"password","data":{}})", "unsupported credential type: password"},
      {"not json", "unmarshal credential type: stored credential is not a JSON object"},
      {R"({"type":"client_secret","data":")" + short_data + R"("})",
       "unmarshal client secret: unmarshal data: data is not a JSON object: ciphertext too short: got 5 bytes, need "
       "at least 12"},
      {R"({"type":"certificate","data":"@@@"})",
       "unmarshal certificate credential: unmarshal data: data is not a JSON object: data is not base64"},
  };
  for (const Case& c : cases) {
    M365Application app;
    app.credentials = c.credentials;
    EXPECT_EQ(ErrorOf([&] { GetCredential(app, key); }), c.want) << c.credentials;
  }
}

TEST(Credential, CertificateKeyForms) {
  const Keys k = MakeKeys();
  const CredentialKey key = Key('k');
  msgraph::AuthSettings settings;
  // Sealing and reading accept any PEM text; the key is parsed only when the provider is built, so
  // the bad forms below fail in CreateAuthProvider.
  auto provider_of = [&](std::string pem) {
    M365Application app;
    app.tenant_id = "tenant-1";
    app.application_id = "app-1";
    SetCredential(app, CertificateCredential({std::move(pem), k.der, "kid", {}}), key);
    auto cred = GetCredential(app, key);
    EXPECT_EQ(dynamic_cast<const CertificateCredential&>(*cred).Data().certificate_der, k.der);
    return CreateAuthProvider(app, key, settings);
  };
  EXPECT_NE(provider_of(k.pkcs1), nullptr);
  EXPECT_EQ(ErrorOf([&] { provider_of("no pem here"); }), "decode PEM block: no PEM data found");
  // A PKCS #8 text is a proper PEM block, so it passes the PEM step and fails at key parsing. Only
  // the start of the message is compared.
  EXPECT_EQ(ErrorOf([&] { provider_of(k.pkcs8); }).rfind("parse private key", 0), 0u);
}

TEST(CredentialKey, KeyFileRule) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("m365key-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    const auto path = (dir / name).string();
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode changes.
    std::ofstream(path) << vask::encoding::Base64Encode(bytes) << "\n";
    chmod(path.c_str(), mode);
    return path;
  };
  EXPECT_NO_THROW(CredentialKey::FromFile(write("good", std::string(32, 'a'), 0600)));
  EXPECT_THROW(CredentialKey::FromFile(write("short", std::string(31, 'a'), 0600)), std::exception);
  // The content is a valid key; mode 0644 alone, readable by group and others, causes the refusal.
  EXPECT_THROW(CredentialKey::FromFile(write("open", std::string(32, 'a'), 0644)), std::exception);
  EXPECT_THROW(CredentialKey::FromFile((dir / "absent").string()), std::exception);
  EXPECT_THROW(CredentialKey(std::string(31, 'a')), vask::errors::Error);

  // At start: a refused file is one error line and no key; a good one a key
  // that opens what it sealed.
  for (const std::string& bad : {write("short2", std::string(31, 'k'), 0600), write("open2", std::string(32, 'k'), 0644),
                                 (dir / "absent").string()}) {
    // A fresh capture for each file makes the one-line check count that file's output alone.
    vask::logger::testing::LogCapture log;
    EXPECT_FALSE(LoadCredentialKey(bad, log.Logger())) << bad;
    ASSERT_EQ(log.Lines().size(), 1u) << bad;
    EXPECT_EQ(log.Count("microsoft 365 backup not started: credential key " + bad), 1) << log.Lines()[0];
    // The file "open2" holds exactly this text, so a log line quoting its content would be caught
    // here.
    EXPECT_EQ(log.Count(vask::encoding::Base64Encode(std::string(32, 'k'))), 0);
  }
  vask::logger::testing::LogCapture log;
  auto key = LoadCredentialKey(write("good2", std::string(32, 'k'), 0600), log.Logger());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Open(key->Seal("x")), "x");
  EXPECT_TRUE(log.Lines().empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::model
