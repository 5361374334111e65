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

KeyPair SelfSigned(const std::string& common_name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("self-signed: out of memory");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  const std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 60);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE")) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("self-signed: sign failed");
  auto text = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  KeyPair out;
  out.cert_pem = text([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = text([&](BIO* b) {
    PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

void WriteTestCA(const std::string& cert_path, const std::string& key_path, const std::string& common_name) {
  const KeyPair pair = SelfSigned(common_name);
  std::ofstream(cert_path, std::ios::binary | std::ios::trunc) << pair.cert_pem;
  std::ofstream(key_path, std::ios::binary | std::ios::trunc) << pair.key_pem;
  ::chmod(key_path.c_str(), 0600);
}

}  // namespace sundrel::platform::device
