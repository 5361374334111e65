#pragma once

// RSA keys in PEM text, the form of the token services' key files. The
// OpenSSL types stay inside this folder.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace sundrel::auth::pem {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Both throw vask::errors::Error (kind invalid) naming the OpenSSL reason
// when the text holds no RSA key of that kind. An encrypted private key is
// refused, never prompted for.
Key ParsePublicKey(std::string_view text);
Key ParsePrivateKey(std::string_view text);

std::string PublicKeyText(EVP_PKEY* key);   // SubjectPublicKeyInfo
std::string PrivateKeyText(EVP_PKEY* key);  // unencrypted PKCS #8

// The reason at the top of the OpenSSL error queue, which is then cleared.
std::string LastError();

}  // namespace sundrel::auth::pem
