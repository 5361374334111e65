/*
 * Turns the credentials of a Microsoft 365 application into sealed JSON text and back, and builds
 * auth providers from them. For storage, a credential's own JSON is encrypted with AES-256-GCM,
 * base64 encoded and put beside its type in an outer JSON object, the envelope. When read, the
 * type is checked first, then the data is opened and parsed into the matching class, whose
 * ToAuthProvider makes the provider. Data stored as a plain JSON object is accepted too.
 */
#include "internal/protect/m365backup/model/credential.h"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/msgraph/auth.h"
#include "pkg/sealedbox/sealedbox.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::model {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr std::size_t kKeyBytes = 32;
// This is OpenSSL's default GCM nonce length, so neither Seal nor Open sets one; another value
// would need an EVP_CTRL_GCM_SET_IVLEN call in both.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Wipes a secret held in a string when it goes out of scope.
struct Wipe {
  // Held by reference, so the string must be declared before its Wipe: locals are destroyed in
  // reverse order, and the wipe then runs while the buffer still exists, also when an exception
  // unwinds.
  std::string& s;
  ~Wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

Error CredentialError(std::string message) { return Error(Kind::kInvalid, std::move(message), std::string(kErrCredential)); }

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Shared by the whole process, so the warning about unsealed data is logged once, not once per
// application.
std::atomic<bool> plain_warned{false};

std::string TimeText(TimePoint t) { return vask::timeutil::FormatRFC3339Nano(t); }

// A missing or non-text field gives the default TimePoint, unlike TextField, which throws on a
// wrong type.
TimePoint ParseTimeField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return vask::timeutil::ParseRFC3339(it->get<std::string>());
}

// Absent and null both read as empty text, which lets DataJSON leave out an empty secret_key_id
// and still round-trip.
std::string TextField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw CredentialError(fmt::format("field {} is not a text", key));
  return it->get<std::string>();
}

// The data JSON of an envelope; the plain form is flagged.
std::string DataOf(const nlohmann::json& envelope, const CredentialKey& key, bool& was_plain) {
  auto it = envelope.find("data");
  if (it == envelope.end()) throw CredentialError("unmarshal data: envelope has no data");
  // An object here was stored unsealed: it is returned as text without using the key.
  if (it->is_object()) {
    was_plain = true;
    return it->dump();
  }
  if (!it->is_string()) throw CredentialError("unmarshal data: data is neither sealed text nor an object");
  const std::string text = it->get<std::string>();
  std::optional<std::string> sealed = vask::encoding::Base64Decode(text);
  if (!sealed) throw CredentialError("unmarshal data: data is not a JSON object: data is not base64");
  try {
    return key.Open(*sealed);
  } catch (const Error& e) {
    // Matches the start of the message Open throws for fewer than 12 bytes, so the two wordings
    // must change together. Input that short is reported as not being a JSON object; other
    // failures keep Open's own message.
    if (std::string_view(e.what()).starts_with("ciphertext too short")) {
      throw Error(Kind::kInvalid, "unmarshal data: data is not a JSON object", e, std::string(kErrCredential));
    }
    throw Error(Kind::kInvalid, e.what(), std::string(kErrCredential));
  }
}

}  // namespace

CredentialKey::CredentialKey(std::string bytes) : key_(std::move(bytes)) {
  if (key_.size() != kKeyBytes) {
    // The destructor does not run when a constructor throws, so the rejected bytes are wiped here.
    // Cleansing keeps the size, so the message still reports the real length.
    OPENSSL_cleanse(key_.data(), key_.size());
    throw vask::errors::Invalid(fmt::format("credential key must be {} bytes, got {}", kKeyBytes, key_.size()));
  }
}

CredentialKey CredentialKey::FromFile(const std::string& path) {
  std::string bytes = sealedbox::ReadKeyFile(path);
  Wipe wipe{bytes};
  return CredentialKey(bytes);
}

// A key that cannot be read or has the wrong length becomes an error log entry and nullopt, which
// the caller must check for.
std::optional<CredentialKey> LoadCredentialKey(const std::string& path, const vask::logger::Logger& logger) {
  try {
    return CredentialKey::FromFile(path);
  } catch (const std::exception& e) {
    logger.Errorf("microsoft 365 backup not started: credential key {}: {}", path, e.what());
    return std::nullopt;
  }
}

CredentialKey::CredentialKey(const CredentialKey& other) : key_(other.key_) {}

CredentialKey::~CredentialKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Returns nonce, ciphertext and tag in one string. GCM ciphertext is as long as the plaintext, so
// 100 bytes become 12 + 100 + 16 = 128, and empty input gives 28.
std::string CredentialKey::Seal(std::string_view plain) const {
  CipherCtx c;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    throw vask::errors::Internal("create cipher: openssl failure");
  }
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Each call needs a fresh nonce: reusing one under the same key breaks GCM's secrecy and its
  // authentication. It also makes two seals of the same text differ.
  if (RAND_bytes(nonce, kNonceBytes) != 1) throw vask::errors::Internal("generate nonce: random source failed");
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()), nonce) != 1) {
    throw vask::errors::Internal("create gcm: openssl failure");
  }
  int len = 0;
  auto* body = nonce + kNonceBytes;
  if (!plain.empty() && EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1) {
    throw vask::errors::Internal("encrypt: openssl failure");
  }
  int fin = 0;
  // The tag exists only once Final has run, so the order of these two calls matters. GCM's Final
  // writes no further bytes, so the tag goes right after the ciphertext.
  if (EVP_EncryptFinal_ex(c.ctx, body + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1) {
    throw vask::errors::Internal("encrypt: openssl failure");
  }
  return out;
}

// Reverses Seal and returns plaintext only if the tag matches; a wrong key and altered bytes fail
// with the same message.
std::string CredentialKey::Open(std::string_view sealed) const {
  if (sealed.size() < kNonceBytes) {
    throw vask::errors::Invalid(
        fmt::format("ciphertext too short: got {} bytes, need at least {}", sealed.size(), kNonceBytes));
  }
  // From 12 to 27 bytes there is no room for both nonce and tag, and the unsigned subtraction for
  // body_len would wrap around. Exactly 28 bytes is the sealed form of an empty text.
  if (sealed.size() < kNonceBytes + kTagBytes) throw vask::errors::Invalid("decrypt: message authentication failed");
  CipherCtx c;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()), nonce) != 1) {
    throw vask::errors::Internal("create gcm: openssl failure");
  }
  const std::size_t body_len = sealed.size() - kNonceBytes - kTagBytes;
  std::string out(body_len, '\0');
  int len = 0;
  if (body_len > 0 && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, nonce + kNonceBytes,
                                        static_cast<int>(body_len)) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    throw vask::errors::Invalid("decrypt: message authentication failed");
  }
  std::string tag(sealed.substr(kNonceBytes + body_len));
  int fin = 0;
  // The expected tag must be set before Final, which does the comparison. Until that succeeds, out
  // holds unverified plaintext, hence the wipe before throwing.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    throw vask::errors::Invalid("decrypt: message authentication failed");
  }
  return out;
}

std::string ClientSecretCredential::DataJSON() const {
  nlohmann::json j = {{"secret", data_.secret}, {"expires_at", TimeText(data_.expires_at)}};
  if (!data_.secret_key_id.empty()) j["secret_key_id"] = data_.secret_key_id;
  return j.dump();
}

std::string CertificateCredential::DataJSON() const {
  // The DER bytes are binary and JSON strings must be UTF-8, so they are stored as base64, which
  // GetCredential decodes.
  nlohmann::json j = {{"private_key_pem", data_.private_key_pem},
                      {"certificate_der", vask::encoding::Base64Encode(data_.certificate_der)},
                      {"key_id", data_.key_id},
                      {"expires_at", TimeText(data_.expires_at)}};
  return j.dump();
}

std::shared_ptr<msgraph::AuthProvider> ClientSecretCredential::ToAuthProvider(const msgraph::AuthSettings& settings,
                                                                              const std::string& tenant_id,
                                                                              const std::string& application_id) const {
  return msgraph::NewClientSecretAuthProvider(settings, tenant_id, application_id, data_.secret);
}

std::shared_ptr<msgraph::AuthProvider> CertificateCredential::ToAuthProvider(const msgraph::AuthSettings& settings,
                                                                             const std::string& tenant_id,
                                                                             const std::string& application_id) const {
  const std::string& pem = data_.private_key_pem;
  const std::size_t begin = pem.find("-----BEGIN ");
  // The opening marker is 11 characters long. For a text starting "-----BEGIN RSA PRIVATE
  // KEY-----", begin is 0, label_end is 26 and the label is the 15 characters from 11 on.
  const std::size_t label_end = begin == std::string::npos ? begin : pem.find("-----", begin + 11);
  if (begin == std::string::npos || label_end == std::string::npos ||
      pem.find("-----END ", label_end) == std::string::npos) {
    throw vask::errors::Invalid("decode PEM block: no PEM data found");
  }
  const std::string label = pem.substr(begin + 11, label_end - begin - 11);
  // Only the PKCS #1 label passes; a key labelled "PRIVATE KEY" is refused here, before the
  // provider is requested.
  if (label != "RSA PRIVATE KEY") {
    throw vask::errors::Invalid(fmt::format("parse private key: block \"{}\" is not a PKCS #1 RSA private key", label));
  }
  try {
    return msgraph::NewClientCertificateAuthProvider(settings, tenant_id, application_id, pem, data_.certificate_der);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, "parse private key", e);
  }
}

std::string EncodeCredential(const Credential& credential, const CredentialKey& key) {
  try {
    std::string data = credential.DataJSON();
    Wipe wipe{data};
    std::string sealed;
    try {
      sealed = key.Seal(data);
    } catch (const std::exception& e) {
      throw Error("encrypt credential failed", e);
    }
    nlohmann::json envelope = {{"type", std::string(credential.Type())},
                               {"data", vask::encoding::Base64Encode(sealed)}};
    return envelope.dump();
  } catch (const std::exception& e) {
    throw Error("marshal credential", e);
  }
}

// Encoding finishes before the assignment, so if it throws, app keeps its earlier credentials.
void SetCredential(M365Application& app, const Credential& credential, const CredentialKey& key) {
  app.credentials = EncodeCredential(credential, key);
}

std::unique_ptr<Credential> GetCredential(const M365Application& app, const CredentialKey& key,
                                          const vask::logger::Logger* logger) {
  nlohmann::json envelope = nlohmann::json::parse(app.credentials, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    throw CredentialError("unmarshal credential type: stored credential is not a JSON object");
  }
  std::string type;
  if (auto it = envelope.find("type"); it != envelope.end() && it->is_string()) type = it->get<std::string>();
  // Set before the try so that both catch blocks can name the kind of credential that failed.
  const char* context = nullptr;
  if (type == kCredentialCertificate) {
    context = "unmarshal certificate credential";
  } else if (type == kCredentialClientSecret) {
    context = "unmarshal client secret";
  } else {
    throw CredentialError(fmt::format("unsupported credential type: {}", type));
  }
  try {
    bool was_plain = false;
    std::string data_text = DataOf(envelope, key, was_plain);
    Wipe wipe{data_text};
    nlohmann::json data = nlohmann::json::parse(data_text, nullptr, false);
    if (data.is_discarded() || !data.is_object()) throw CredentialError("unmarshal data: data is not a JSON object");
    // The exchange comes last so that a call without a logger does not use up the one warning.
    if (was_plain && logger && !plain_warned.exchange(true)) {
      logger->Warnf("stored credential of application {} is not sealed; it is sealed on the next write",
                    app.application_id);
    }
    std::unique_ptr<Credential> out;
    if (type == kCredentialCertificate) {
      std::string der_text = TextField(data, "certificate_der");
      std::optional<std::string> der = vask::encoding::Base64Decode(der_text);
      if (!der) throw CredentialError("unmarshal data: certificate_der is not base64");
      out = std::make_unique<CertificateCredential>(CertificateData{TextField(data, "private_key_pem"), *der,
                                                                    TextField(data, "key_id"),
                                                                    ParseTimeField(data, "expires_at")});
    } else {
      out = std::make_unique<ClientSecretCredential>(ClientSecretData{
          TextField(data, "secret"), TextField(data, "secret_key_id"), ParseTimeField(data, "expires_at")});
    }
    // The parsed JSON tree held the secret too.
    for (auto& [k, v] : data.items()) {
      if (v.is_string()) {
        // get_ref reaches the string inside the tree, not a copy. This must come after out is
        // built, which reads the same fields.
        auto& s = v.get_ref<std::string&>();
        OPENSSL_cleanse(s.data(), s.size());
      }
    }
    return out;
  } catch (const Error& e) {
    throw Error(Kind::kInvalid, context, e, std::string(kErrCredential));
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, context, e, std::string(kErrCredential));
  }
}

// The stored type decides which ToAuthProvider runs. Anything GetCredential throws passes straight
// through, before a provider is requested.
std::shared_ptr<msgraph::AuthProvider> CreateAuthProvider(const M365Application& app, const CredentialKey& key,
                                                          const msgraph::AuthSettings& settings,
                                                          const vask::logger::Logger* logger) {
  std::unique_ptr<Credential> credential = GetCredential(app, key, logger);
  return credential->ToAuthProvider(settings, app.tenant_id, app.application_id);
}

}  // namespace sundrel::protect::m365backup::model
