#pragma once

// Seals short texts of one pool (cached passwords, encryption keys) under a
// pass phrase kept on that pool: the file "cryptor-secret" in the pool's
// password folder, 32 random bytes in standard base64, made on first use.
// A sealed text is "<salt hex>:<hex of nonce, ciphertext and tag>", the key
// PBKDF2-HMAC-SHA256 (4096 iterations) over the pass phrase and the salt,
// the cipher AES-256-GCM.

#include <memory>
#include <string>
#include <string_view>

#include "internal/encryption/storage/crypto.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::encryption::storage {

class StringCryptor {
 public:
  virtual ~StringCryptor() = default;
  // Errors: kErrMissingCryptorSecret when the pool has no password folder,
  // kErrInvalidEncryptedDataFormat, kErrCiphertextTooShort, and kind invalid
  // ("open sealed text failed") when the text does not authenticate.
  virtual WipedString DecryptData(const std::string& pool_id, std::string_view sealed) = 0;
  // Errors: "create passphrase err: ..." when the pass phrase cannot be made.
  virtual std::string EncryptData(const std::string& pool_id, std::string_view plain) = 0;
  virtual WipedString GetPassphrase(const std::string& pool_id) = 0;
};

// `password_dir`: the pool-relative password folder the pass phrase lies in;
// `paths` (outlives the cryptor) gives each pool's service folder.
std::shared_ptr<StringCryptor> NewStringCryptor(const zdpath::ServicePaths& paths, std::string password_dir);

inline constexpr char kPassphraseFile[] = "cryptor-secret";

}  // namespace sundrel::encryption::storage
