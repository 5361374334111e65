#pragma once

// Seals and opens the secrets of backup destinations (account tokens and
// keys) for the database. A sealed value is the standard base64 of 24 random
// salt bytes followed by a NaCl secretbox under the 32-byte key of the key
// file; the box's nonce is Argon2id (5 passes, 64 MiB, 4 lanes, 24 bytes) of
// the console's MAC text salted with those bytes. Values sealed with a single
// pass still open. So a value opens only under the same key file on a console
// that reports the same MAC.
//
//   auto c = std::make_shared<model::CredentialCryptor>(key_path, [&] { return sys.ConsoleMac(); }, log);
//   model::CreateRemoteBackupAccount(db, c, account);   // and every other user of the accounts' rows
//
// The key file holds at least 32 bytes in standard base64 (line breaks
// ignored; the first 32 bytes are the key). It is read at every call and
// refused unless it is a regular file owned by this user or root and closed
// to others. Failures are logged as warnings (never the values) and thrown.

#include <functional>
#include <string>

#include "internal/model/schedule/remote_backup.h"
#include "vask/logger/logger.h"

namespace sundrel::model {

class CredentialCryptor final : public AccountCredentialCryptor {
 public:
  using KeyFn = std::function<std::string()>;
  CredentialCryptor(std::string secret_key_path, KeyFn key_fn, vask::logger::Logger log = {});

  // "read key err: ..." for the key file, "read random err: ..." for the
  // random source; the console's MAC must be known.
  std::string Encrypt(const std::string& plain) const override;
  // "empty secret", "decode failed", "invalid secret", the key file's
  // error, or "decrypt secret failed".
  std::string Decrypt(const std::string& sealed) const override;

  // A new random key as the key file holds it.
  static std::string GenerateKeyText();

 private:
  vask::logger::Logger log_;
  KeyFn key_fn_;
  std::string secret_key_path_;
};

}  // namespace sundrel::model
