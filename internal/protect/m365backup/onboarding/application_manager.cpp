#include "internal/protect/m365backup/onboarding/application_manager.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/protect/msgraph/graph_error.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onboarding {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using Clock = std::chrono::system_clock;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) throw Error(Kind::kInternal, "certificate extension");
}

// PKCS #1 PEM of an RSA private key.
std::string PrivateKeyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw Error(Kind::kInternal, "encode private key");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(n));
  OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return pem;
}

std::string Sha1(std::string_view bytes) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

msgraph::Application BackupApplication(const std::vector<msgraph::AppRole>& roles, const std::string& der,
                                       Clock::time_point not_after) {
  msgraph::Application app;
  app.display_name = std::string(kApplicationDisplayName);
  app.sign_in_audience = "AzureADMyOrg";
  msgraph::RequiredResourceAccess access;
  access.resource_app_id = std::string(msgraph::kGraphApplicationID);
  for (const auto& role : roles) access.resource_access.push_back({role.id, "Role"});
  app.required_resource_access.push_back(std::move(access));
  msgraph::KeyCredential key;
  key.custom_key_identifier = vask::encoding::Base64Encode(Sha1(der));
  key.end_date_time = GraphTime(not_after);
  key.key = vask::encoding::Base64Encode(der);
  key.type = "AsymmetricX509Cert";
  key.usage = "Verify";
  app.key_credentials.push_back(std::move(key));
  return app;
}

}  // namespace

std::string GraphTime(Clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

std::string GenerateSelfSignedCert(void* key_ptr, Clock::time_point not_after) {
  auto* key = static_cast<EVP_PKEY*>(key_ptr);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    throw Error("generate serial number", Error(Kind::kInternal, "random source failed"));
  }
  try {
    std::unique_ptr<X509, X509Free> cert(X509_new());
    std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
      throw Error(Kind::kInternal, "certificate fields");
    }
    const std::time_t not_before = Clock::to_time_t(Clock::now() - std::chrono::hours(1));
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), Clock::to_time_t(not_after)) == nullptr) {
      throw Error(Kind::kInternal, "certificate validity");
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::string cn(kApplicationDisplayName);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
      throw Error(Kind::kInternal, "certificate names");
    }
    AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw Error(Kind::kInternal, "sign certificate");
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) throw Error(Kind::kInternal, "encode certificate");
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
  } catch (const std::exception& e) {
    throw Error("create certificate", e);
  }
}

ApplicationManager::ApplicationManager(std::shared_ptr<msgraph::Client> client, vask::logger::Logger logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

void ApplicationManager::DeleteApplication(const vask::ctx::Context& ctx, const std::string& object_id) {
  logger_.Infof("deleting application: {}", object_id);
  try {
    msgraph::DeleteApplication(*client_, ctx, object_id);
  } catch (const std::exception& e) {
    throw Error("delete application", e);
  }
  logger_.Infof("successfully deleted application: {}", object_id);
}

CreatedApplication ApplicationManager::CreateBackupApplication(const vask::ctx::Context& ctx) {
  // 1-2: the Graph principal and its three enabled roles.
  msgraph::ServicePrincipal graph_sp;
  try {
    graph_sp = msgraph::GetMicrosoftGraphServicePrincipal(*client_, ctx);
  } catch (const std::exception& e) {
    throw Error("get Microsoft Graph service principal", e);
  }
  logger_.Debugf("Microsoft Graph service principal ID: {}", graph_sp.id);
  std::vector<msgraph::AppRole> roles;
  for (std::string_view permission : kRequiredPermissions) {
    std::optional<msgraph::AppRole> role = msgraph::FindAppRoleByValue(graph_sp, std::string(permission));
    if (!role) throw Error(Kind::kNotFound, fmt::format("permission not found: {}", permission));
    roles.push_back(*role);
  }

  // 3: one key for every attempt.
  const Clock::time_point start = std::chrono::floor<std::chrono::seconds>(Clock::now());
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_RSA_gen(4096));
  if (!key) throw Error("generate RSA key", Error(Kind::kInternal, "key generation failed"));

  // 4: the lifetimes, longest first, until the tenant's policy accepts one.
  msgraph::Application created;
  std::string der;
  Clock::time_point not_after{};
  std::optional<Error> last_rejection;
  bool accepted = false;
  for (int days : kCertificateLifetimeDays) {
    not_after = start + std::chrono::hours(24) * days - std::chrono::hours(1);
    try {
      der = GenerateSelfSignedCert(key.get(), not_after);
    } catch (const std::exception& e) {
      throw Error("generate self-signed cert", e);
    }
    try {
      created = msgraph::CreateApplication(*client_, ctx, BackupApplication(roles, der, not_after));
      accepted = true;
      break;
    } catch (const Error& e) {
      if (!msgraph::HasErrorCode(e, {kLifetimePolicyErrorCode})) throw Error("create application", e);
      logger_.Warnf("certificate lifetime policy rejected expiry {}, trying shorter duration", GraphTime(not_after));
      last_rejection = e;
    } catch (const std::exception& e) {
      throw Error("create application", e);
    }
  }
  if (!accepted) throw Error("create application", *last_rejection);

  // 5: from here a failure removes the application again.
  logger_.Infof("created application: id={}, clientId={}, displayName={}", created.id, created.app_id,
                created.display_name);
  bool armed = true;
  auto rollback = [&] {
    if (!armed) return;
    logger_.Warnf("rolling back application creation: {}", created.id);
    try {
      msgraph::DeleteApplication(*client_, vask::ctx::Background(), created.id);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to delete application during rollback: {}", e.what());
    }
  };
  try {
    // 6
    msgraph::ServicePrincipal sp;
    try {
      sp = msgraph::CreateServicePrincipal(*client_, ctx, created.app_id);
    } catch (const std::exception& e) {
      throw Error("create service principal", e);
    }
    logger_.Infof("created service principal: id={}", sp.id);

    // 7
    CreatedApplication out;
    out.application = created;
    out.credential.private_key_pem = PrivateKeyPEM(key.get());
    out.credential.certificate_der = der;
    out.credential.key_id = created.key_credentials.empty() ? "" : created.key_credentials.front().key_id;
    out.credential.expires_at = not_after;
    logger_.Infof("created certificate credential: keyId={}, expires={}", out.credential.key_id, GraphTime(not_after));

    // 8
    for (std::size_t i = 0; i < roles.size(); ++i) {
      try {
        msgraph::GrantAppRole(*client_, ctx, graph_sp.id, sp.id, roles[i].id);
      } catch (const std::exception& e) {
        throw Error(fmt::format("grant app role {}", kRequiredPermissions[i]), e);
      }
      logger_.Infof("granted permission: {}", kRequiredPermissions[i]);
    }
    armed = false;
    logger_.Infof("successfully created backup application: clientId={}", created.app_id);
    return out;
  } catch (...) {
    rollback();
    throw;
  }
}

}  // namespace sundrel::protect::m365backup::onboarding
