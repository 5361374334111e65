#pragma once

// Self-signed RSA certificates for tests: a CA to sign broker certificates
// with, and the certificate a device stand-in serves HTTPS with.

#include <string>

namespace sundrel::platform::device {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS #1
};

// A new self-signed certificate (RSA 2048, valid one day, CA basic
// constraint set) for `common_name`.
KeyPair SelfSigned(const std::string& common_name);

// Writes SelfSigned(common_name) to the two paths (the key owner-only).
void WriteTestCA(const std::string& cert_path, const std::string& key_path,
                 const std::string& common_name = "sundrel test CA");

}  // namespace sundrel::platform::device
