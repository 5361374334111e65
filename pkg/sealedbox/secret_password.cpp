/*
 * Turns a secret into raw sealed bytes and back, with the key file and the console's MAC read
 * afresh at each call. Encrypt and Decrypt gather options, key and MAC and leave the cryptography
 * to SealBytes and OpenBytes; Generate makes a random password and seals it through Encrypt.
 * Nothing is cached between calls.
 */
#include "pkg/sealedbox/secret_password.h"

#include <sodium.h>

#include "pkg/sealedbox/errors.h"
#include "pkg/sealedbox/sealedbox.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::sealedbox {

namespace {

// Options run in order, so the last one wins: costs 5 then 1 give 1. Empty options are skipped.
SecretPassword::Config Apply(const std::vector<SecretPassword::Option>& opts) {
  SecretPassword::Config c;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
}

// 65536 KiB is 64 MiB; a salt_len of 24 uses the whole salt. Changing any of these stops stored
// values from opening.
Derivation DerivationOf(const SecretPassword::Config& c) { return Derivation{c.nonce_hash_time, 65536, 4, 24}; }

// Wipes the key on every way out of the scope, also when sealing or opening throws.
struct WipedKey {
  std::string s;
  ~WipedKey() { sodium_memzero(s.data(), s.size()); }
};

}  // namespace

SecretPassword::Option WithNonceHashTime(std::uint32_t t) {
  return [t](SecretPassword::Config& c) { c.nonce_hash_time = t; };
}

SecretPassword::SecretPassword(std::string decrypt_key, MacFn mac)
    : decrypt_key_(std::move(decrypt_key)), mac_(std::move(mac)) {}

std::string SecretPassword::Encrypt(std::string_view secret, const std::vector<Option>& opts) const {
  Config c = Apply(opts);
  WipedKey key{ReadKeyFile(decrypt_key_, KeyLength::kAtLeast32, "read key: ")};
  // An empty MAC is passed on because SealBytes refuses it itself.
  return SealBytes(key.s, mac_ ? mac_() : std::string(), secret, DerivationOf(c));
}

std::string SecretPassword::Decrypt(std::string_view sealed, const std::vector<Option>& opts) const {
  const std::string not_authentic(kErrNotAuthentic);
  if (sealed.empty()) throw vask::errors::Invalid("empty secret", not_authentic);
  if (sealed.size() < kSaltBytes) throw vask::errors::Invalid("invalid secret", not_authentic);
  Config c = Apply(opts);
  WipedKey key{ReadKeyFile(decrypt_key_, KeyLength::kAtLeast32, "read key: ")};
  // Key and MAC are settled before the value is judged, so a failure below speaks of the value.
  const std::string mac = Mac();
  auto opened = OpenBytes(key.s, mac, sealed, DerivationOf(c));
  if (!opened) throw vask::errors::Invalid("decrypt secret failed", not_authentic);
  return *opened;
}

void SecretPassword::CheckKey() const {
  WipedKey key{ReadKeyFile(decrypt_key_, KeyLength::kAtLeast32, "read key: ")};
  (void)Mac();
}

std::string SecretPassword::Mac() const {
  std::string mac = mac_ ? mac_() : std::string();
  // Nothing sealed under a MAC opens without it: a value is not judged
  // before the console has reported its MAC.
  if (mac.empty()) throw vask::errors::Unavailable("console MAC not known yet", std::string(kErrKeyUnusable));
  return mac;
}

SecretPassword::Generated SecretPassword::Generate(const std::vector<Option>& opts) const {
  if (sodium_init() < 0) throw vask::errors::Internal("rand: sodium init failed");
  // 24 is a multiple of 3, so base64 gives 32 characters without padding.
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  Generated g;
  g.password = vask::encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  sodium_memzero(raw, sizeof raw);
  try {
    g.sealed = Encrypt(g.password, opts);
  } catch (const std::exception& e) {
    sodium_memzero(g.password.data(), g.password.size());
    throw vask::errors::Wrapf(e, "encrypt");
  }
  return g;
}

}  // namespace sundrel::sealedbox
