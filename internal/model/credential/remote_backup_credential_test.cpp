#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/model/credential/remote_backup_credential.h"
#include "internal/model/uuid/uuid.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::model {
namespace {

namespace fs = std::filesystem;

class CryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cryptor-" + Uuid::NewRandom().String());
    fs::create_directories(dir_);
    key_ = (dir_ / "key").string();
    std::ofstream(key_) << CredentialCryptor::GenerateKeyText() << "\n";
    fs::permissions(key_, fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string key_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(CryptorTest, RoundTripNeverShowsThePlainText) {
  CredentialCryptor c(key_, [] { return std::string("aa:bb:cc:dd:ee:ff"); }, log_.Logger());
  std::string secret = "refresh-token-0123456789";
  std::string a = c.Encrypt(secret);
  std::string b = c.Encrypt(secret);
  EXPECT_NE(a, b);  // fresh random bytes every time
  EXPECT_EQ(a.find(secret), std::string::npos);
  EXPECT_EQ(c.Decrypt(a), secret);
  EXPECT_EQ(c.Decrypt(c.Encrypt("")), "");
}

TEST_F(CryptorTest, FailuresThrowAndLogWithoutValues) {
  CredentialCryptor c(key_, [] { return std::string("aa:bb"); }, log_.Logger());
  std::string sealed = c.Encrypt("s3cret");
  std::string tampered = sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {std::string(), std::string("%%%"), std::string("QUJD"), tampered}) {
    EXPECT_THROW(c.Decrypt(bad), vask::errors::Error) << bad;
  }
  EXPECT_TRUE(log_.Contains("failed to decrypt credential"));
  // Another console (MAC address) or another key cannot open it.
  CredentialCryptor other_mac(key_, [] { return std::string("11:22"); });
  EXPECT_THROW(other_mac.Decrypt(sealed), vask::errors::Error);
  // A missing key file, and one that others can read, are refused.
  fs::path open_key = dir_ / "open-key";
  fs::copy_file(key_, open_key);
  fs::permissions(open_key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  for (const fs::path& key_file : {dir_ / "missing", open_key}) {
    CredentialCryptor no_key(key_file.string(), [] { return std::string("aa:bb"); }, log_.Logger());
    try {
      no_key.Encrypt("s3cret");
      ADD_FAILURE() << key_file;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("read key err", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(log_.Contains("failed to encrypt credential"));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST_F(CryptorTest, ShortKeyIsRefused) {
  std::ofstream(key_, std::ios::trunc) << "c2hvcnQ=";
  CredentialCryptor c(key_, [] { return std::string("m"); });
  EXPECT_THROW(c.Encrypt("x"), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::model
