#include "internal/model/credential/remote_backup_credential.h"

namespace sundrel::model {

CredentialCryptor::CredentialCryptor(std::string key_file, MacFn mac, vask::logger::Logger log)
    : box_(std::move(key_file), std::move(mac)), log_(std::move(log)) {}

std::string CredentialCryptor::Encrypt(const std::string& plain) const {
  try {
    return box_.Seal(plain);
  } catch (const std::exception& e) {
    log_.Errorf("failed to encrypt credential: {}", e.what());
    throw;
  }
}

std::string CredentialCryptor::Decrypt(const std::string& sealed) const {
  try {
    return box_.Open(sealed);
  } catch (const std::exception& e) {
    log_.Errorf("failed to decrypt credential: {}", e.what());
    throw;
  }
}

}  // namespace sundrel::model
