#include "orvane/internal/adoption/certs/certs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/device/test_ca.h"
#include "vask/errors/error.h"

namespace orvane::adoption::certs {
namespace {

namespace fs = std::filesystem;

class GenCertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gencerts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ca_cert_ = root_ + "/ca.crt";
    ca_key_ = root_ + "/ca.key";
    sundrel::platform::device::WriteTestCA(ca_cert_, ca_key_);
    ::chmod(ca_cert_.c_str(), 0640);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, ca_cert_, ca_key_;
};

std::unique_ptr<X509, decltype(&X509_free)> LoadCert(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  return {bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free};
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(GenCertsTest, MissingCAFiles) {
  struct Case {
    std::string cert, key, code;
  };
  for (const auto& c : {Case{root_ + "/none.crt", ca_key_, std::string(kErrParentCertNotFound)},
                        Case{ca_cert_, root_ + "/none.key", std::string(kErrParentKeyNotFound)}}) {
    try {
      GenCerts(c.cert, c.key, "aa:bb:cc:dd:ee:ff", root_ + "/etc");
      ADD_FAILURE();
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), "parent keypair: " + c.code);
      EXPECT_TRUE(e.Has(c.code));
    }
  }
  // A file without a PEM block fails too.
  std::ofstream(root_ + "/junk.crt") << "not a certificate";
  EXPECT_THROW(GenCerts(root_ + "/junk.crt", ca_key_, "x", root_ + "/etc"), vask::errors::Error);
}

TEST_F(GenCertsTest, WritesTheTreeSignedByTheCAForTenYears) {
  const std::string d = root_ + "/etc";
  const std::time_t before = std::time(nullptr);
  GenCerts(ca_cert_, ca_key_, "aa:bb:cc:dd:ee:ff", d);

  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(d)) entries.insert(fs::relative(e.path(), d).string());
  EXPECT_EQ(entries, (std::set<std::string>{"ssl", "ssl/certs", "ssl/private", "ssl/certs/mqtt_brk.crt",
                                            "ssl/certs/mqtt_ext.crt", "ssl/certs/mqtt_ca.crt",
                                            "ssl/private/mqtt_brk.key", "ssl/private/mqtt_ext.key"}));

  auto perms = [](const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(perms(d + "/ssl/private/mqtt_brk.key"), 0600u);
  EXPECT_EQ(perms(d + "/ssl/private/mqtt_ext.key"), 0600u);
  EXPECT_EQ(perms(d + "/ssl/certs/mqtt_ca.crt"), 0640u);
  EXPECT_EQ(Slurp(d + "/ssl/certs/mqtt_ca.crt"), Slurp(ca_cert_));
  EXPECT_NE(Slurp(d + "/ssl/private/mqtt_ext.key").find("BEGIN RSA PRIVATE KEY"), std::string::npos);

  auto ca = LoadCert(ca_cert_);
  ASSERT_TRUE(ca);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca.get());
  for (const char* name : {"mqtt_brk.crt", "mqtt_ext.crt"}) {
    SCOPED_TRACE(name);
    auto cert = LoadCert(d + "/ssl/certs/" + name);
    ASSERT_TRUE(cert);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));

    std::tm nb{}, na{};
    ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &nb);
    ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &na);
    EXPECT_GE(timegm(&nb), before);
    EXPECT_EQ(na.tm_year, nb.tm_year + 10);
    EXPECT_EQ(na.tm_yday == nb.tm_yday || (na.tm_mon == nb.tm_mon && na.tm_mday == nb.tm_mday), true);
    EXPECT_EQ(na.tm_hour * 3600 + na.tm_min * 60 + na.tm_sec, nb.tm_hour * 3600 + nb.tm_min * 60 + nb.tm_sec);
    const long serial = ASN1_INTEGER_get(X509_get_serialNumber(cert.get()));
    EXPECT_EQ(serial, timegm(&nb));
  }
  auto ext = LoadCert(d + "/ssl/certs/mqtt_ext.crt");
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ext.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "aa:bb:cc:dd:ee:ff");
  auto brk = LoadCert(d + "/ssl/certs/mqtt_brk.crt");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(brk.get())), 0);
}

TEST_F(GenCertsTest, AnExistingKeyFileLosesItsWiderPermissions) {
  const std::string d = root_ + "/etc";
  fs::create_directories(d + "/ssl/private");
  std::ofstream(d + "/ssl/private/mqtt_ext.key") << "old";
  ::chmod((d + "/ssl/private/mqtt_ext.key").c_str(), 0644);
  GenCerts(ca_cert_, ca_key_, "aa", d);
  struct stat st {};
  ::stat((d + "/ssl/private/mqtt_ext.key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orvane::adoption::certs
