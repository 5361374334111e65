/*
 * Builds X.509 certificates with their private keys through OpenSSL and returns both as PEM text.
 * Self-signed and issued certificates take the same route: make a key, fill in an unsigned
 * certificate, set the issuer name, add extensions, sign, then encode. Issuing parses the CA back
 * from its PEM pair, so a pair returned by the self-signing functions can be passed straight in.
 * No state is kept between calls, and a key that cannot be made, a CA that does not load or a
 * failed signature is thrown.
 */
#include "platform/device/test_ca.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace sundrel::platform::device {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Collects what `write` prints into a memory BIO. The BIO owns the buffer behind `data`, so the
// text is copied out before the BIO is freed, and `n` gives its length because the buffer has no
// terminating NUL.
template <typename Write>
std::string PemText(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier. The public key must
// therefore be set first, as NewCert does.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
    // -1 appends at the end. The certificate stores a duplicate, so `ext` still has to be freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A version 3 certificate of `key` for `common_name`, not yet signed.
Cert NewCert(EVP_PKEY* key, const std::string& common_name, long serial, int days) {
  Cert cert(X509_new(), X509_free);
  if (!cert) throw std::runtime_error("certificate: out of memory");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // This points into the certificate itself, so the entry added next lands there directly and
  // nothing is freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  const std::time_t now = std::time(nullptr);
  // Starting a minute in the past lets a peer with a slightly slow clock accept the certificate.
  // With `days` = 1 the window is 60 + 86400 = 86460 seconds.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 60);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + static_cast<std::time_t>(days) * 86400);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

KeyPair Pems(X509* cert, EVP_PKEY* key) {
  KeyPair out;
  out.cert_pem = PemText([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.key_pem = PemText([&](BIO* b) {
    // The traditional form is PKCS #1 for an RSA key and SEC 1 for an EC key. The null cipher
    // leaves it unencrypted.
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

// `ca_only`: key usage limited to signing certificates, and a key
// identifier; otherwise the certificate also serves TLS itself.
KeyPair SelfSignedCA(Key key, const std::string& common_name, int days, bool ca_only) {
  if (!key) throw std::runtime_error("self-signed: key generation failed");
  Cert cert = NewCert(key.get(), common_name, 1, days);
  // Issuer equal to subject is what makes the certificate self-issued.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  if (ca_only) {
    AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  }
  // The signature covers all fields and extensions, so it comes after the last change.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("self-signed: sign failed");
  return Pems(cert.get(), key.get());
}

}  // namespace

KeyPair SelfSigned(const std::string& common_name) {
  return SelfSignedCA(Key(EVP_RSA_gen(2048), EVP_PKEY_free), common_name, 1, false);
}

KeyPair SelfSignedEC(const std::string& common_name, int days) {
  return SelfSignedCA(Key(EVP_EC_gen("P-256"), EVP_PKEY_free), common_name, days, true);
}

KeyPair IssueServerCert(const KeyPair& ca, const std::vector<std::string>& dns_names, int days) {
  if (dns_names.empty()) throw std::invalid_argument("server certificate: no host name");
  // The BIO reads the string in place, without a copy; `ca` outlives it.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())),
                                                     BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())),
                                                    BIO_free);
  Cert ca_cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  Key ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!ca_cert || !ca_key) throw std::runtime_error("server certificate: the CA does not load");
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("server certificate: key generation failed");
  Cert cert = NewCert(key.get(), dns_names.front(), static_cast<long>(std::time(nullptr)), days);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string sans;
  // {"a.test", "b.test"} becomes "DNS:a.test,DNS:b.test".
  for (const auto& n : dns_names) sans += (sans.empty() ? "DNS:" : ",DNS:") + n;
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, sans);
  // Takes the key identifier from the CA certificate, which SelfSignedEC puts there.
  AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) throw std::runtime_error("server certificate: sign failed");
  return Pems(cert.get(), key.get());
}

void WriteTestCA(const std::string& cert_path, const std::string& key_path, const std::string& common_name) {
  const KeyPair pair = SelfSigned(common_name);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next step.
  std::ofstream(cert_path, std::ios::binary | std::ios::trunc) << pair.cert_pem;
  std::ofstream(key_path, std::ios::binary | std::ios::trunc) << pair.key_pem;
  ::chmod(key_path.c_str(), 0600);
}

}  // namespace sundrel::platform::device
