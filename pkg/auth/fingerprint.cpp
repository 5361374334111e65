/*
 * Hashes a token with SHA-256 and prints the first four digest bytes as eight lowercase
 * hexadecimal digits.
 */
#include "pkg/auth/fingerprint.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace sundrel::auth {

std::string TokenFingerprint(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives eight question marks, as wide as a real fingerprint, instead of an
  // exception.
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 4) return "????????";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace sundrel::auth
