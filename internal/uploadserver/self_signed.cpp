/*
 * Builds an RSA key and a certificate signed with that same key, then writes both as PEM files.
 * Key generation, the certificate fields and the signature are finished in memory before the first
 * folder is made, so a failure there leaves the disk untouched. Errors travel as exceptions and
 * get the certificate path added on the way out.
 */
#include "internal/uploadserver/self_signed.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "pkg/auth/pem.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::uploadserver {
namespace {

// lstat does not follow links, so a link whose target is gone still counts as present.
bool Exists(const std::string& path) {
  struct stat st {};
  // Anything but "no such file" counts as present, so that an unreadable
  // file is reported when the server loads it rather than replaced.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void MakeParents(const std::string& path) {
  std::filesystem::path at;
  // Goes from the top down: "/etc/app/c.pem" tries "/", "/etc" and "/etc/app". Folders that exist
  // keep their mode, and a bare file name has no parent to make.
  for (const auto& part : std::filesystem::path(path).parent_path()) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      throw vask::errors::Internal(fmt::format("create certificate folder {}: {}", at.string(), std::strerror(errno)));
    }
  }
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Only for calls that report success as exactly 1; X509_sign returns a signature length and is
// tested separately.
void Check(int ok, const char* what) {
  if (ok != 1) throw vask::errors::Internal(fmt::format("{}: {}", what, auth::pem::LastError()));
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  if (!ext) throw vask::errors::Internal("certificate extension: " + auth::pem::LastError());
  // X509_add_ext stores a copy, so ext still frees its own.
  Check(X509_add_ext(cert, ext.get(), -1), "add certificate extension");
}

std::string CertificateText(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

bool GenerateSelfSignedIfMissing(const std::string& cert_path, const std::string& key_path) {
  if (cert_path.empty() || key_path.empty() || Exists(cert_path) || Exists(key_path)) return false;
  try {
    auth::pem::Key key(EVP_RSA_gen(2048));
    if (!key) throw vask::errors::Internal("generate RSA key: " + auth::pem::LastError());
    std::unique_ptr<X509, X509Free> cert(X509_new());
    // The field counts from zero, so 2 means version 3, which extensions require.
    Check(X509_set_version(cert.get(), 2), "certificate version");
    unsigned char serial[16];
    Check(RAND_bytes(serial, sizeof serial), "certificate serial");
    // Clears the sign bit so that the serial stays positive within 16 bytes: a first byte of 0xff
    // becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // Writes into the certificate's own serial, so sn must not be freed here.
    ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    if (sn == nullptr) throw vask::errors::Internal("certificate serial: " + auth::pem::LastError());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                     -1, 0),
          "certificate name");
    Check(X509_set_issuer_name(cert.get(), name), "certificate issuer");
    Check(X509_set_pubkey(cert.get(), key.get()), "certificate key");
    AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    // Signing comes last because the signature covers all the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
      throw vask::errors::Internal("sign certificate: " + auth::pem::LastError());
    }
    std::string key_text = auth::pem::PrivateKeyText(key.get());
    MakeParents(key_path);
    osext::AtomicWriteFile(key_path, key_text, 0600);
    // Unlike a plain memset, this wipe is not optimised away when the string is no longer read.
    OPENSSL_cleanse(key_text.data(), key_text.size());
    MakeParents(cert_path);
    osext::AtomicWriteFile(cert_path, CertificateText(cert.get()), 0644);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "create self-signed certificate {}", cert_path);
  }
  return true;
}

}  // namespace sundrel::uploadserver
