// Sealed destination secrets: round trips, refusals, and values made outside
// this code (their nonces from the argon2 command-line tool) that open.

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/model/credential/remote_backup_credential.h"
#include "internal/model/uuid/uuid.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::model {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory with a fresh random key file; the random directory name keeps
// parallel runs apart.
class CryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cryptor-" + Uuid::NewRandom().String());
    fs::create_directories(dir_);
    key_ = (dir_ / "key").string();
    std::ofstream(key_) << CredentialCryptor::GenerateKeyText() << "\n";
    // The cryptor refuses a key file that others can read, so the mode is set here rather than
    // left to the process's umask.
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
  // An empty plain text is a valid value; only an empty sealed text is refused.
  EXPECT_EQ(c.Decrypt(c.Encrypt("")), "");
}

TEST_F(CryptorTest, FailuresThrowAndLogWithoutValues) {
  CredentialCryptor c(key_, [] { return std::string("aa:bb"); }, log_.Logger());
  std::string sealed = c.Encrypt("s3cret");
  std::string tampered = sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // These stop at different checks: the empty text at once, "%%%" in the base64 decoder, and
  // "QUJD" at the length check, since four base64 characters hold at most three bytes and the salt
  // alone takes 24.
  for (const std::string& bad : {std::string(), std::string("%%%"), std::string("QUJD"), tampered}) {
    EXPECT_THROW(c.Decrypt(bad), vask::errors::Error) << bad;
  }
  EXPECT_TRUE(log_.Contains("failed to decrypt credential"));
  // Another console (MAC address) or another key cannot open it.
  CredentialCryptor other_mac(key_, [] { return std::string("11:22"); });
  // The MAC text goes into the nonce, so another one makes the box's authentication fail even
  // though the key is right.
  EXPECT_THROW(other_mac.Decrypt(sealed), vask::errors::Error);
  // A missing key file, and one that others can read, are refused.
  fs::path open_key = dir_ / "open-key";
  // A copy of the good key, so that its wider permissions are the one reason for refusing it.
  fs::copy_file(key_, open_key);
  fs::permissions(open_key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  for (const fs::path& key_file : {dir_ / "missing", open_key}) {
    CredentialCryptor no_key(key_file.string(), [] { return std::string("aa:bb"); }, log_.Logger());
    try {
      no_key.Encrypt("s3cret");
      // Reached only when Encrypt did not throw.
      ADD_FAILURE() << key_file;
    } catch (const std::exception& e) {
      // rfind with position 0 tests for a prefix: it can match at the start of the text and
      // nowhere else.
      EXPECT_EQ(std::string(e.what()).rfind("read key err", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(log_.Contains("failed to encrypt credential"));
  // Runs last so that it covers the log lines of all the failures above.
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST_F(CryptorTest, ShortKeyIsRefused) {
  // Truncating keeps the owner-only mode from SetUp, so the length is what fails: eight base64
  // characters with one pad are 5 bytes, under the required 32.
  std::ofstream(key_, std::ios::trunc) << "c2hvcnQ=";
  CredentialCryptor c(key_, [] { return std::string("m"); });
  EXPECT_THROW(c.Encrypt("x"), vask::errors::Error);
}

// Key bytes 0x00..0x1f; MAC text "02:42:ac:11:00:07"; salt
// "sundrel-kat-salt-24bytes"; plain text "s3cret-token". The nonces come from
//   echo -n 02:42:ac:11:00:07 | argon2 sundrel-kat-salt-24bytes -id -t 5 -m 16 -p 4 -l 24 -r
// (and -t 1 for the reduced one), the boxes from libsodium's secretbox.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kMac = "02:42:ac:11:00:07";
// Both values hold 24 salt + 16 tag + 12 text = 52 bytes, which is 72 characters. The salt is the
// same, so the first 32 characters agree; the rest differs because the pass count changes the
// nonce.
const std::string kSealed5 = "c3VuZHJlbC1rYXQtc2FsdC0yNGJ5dGVzmsbSLNVUxwY46eAedAxP9JP6u/S9ikODsOpl7g==";
const std::string kSealed1 = "c3VuZHJlbC1rYXQtc2FsdC0yNGJ5dGVzA3LZGRODXDkALA46/0+NCEMOJgf6e4bOOFBoQw==";

// Works with the fixed key and MAC text above instead of random ones, so that the stored values
// can be opened.
class KnownAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cryptor-kat-" + Uuid::NewRandom().String());
    fs::create_directories(dir_);
    key_ = (dir_ / "key").string();
    WriteKey(kKey + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the key text and sets the mode back to owner-only, which also undoes wider
  // permissions a test has added. The key file is read at every call, so the next Encrypt or
  // Decrypt sees the new text.
  void WriteKey(const std::string& text) {
    std::ofstream(key_, std::ios::trunc) << text;
    fs::permissions(key_, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The MAC text is captured by value because the callback outlives this parameter.
  CredentialCryptor Cryptor(std::string mac = kMac) {
    return CredentialCryptor(key_, [mac] { return mac; }, log_.Logger());
  }
  // Returns the message of what f throws, or an empty string when it throws nothing, so comparing
  // with "" tells whether it failed.
  std::string Fails(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  fs::path dir_;
  std::string key_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(KnownAnswerTest, KnownValuesOpenWithBothDerivations) {
  auto c = Cryptor();
  EXPECT_EQ(c.Decrypt(kSealed5), "s3cret-token");
  EXPECT_EQ(c.Decrypt(kSealed1), "s3cret-token");  // the single-pass second try
}

TEST_F(KnownAnswerTest, SealsFreshlyAndOpensItsOwnValues) {
  auto c = Cryptor();
  const std::string empty = c.Encrypt("");
  // 24 salt bytes and the 16-byte tag make 40 bytes, and base64 turns them into 14 groups of 4
  // characters.
  EXPECT_EQ(empty.size(), 56u);
  EXPECT_EQ(c.Decrypt(empty), "");
  const std::string a = c.Encrypt("refresh-token"), b = c.Encrypt("refresh-token");
  EXPECT_NE(a, b);
  // Rounds up to whole groups of three bytes: 40 + 13 = 53 bytes, (53 + 2) / 3 = 18 groups, 72
  // characters.
  EXPECT_EQ(a.size(), 4 * ((40 + 13 + 2) / 3));
  EXPECT_EQ(c.Decrypt(a), "refresh-token");
  EXPECT_EQ(c.Decrypt(b), "refresh-token");
  EXPECT_FALSE(log_.Contains("refresh-token"));
}

TEST_F(KnownAnswerTest, ValuesOpenOnlyOnTheSameConsoleWithTheSameKey) {
  const std::string sealed = Cryptor().Encrypt("token");
  EXPECT_EQ(Fails([&] { Cryptor("02:42:ac:11:00:08").Decrypt(sealed); }), "decrypt secret failed");
  EXPECT_TRUE(log_.Contains("failed to decrypt credential: decrypt secret failed"));
  // Now the MAC text matches again and only the key differs.
  WriteKey(vask::encoding::Base64Encode(std::string(32, 'k')));
  EXPECT_EQ(Fails([&] { Cryptor().Decrypt(sealed); }), "decrypt secret failed");
}

TEST_F(KnownAnswerTest, MalformedValuesAreRefused) {
  auto c = Cryptor();
  // One length on either side of the salt check: 23 bytes are too short, while 24 pass it but
  // leave no box to open.
  const std::string raw24(24, 's'), raw23(23, 's');
  struct Case {
    std::string sealed;
    std::string error;
  };
  // The cases follow the order of the checks in Decrypt. The last one swaps the final four
  // characters, so salt and nonce stay right and the authentication fails.
  const std::vector<Case> cases = {
      {"", "empty secret"},
      {"not base64!", "decode failed"},
      {vask::encoding::Base64Encode(raw23), "invalid secret"},
      {vask::encoding::Base64Encode(raw24), "decrypt secret failed"},
      {kSealed5.substr(0, kSealed5.size() - 4) + "AAAA", "decrypt secret failed"},
  };
  for (const auto& x : cases) EXPECT_EQ(Fails([&] { c.Decrypt(x.sealed); }), x.error) << x.sealed;
}

TEST_F(KnownAnswerTest, KeyFileForms) {
  // Split over lines, CRLF included: the same key.
  WriteKey(kKey.substr(0, 10) + "\r\n" + kKey.substr(10, 20) + "\n" + kKey.substr(30) + "\n");
  EXPECT_EQ(Cryptor().Decrypt(kSealed5), "s3cret-token");
  // Longer than 32 bytes: the first 32 are the key.
  std::string long_key(48, '\0');
  for (int i = 0; i < 48; ++i) long_key[i] = static_cast<char>(i);
  WriteKey(vask::encoding::Base64Encode(long_key));
  // The bytes run from 0 to 47, so the first 32 equal kKey and the other 16 must be ignored.
  EXPECT_EQ(Cryptor().Decrypt(kSealed5), "s3cret-token");
  // 31 bytes: refused on both sides.
  WriteKey(vask::encoding::Base64Encode(std::string(31, 'k')));
  EXPECT_EQ(Fails([&] { Cryptor().Encrypt("x"); }).rfind("read key err: ", 0), 0u);
  EXPECT_NE(Fails([&] { Cryptor().Decrypt(kSealed5); }), "");
  // Decrypt passes an empty prefix to the key reader where Encrypt passes "read key err: ", so the
  // same fault reads differently on the two sides.
  EXPECT_EQ(Fails([&] { Cryptor().Decrypt(kSealed5); }).find("read key err"), std::string::npos);
  // A key file others can read is refused.
  WriteKey(kKey);
  // The text is the good key again, which leaves the added read bit as the cause of the refusal.
  fs::permissions(key_, fs::perms::others_read, fs::perm_options::add);
  EXPECT_NE(Fails([&] { Cryptor().Decrypt(kSealed5); }).find("readable or writable by others"), std::string::npos);
  fs::remove(key_);
  EXPECT_EQ(Fails([&] { Cryptor().Encrypt("x"); }).rfind("read key err: ", 0), 0u);
}

}  // namespace
}  // namespace sundrel::model
