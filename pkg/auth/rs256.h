#pragma once

// The token service over an RSA key pair: tokens are signed RS256 and
// checked with any RSA PKCS #1 v1.5 method (RS256, RS384, RS512); every other
// "alg", "none" and the HMAC ones included, is refused, so the public key can
// never serve as a shared secret.

#include <memory>
#include <string>

#include "pkg/auth/service.h"

namespace sundrel::auth {

// Reads the PEM key files (public: SubjectPublicKeyInfo or PKCS #1; private:
// PKCS #8 or PKCS #1, unencrypted). Throws kErrMissingIssuer for an empty
// issuer, and "failed to read public key file: ...", "failed to parse public
// key: ...", "failed to read private key file: ...", "failed to parse private
// key: ..." in that order of checking.
std::shared_ptr<Service> NewRS256AuthService(std::string issuer, const std::string& public_key_path,
                                             const std::string& private_key_path);

}  // namespace sundrel::auth
