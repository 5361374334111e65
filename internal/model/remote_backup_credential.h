#pragma once

#include <functional>
#include <string>

#include "internal/model/remote_backup.h"
#include "vask/logger/logger.h"

namespace sundrel::model {

// The cryptor of remote backup account credentials: NaCl secretbox under a
// 32-byte key read (as base64 text) from a key file at each use. A sealed
// value is the standard base64 of 24 random bytes followed by the box; the
// nonce is derived from the console's MAC address with the random bytes as
// salt. Failures are logged (never the values) and thrown.
class CredentialCryptor final : public AccountCredentialCryptor {
 public:
  using MacFn = std::function<std::string()>;
  CredentialCryptor(std::string key_file, MacFn mac, vask::logger::Logger log = {});

  std::string Encrypt(const std::string& plain) const override;
  std::string Decrypt(const std::string& sealed) const override;

  // A new random key as the key file holds it.
  static std::string GenerateKeyText();

 private:
  std::string ReadKey() const;

  std::string key_file_;
  MacFn mac_;
  vask::logger::Logger log_;
};

}  // namespace sundrel::model
