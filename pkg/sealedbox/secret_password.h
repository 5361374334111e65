#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::sealedbox {

// Seals generated account passwords for the database, as raw bytes:
// 24 salt bytes, the 16-byte authenticator and the ciphertext (40 + n bytes).
// The nonce is Argon2id (64 MiB, 4 lanes, 24-byte tag) over the console's MAC
// text with the salt; its time cost is chosen per call (default 5) and is not
// recorded, so a value opens only with the same key file, MAC text and cost.
//
//   SecretPassword sp(cfg.decrypt_key, [&] { return system.ConsoleMac(); });
//   auto [password, sealed] = sp.Generate({WithNonceHashTime(1)});
//   std::string back = sp.Decrypt(sealed, {WithNonceHashTime(1)});
//
// The key file (standard base64 of at least 32 bytes, line breaks allowed,
// the first 32 used) is read at every call and must pass the same ownership
// and mode checks as the box's key file. No message carries a secret.
class SecretPassword {
 public:
  struct Config {
    std::uint32_t nonce_hash_time = 5;
  };
  using Option = std::function<void(Config&)>;
  using MacFn = std::function<std::string()>;

  SecretPassword(std::string decrypt_key, MacFn mac);

  struct Generated {
    std::string password;
    std::string sealed;
  };
  // A new random password: 24 random bytes in standard base64 (32 characters,
  // never "="), with its sealed form.
  Generated Generate(const std::vector<Option>& opts = {}) const;
  std::string Encrypt(std::string_view secret, const std::vector<Option>& opts = {}) const;
  // Errors: "empty secret", "invalid secret" (under 24 bytes; the key file is
  // not touched), "decrypt secret failed" (all three kind invalid, code
  // kErrNotAuthentic); "read key: ..." and "console MAC not known yet" (code
  // kErrKeyUnusable), which say nothing about the value.
  std::string Decrypt(std::string_view sealed, const std::vector<Option>& opts = {}) const;
  // Throws the kErrKeyUnusable error that every seal and open would meet now;
  // returns when the key file and the console MAC can be used.
  void CheckKey() const;

 private:
  std::string Mac() const;

  std::string decrypt_key_;
  MacFn mac_;
};

SecretPassword::Option WithNonceHashTime(std::uint32_t t);

}  // namespace sundrel::sealedbox
