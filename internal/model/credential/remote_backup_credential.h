#pragma once

#include <functional>
#include <string>

#include "internal/model/schedule/remote_backup.h"
#include "pkg/sealedbox/sealedbox.h"
#include "vask/logger/logger.h"

namespace sundrel::model {

// The cryptor of remote backup account credentials: a sealed box
// (pkg/sealedbox) under the key file, its nonce derived from the console's MAC
// address. Failures are logged (never the values) and thrown.
class CredentialCryptor final : public AccountCredentialCryptor {
 public:
  using MacFn = sealedbox::Box::MacFn;
  CredentialCryptor(std::string key_file, MacFn mac, vask::logger::Logger log = {});

  std::string Encrypt(const std::string& plain) const override;
  std::string Decrypt(const std::string& sealed) const override;

  // A new random key as the key file holds it.
  static std::string GenerateKeyText() { return sealedbox::Box::GenerateKeyText(); }

 private:
  sealedbox::Box box_;
  vask::logger::Logger log_;
};

}  // namespace sundrel::model
