#pragma once

// The upload server's certificate when the configuration names files that do
// not exist yet: a self-signed pair made once, at start-up.

#include <string>

namespace sundrel::uploadserver {

// When neither file exists, writes a new self-signed certificate (RSA 2048,
// SHA-256, ten years, names "localhost" and 127.0.0.1) and its private key
// (PKCS #8 PEM, mode 0600), creating missing folders with mode 0700. An
// existing file is never replaced: with only one of the two present nothing
// is written and the server's start reports the missing one. Returns whether
// the pair was written; throws vask::errors::Error on failure.
bool GenerateSelfSignedIfMissing(const std::string& cert_path, const std::string& key_path);

}  // namespace sundrel::uploadserver
