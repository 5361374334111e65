#pragma once

// The credential of a tenant application (a client secret, or a
// certificate with its private key) and its stored form: the envelope
// {"type", "data"} whose "data" is the Base64 text of the data JSON sealed
// with AES-256-GCM under the credential key (12-byte nonce, ciphertext, 16-
// byte tag). Rows written before sealing may hold "data" as a plain JSON
// object: read, logged once without its content, and sealed by the next
// SetCredential. A "data" text that does not open is an error, never read
// as plain data, so a wrong key or a tampered row cannot pass.
//
//   auto key = CredentialKey::FromFile("/etc/sundrel/m365-credential.key");
//   SetCredential(app, ClientSecretCredential({.secret = s, .expires_at = t}), key);
//   auto provider = CreateAuthProvider(app, key, auth_settings);
//
// No error text or log line carries a secret; the key and decrypted
// buffers are wiped after use.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/protect/m365backup/model/records.h"

namespace vask::logger {
class Logger;
}

namespace sundrel::protect::msgraph {
class AuthProvider;
struct AuthSettings;
}  // namespace sundrel::protect::msgraph

namespace sundrel::protect::m365backup::model {

// The 32-byte AES-256 key.
class CredentialKey {
 public:
  // Throws kind invalid unless `bytes` holds exactly 32 bytes.
  explicit CredentialKey(std::string bytes);
  // Reads the key file by the project's one key-file rule (base64 text of
  // exactly 32 bytes, a regular file of the program's user or root, no
  // access for others); throws when the file is absent or refused.
  static CredentialKey FromFile(const std::string& path);
  ~CredentialKey();
  CredentialKey(const CredentialKey&);
  CredentialKey& operator=(const CredentialKey&) = delete;

  // nonce, ciphertext, tag.
  std::string Seal(std::string_view plain) const;
  // Throws "ciphertext too short: got %d bytes, need at least 12" and
  // "decrypt: message authentication failed" (kind invalid).
  std::string Open(std::string_view sealed) const;

 private:
  std::string key_;
};

// The setting of section "m365backup" that names the key file, and its
// default.
inline constexpr std::string_view kCredentialKeyFileSetting = "credentialKeyFile";
inline constexpr std::string_view kDefaultCredentialKeyFile = "/config/sundrel/keys/m365_credential.key";

// The key for the start of the Microsoft 365 backup: none when the file is
// absent or refused, after one error line naming the file and the reason
// (never key bytes). The caller leaves the Microsoft 365 backup unstarted and
// the rest of the program runs.
std::optional<CredentialKey> LoadCredentialKey(const std::string& path, const vask::logger::Logger& logger);

struct ClientSecretData {
  std::string secret;
  std::string secret_key_id;  // left out of the JSON when empty
  TimePoint expires_at{};
};

struct CertificateData {
  std::string private_key_pem;  // PKCS #1 RSA private key
  std::string certificate_der;  // raw DER bytes (Base64 in the JSON)
  std::string key_id;
  TimePoint expires_at{};
};

class Credential {
 public:
  virtual ~Credential() = default;
  virtual TimePoint ExpiresAt() const = 0;
  // The Graph authentication provider of the application in the tenant.
  virtual std::shared_ptr<msgraph::AuthProvider> ToAuthProvider(const msgraph::AuthSettings& settings,
                                                                const std::string& tenant_id,
                                                                const std::string& application_id) const = 0;
  virtual std::string_view Type() const = 0;
  // The data JSON (a secret: wipe it after use).
  virtual std::string DataJSON() const = 0;
};

class ClientSecretCredential final : public Credential {
 public:
  explicit ClientSecretCredential(ClientSecretData data) : data_(std::move(data)) {}
  TimePoint ExpiresAt() const override { return data_.expires_at; }
  std::shared_ptr<msgraph::AuthProvider> ToAuthProvider(const msgraph::AuthSettings& settings,
                                                        const std::string& tenant_id,
                                                        const std::string& application_id) const override;
  std::string_view Type() const override { return kCredentialClientSecret; }
  std::string DataJSON() const override;
  const ClientSecretData& Data() const { return data_; }

 private:
  ClientSecretData data_;
};

class CertificateCredential final : public Credential {
 public:
  explicit CertificateCredential(CertificateData data) : data_(std::move(data)) {}
  TimePoint ExpiresAt() const override { return data_.expires_at; }
  // "decode PEM block: no PEM data found"; "parse private key: ..." for a
  // block that is not a PKCS #1 RSA key.
  std::shared_ptr<msgraph::AuthProvider> ToAuthProvider(const msgraph::AuthSettings& settings,
                                                        const std::string& tenant_id,
                                                        const std::string& application_id) const override;
  std::string_view Type() const override { return kCredentialCertificate; }
  std::string DataJSON() const override;
  const CertificateData& Data() const { return data_; }

 private:
  CertificateData data_;
};

// The envelope text of a credential; "marshal credential: ..." on failure.
std::string EncodeCredential(const Credential& credential, const CredentialKey& key);

// Stores the sealed envelope in `app.credentials`; the caller saves the row.
// On failure `app` is unchanged.
void SetCredential(M365Application& app, const Credential& credential, const CredentialKey& key);

// The application's credential. `logger` (may be null) receives the one
// warning about a plain stored form.
std::unique_ptr<Credential> GetCredential(const M365Application& app, const CredentialKey& key,
                                          const vask::logger::Logger* logger = nullptr);

std::shared_ptr<msgraph::AuthProvider> CreateAuthProvider(const M365Application& app, const CredentialKey& key,
                                                          const msgraph::AuthSettings& settings,
                                                          const vask::logger::Logger* logger = nullptr);

}  // namespace sundrel::protect::m365backup::model
