#pragma once

// Key pairs of the token services live in files named by the configuration;
// none is built into the program. On first start the pair is made here.

#include <memory>
#include <string>

#include "pkg/auth/service.h"

namespace sundrel::auth {

// When neither file exists, writes a new 2048-bit RSA pair: the private key
// (PKCS #8 PEM) with mode 0600, the public key (SubjectPublicKeyInfo PEM)
// with mode 0644, creating missing folders with mode 0700. When only the
// public key is missing it is derived from the private one. An existing file
// is never replaced; a lone public key is left for the service to refuse.
// Returns whether anything was written; throws vask::errors::Error on failure.
bool GenerateKeyPairIfMissing(const std::string& public_key_path, const std::string& private_key_path);

// The start-up form of NewRS256AuthService (rs256.h): the pair is made first
// when neither file exists. Empty paths are left for the service to refuse.
std::shared_ptr<Service> NewRS256AuthServiceWithKeyFiles(std::string issuer, const std::string& public_key_path,
                                                         const std::string& private_key_path);

}  // namespace sundrel::auth
