#pragma once

// The primitives of the password store and the string cryptor: random bytes,
// PBKDF2-HMAC-SHA256, AES-256-GCM, lower-case hex and bcrypt (cost 10,
// version 2a). Plaintext keys live in WipedString, which overwrites its bytes
// with zeros when it goes.

#include <optional>
#include <string>
#include <string_view>

#include "vask/strings/hex.h"

namespace sundrel::encryption::storage {

class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string s) : s_(std::move(s)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  WipedString(WipedString&& o) noexcept : s_(std::move(o.s_)) { o.Wipe(); }
  WipedString& operator=(WipedString&& o) noexcept {
    Wipe();
    s_ = std::move(o.s_);
    o.Wipe();
    return *this;
  }
  ~WipedString() { Wipe(); }
  const std::string& Get() const { return s_; }
  std::string& Mutable() { return s_; }
  void Wipe() noexcept;

 private:
  std::string s_;
};

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;
inline constexpr std::size_t kBcryptMaxBytes = 72;

std::string RandomBytes(std::size_t n);  // "random source unavailable" on failure
WipedString Pbkdf2Sha256(std::string_view secret, std::string_view salt, int iterations);
// Ciphertext followed by the tag; no additional data.
std::string GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain);
// None when the text does not authenticate.
std::optional<WipedString> GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed);

// Lower-case hex; reading it back gives none for an odd length or a
// character that is not hex.
using vask::strings::HexDecode;
using vask::strings::HexEncode;

// Throws kErrPasswordTooLong for a password over 72 bytes (and kind invalid
// for one holding a NUL byte): bcrypt would drop the rest silently.
std::string BcryptHash(std::string_view password);
// Constant-time comparison of the recomputed hash; false for every fault.
bool BcryptMatches(std::string_view hash, std::string_view password);

}  // namespace sundrel::encryption::storage
