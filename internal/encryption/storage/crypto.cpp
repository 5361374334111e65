/*
 * Wraps OpenSSL and crypt_r for random bytes, key derivation, AES-256-GCM and bcrypt. Pbkdf2Sha256
 * yields a key of the size GcmSeal and GcmOpen need; opening takes the same key and nonce as
 * sealing, and the nonce is not part of the output, so the caller has to keep it. A bcrypt hash
 * carries its own salt and needs nothing beside it. Data that does not authenticate or match is
 * answered with an empty optional or false rather than an exception.
 */
#include "internal/encryption/storage/crypto.h"

#include <crypt.h>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/encryption/storage/errors.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

// The context may be null when allocation fails, so users test p first; freeing null is harmless.
// Do not copy it, as both copies would free the same context.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// bcrypt ignores input past its length limit, and crypt_r stops at a NUL: "ab", NUL, "cd" would
// hash like "ab". Both are refused so that different passwords cannot share a hash this way.
void CheckBcryptInput(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) throw vask::errors::Invalid(std::string(kErrPasswordTooLong), std::string(kErrPasswordTooLong));
  if (password.find('\0') != std::string_view::npos) throw vask::errors::Invalid("password holds a NUL byte");
}

}  // namespace

void WipedString::Wipe() noexcept {
  // clear() alone leaves the bytes in memory, and a plain memset may be optimised away;
  // OPENSSL_cleanse is not.
  if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
  s_.clear();
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw vask::errors::Internal("random source unavailable");
  }
  return out;
}

WipedString Pbkdf2Sha256(std::string_view secret, std::string_view salt, int iterations) {
  WipedString key(std::string(32, '\0'));
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.Mutable().data())) != 1) {
    throw vask::errors::Internal("create cipher: key derivation failed");
  }
  return key;
}

// Returns the ciphertext followed by the tag, so the result is kGcmTagBytes longer than the input.
// The key must hold 32 bytes, as OpenSSL reads that many without seeing the length. A nonce must
// not be used twice with the same key.
std::string GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain) {
  CipherCtx c;
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    throw vask::errors::Internal("create gcm: cipher unavailable");
  }
  std::string out(plain.size() + kGcmTagBytes, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(c.p, o, &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, o + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, o + n + m) != 1) {
    throw vask::errors::Internal("seal failed");
  }
  return out;
}

std::optional<WipedString> GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  // Also keeps the subtraction below from wrapping round.
  if (sealed.size() < kGcmTagBytes) return std::nullopt;
  CipherCtx c;
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    throw vask::errors::Internal("create gcm: cipher unavailable");
  }
  const std::size_t body = sealed.size() - kGcmTagBytes;
  WipedString plain(std::string(body, '\0'));
  std::string tag(sealed.substr(body));
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(plain.Mutable().data());
  // The decrypted bytes cannot be relied on until the final call has checked the tag, which has to
  // be set before it. On a mismatch nothing is returned.
  if (EVP_DecryptUpdate(c.p, o, &n, reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, o + n, &m) != 1) {
    return std::nullopt;
  }
  return plain;
}

std::string BcryptHash(std::string_view password) {
  CheckBcryptInput(password);
  const std::string random = RandomBytes(16);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 10 means 1024 rounds; the 16 random bytes are the full bcrypt salt.
  if (crypt_gensalt_rn("$2a$", 10, random.data(), static_cast<int>(random.size()), salt, sizeof(salt)) == nullptr) {
    throw vask::errors::Internal("bcrypt salt unavailable");
  }
  auto data = std::make_unique<crypt_data>();
  const WipedString plain{std::string(password)};
  const char* h = crypt_r(plain.Get().c_str(), salt, data.get());
  if (h == nullptr || h[0] == '*') throw vask::errors::Internal("bcrypt hashing failed");
  // h points into data, so it is copied before that buffer is wiped.
  std::string hash(h);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

bool BcryptMatches(std::string_view hash, std::string_view password) {
  if (password.size() > kBcryptMaxBytes || password.find('\0') != std::string_view::npos) return false;
  // A bcrypt hash has 60 characters: 7 for the prefix with the cost, 22 of salt and 31 of digest.
  if (hash.size() != 60 || hash.substr(0, 1) != "$") return false;
  auto data = std::make_unique<crypt_data>();
  const WipedString plain{std::string(password)};
  const std::string setting(hash);
  // The stored hash serves as the setting, from which crypt_r takes the cost and salt.
  const char* h = crypt_r(plain.Get().c_str(), setting.c_str(), data.get());
  // The lengths are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides.
  // Its running time does not depend on where they differ.
  bool ok = h != nullptr && h[0] != '*' && std::string_view(h).size() == hash.size() &&
            CRYPTO_memcmp(h, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace sundrel::encryption::storage
