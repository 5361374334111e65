/*
 * Seals credentials into base64 text and opens them again with libsodium's secretbox, using a
 * 32-byte key read from a file. The nonce is not stored but derived from a MAC address and a
 * random salt, and the salt leads the sealed bytes. Opening therefore needs both the same key and
 * the same address. Encrypt uses the Argon2id derivation, while Decrypt tries that first and then
 * the older BLAKE2b one.
 */
#include "internal/model/remote_backup_credential.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "vask/errors/error.h"

namespace sundrel::model {

namespace {

constexpr std::size_t kSaltLen = 24;
static_assert(crypto_secretbox_NONCEBYTES == kSaltLen);
static_assert(crypto_secretbox_KEYBYTES == 32);

// The static runs the initialisation once, even with several threads, and keeps its result, so
// after a failure each later call throws too.
void InitSodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw vask::errors::Internal("sodium init failed");
}

std::string ToBase64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes the terminating zero, which is cut off here.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Whitespace is skipped, so a key file may end in a newline; other stray characters make decoding
// fail. Decoded data is never longer than its text, so a buffer of the text's size is enough.
std::optional<std::string> FromBase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n", &n,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// The nonce of new values: Argon2id over the MAC address, salted with the
// random bytes.
void DeriveNonce(const std::string& mac, const unsigned char* salt, unsigned char* nonce) {
  static_assert(crypto_pwhash_SALTBYTES <= kSaltLen);
  // Reads only the first crypto_pwhash_SALTBYTES of the salt and uses 8 MiB of memory. Changing
  // either cost value changes the nonce, and values sealed before could no longer be opened.
  if (crypto_pwhash(nonce, kSaltLen, mac.data(), mac.size(), salt, crypto_pwhash_OPSLIMIT_MIN, 8u << 20,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw vask::errors::Internal("derive nonce failed");
  }
}

// The cheaper derivation of older values: keyed BLAKE2b of the MAC address.
void DeriveNonceLegacy(const std::string& mac, const unsigned char* salt, unsigned char* nonce) {
  // Here the salt serves as the hash key.
  crypto_generichash(nonce, kSaltLen, reinterpret_cast<const unsigned char*>(mac.data()), mac.size(), salt, kSaltLen);
}

}  // namespace

CredentialCryptor::CredentialCryptor(std::string key_file, MacFn mac, vask::logger::Logger log)
    : key_file_(std::move(key_file)), mac_(std::move(mac)), log_(std::move(log)) {}

std::string CredentialCryptor::GenerateKeyText() {
  InitSodium();
  unsigned char key[crypto_secretbox_KEYBYTES];
  crypto_secretbox_keygen(key);
  std::string text = ToBase64(key, sizeof key);
  // The raw key is wiped once encoded; the returned text is in the form that ReadKey accepts.
  sodium_memzero(key, sizeof key);
  return text;
}

std::string CredentialCryptor::ReadKey() const {
  std::ifstream in(key_file_, std::ios::binary);
  if (!in) throw vask::errors::Internal("read key err: cannot open key file");
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw vask::errors::Internal("read key err: cannot read key file");
  std::string text = ss.str();
  auto key = FromBase64(text);
  // The encoded text is as secret as the key, so it is wiped before the outcome is checked.
  sodium_memzero(text.data(), text.size());
  if (!key || key->size() != crypto_secretbox_KEYBYTES) {
    if (key) sodium_memzero(key->data(), key->size());
    throw vask::errors::Internal("read key err: key must be 32 bytes of base64");
  }
  return *key;
}

// The result is the base64 of salt, authentication tag and ciphertext. Ten plain bytes become 24 +
// 16 + 10 = 50 bytes, or 68 characters.
std::string CredentialCryptor::Encrypt(const std::string& plain) const {
  try {
    InitSodium();
    std::string key = ReadKey();
    unsigned char salt[kSaltLen];
    // A fresh salt for each call gives equal credentials different sealed texts and keeps a nonce
    // from repeating under one key.
    randombytes_buf(salt, sizeof salt);
    unsigned char nonce[kSaltLen];
    DeriveNonce(mac_ ? mac_() : std::string(), salt, nonce);
    std::string out(kSaltLen + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* buf = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(buf, salt, kSaltLen);
    crypto_secretbox_easy(buf + kSaltLen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          reinterpret_cast<const unsigned char*>(key.data()));
    sodium_memzero(key.data(), key.size());
    return ToBase64(buf, out.size());
  } catch (const std::exception& e) {
    log_.Errorf("failed to encrypt credential: {}", e.what());
    throw;
  }
}

std::string CredentialCryptor::Decrypt(const std::string& sealed) const {
  try {
    InitSodium();
    if (sealed.empty()) throw vask::errors::Invalid("empty credential");
    auto raw = FromBase64(sealed);
    if (!raw) throw vask::errors::Invalid("credential is not base64");
    // Without this check the subtraction that sizes the output could wrap around. Exactly 40 bytes
    // is allowed and holds an empty credential.
    if (raw->size() < kSaltLen + crypto_secretbox_MACBYTES) throw vask::errors::Invalid("credential too short");
    std::string key = ReadKey();
    const auto* buf = reinterpret_cast<const unsigned char*>(raw->data());
    const unsigned char* box = buf + kSaltLen;
    std::size_t box_len = raw->size() - kSaltLen;
    std::string out(box_len - crypto_secretbox_MACBYTES, '\0');
    auto* plain = reinterpret_cast<unsigned char*>(out.data());
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    std::string mac = mac_ ? mac_() : std::string();
    unsigned char nonce[kSaltLen];
    DeriveNonce(mac, buf, nonce);
    bool opened = crypto_secretbox_open_easy(plain, box, box_len, nonce, k) == 0;
    // A wrong nonce fails authentication, which is how an older value is recognised; no version
    // mark is stored.
    if (!opened) {
      DeriveNonceLegacy(mac, buf, nonce);
      opened = crypto_secretbox_open_easy(plain, box, box_len, nonce, k) == 0;
    }
    // Wiping comes before the throw, so the key is cleared whether or not the value opened.
    sodium_memzero(key.data(), key.size());
    if (!opened) throw vask::errors::Invalid("credential cannot be deciphered");
    return out;
  } catch (const std::exception& e) {
    log_.Errorf("failed to decrypt credential: {}", e.what());
    throw;
  }
}

}  // namespace sundrel::model
