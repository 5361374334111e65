#pragma once

// Certificates for tests: a self-signed CA to sign broker certificates
// with, the certificate a device stand-in serves HTTPS with, and server
// certificates a test CA issues for a list of host names.

#include <string>
#include <vector>

namespace sundrel::platform::device {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS #1
};

// A new self-signed certificate (RSA 2048, valid one day, CA basic
// constraint set) for `common_name`.
KeyPair SelfSigned(const std::string& common_name);

// A new self-signed CA certificate on a P-256 key (quick to make), valid
// for `days`.
KeyPair SelfSignedEC(const std::string& common_name, int days);

// A server certificate (P-256, serverAuth) for `dns_names`, the first also
// its common name, signed by `ca` and valid for `days`.
KeyPair IssueServerCert(const KeyPair& ca, const std::vector<std::string>& dns_names, int days);

// Writes SelfSigned(common_name) to the two paths (the key owner-only).
void WriteTestCA(const std::string& cert_path, const std::string& key_path,
                 const std::string& common_name = "sundrel test CA");

}  // namespace sundrel::platform::device
