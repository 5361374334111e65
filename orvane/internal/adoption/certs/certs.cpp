/*
 * Writes a set of certificate files under a target directory: two fresh RSA key pairs whose
 * certificates are signed by a given parent, and a copy of the parent certificate. GenCerts reads
 * the parent, makes the directories, calls CreateChild twice and CopyCA last, naming the failed
 * step in the error it throws. OpenSSL objects sit in owning pointers, while file descriptors are
 * closed by hand on success and on failure. A failure part way leaves the files already written in
 * place.
 */
#include "orvane/internal/adoption/certs/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vask/errors/error.h"

namespace orvane::adoption::certs {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// One deleter serves three OpenSSL types: overload resolution picks the matching free function, so
// a throw releases them too.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Reports the oldest queued OpenSSL error, then empties the thread's queue so that leftovers are
// not blamed on a later call. With nothing queued the text is "unknown error".
Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return vask::errors::Newf(Kind::kInternal, "{}: {}", what, buf);
}

Error Errno(std::string_view what, const std::string& path) {
  return vask::errors::Newf(Kind::kUnavailable, "{} {}: {}", what, path, std::strerror(errno));
}

struct Parent {
  X509Ptr cert;
  KeyPtr key;
};

BioPtr ReadFile(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) throw OpenSSLError("open " + path);
  return bio;
}

// The existence checks come first so that a missing file gives kNotFound, while one that exists
// but cannot be opened or parsed gives kInternal. A failed check counts as missing, because ec is
// not looked at.
Parent ReadParent(const std::string& cert_path, const std::string& key_path) {
  std::error_code ec;
  if (!std::filesystem::exists(cert_path, ec)) {
    throw Error(Kind::kNotFound, std::string(kErrParentCertNotFound), std::string(kErrParentCertNotFound));
  }
  if (!std::filesystem::exists(key_path, ec)) {
    throw Error(Kind::kNotFound, std::string(kErrParentKeyNotFound), std::string(kErrParentKeyNotFound));
  }
  Parent p;
  // The temporary BIO lives until the end of the full expression, so the file stays open for the
  // whole read and is closed right after it.
  p.cert.reset(PEM_read_bio_X509(ReadFile(cert_path).get(), nullptr, nullptr, nullptr));
  if (!p.cert) throw OpenSSLError("parent cert holds no PEM certificate");
  p.key.reset(PEM_read_bio_PrivateKey(ReadFile(key_path).get(), nullptr, nullptr, nullptr));
  if (!p.key) throw OpenSSLError("parent key holds no PEM private key");
  if (EVP_PKEY_base_id(p.key.get()) != EVP_PKEY_RSA) throw Error(Kind::kInvalid, "parent key is not an RSA key");
  return p;
}

// The same calendar date and time `years` later (29 February moves to
// 1 March, as a date normalisation does).
std::time_t YearsLater(std::time_t t, int years) {
  // Both conversions are in UTC, so the local time zone has no effect. For example, 29 February
  // 2028 plus ten years is normalised to 1 March 2038.
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

// Opens for writing with `mode`, and sets that mode even on a file that
// existed before (a key must never keep wider permissions).
int OpenForWrite(const std::string& path, int flags, mode_t mode, bool force_mode) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw Errno("open", path);
  // The mode given to open applies only to a new file and is narrowed by the umask; fchmod sets it
  // exactly, before any byte is written.
  if (force_mode && ::fchmod(fd, mode) != 0) {
    ::close(fd);
    throw Errno("chmod", path);
  }
  return fd;
}

void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  // A write may take fewer bytes than asked: if the first of 10000 bytes takes 8192, the next
  // starts at offset 8192 with 1808 left.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Errno("write", path);
    done += static_cast<std::size_t>(n);
  }
}

void WriteFile(const std::string& path, int flags, mode_t mode, bool force_mode, const std::string& bytes) {
  const int fd = OpenForWrite(path, flags, mode, force_mode);
  try {
    WriteAll(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close, so the result counts here.
  if (::close(fd) != 0) throw Errno("close", path);
}

// The BIO keeps ownership of its buffer, so the bytes are copied out by length.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Both PEM texts are built in memory before either file is opened, so an OpenSSL failure leaves
// existing files untouched.
void CreateChild(const Parent& parent, const std::string& cert_path, const std::string& key_path,
                 std::string_view common_name) {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) throw OpenSSLError("generate RSA key");
  X509Ptr cert(X509_new());
  if (!cert) throw OpenSSLError("new certificate");
  const std::time_t now = std::time(nullptr);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<std::int64_t>(now));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // An empty name adds no CN entry at all, which is how GenCerts makes the broker certificate.
  if (!common_name.empty() &&
      !X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.data()),
                                  static_cast<int>(common_name.size()), -1, 0)) {
    throw OpenSSLError("set common name");
  }
  // Verifiers find the parent by matching this name with the parent's subject.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(parent.cert.get()));
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), YearsLater(now, 10));
  X509_set_pubkey(cert.get(), key.get());
  if (!X509_sign(cert.get(), parent.key.get(), EVP_sha256())) throw OpenSSLError("sign certificate");

  BioPtr cert_pem(BIO_new(BIO_s_mem()));
  BioPtr key_pem(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_pem.get(), cert.get())) throw OpenSSLError("encode certificate");
  // The traditional form of an RSA key is PKCS #1 ("RSA PRIVATE KEY").
  if (!PEM_write_bio_PrivateKey_traditional(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    throw OpenSSLError("encode private key");
  }

  WriteFile(cert_path, O_RDWR, 0666, false, BioText(cert_pem.get()));
  // The certificate is public and leaves its mode to the umask; the private key gets exactly 0600.
  WriteFile(key_path, O_WRONLY, 0600, true, BioText(key_pem.get()));
}

// Copies the file byte for byte without parsing it. A new target takes the source's permission
// bits, less the umask; an existing one keeps its own.
void CopyCA(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw Errno("stat", from);
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Errno("open", from);
  int out = -1;
  try {
    try {
      out = OpenForWrite(to, O_RDWR, st.st_mode & 07777, false);
    } catch (const std::exception& e) {
      throw Error("creating mqtt_ca.crt copy", e);
    }
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error("copying to mqtt_ca.crt", Errno("read", from));
      if (n == 0) break;
      try {
        WriteAll(out, std::string(buf, static_cast<std::size_t>(n)), to);
      } catch (const std::exception& e) {
        throw Error("copying to mqtt_ca.crt", e);
      }
    }
  } catch (...) {
    ::close(in);
    // Still -1 when opening the target was what failed.
    if (out >= 0) ::close(out);
    throw;
  }
  ::close(in);
  ::close(out);
}

}  // namespace

// The parent is read before any directory is made, so an unusable parent leaves the disk
// unchanged.
void GenCerts(const std::string& ca_cert_path, const std::string& ca_key_path, std::string_view device_cn,
              const std::string& dir) {
  Parent parent;
  try {
    parent = ReadParent(ca_cert_path, ca_key_path);
  } catch (const std::exception& e) {
    throw Error("parent keypair", e);
  }
  const std::string certs = dir + "/ssl/certs", keys = dir + "/ssl/private";
  std::error_code ec;
  // An existing directory is no error, so a second run into the same place replaces the files.
  std::filesystem::create_directories(certs, ec);
  if (ec) throw Error("creating certs dir in temp dir", Error(Kind::kUnavailable, ec.message()));
  std::filesystem::create_directories(keys, ec);
  if (ec) throw Error("creating key dir in temp dir", Error(Kind::kUnavailable, ec.message()));
  try {
    CreateChild(parent, certs + "/mqtt_brk.crt", keys + "/mqtt_brk.key", "");
  } catch (const std::exception& e) {
    throw Error("creating broker keypair", e);
  }
  try {
    CreateChild(parent, certs + "/mqtt_ext.crt", keys + "/mqtt_ext.key", device_cn);
  } catch (const std::exception& e) {
    throw Error("creating ext keypai", e);
  }
  CopyCA(ca_cert_path, certs + "/mqtt_ca.crt");
}

}  // namespace orvane::adoption::certs
