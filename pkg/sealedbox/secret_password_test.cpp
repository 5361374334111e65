/*
 * Checks the raw sealed form, the matching of time costs, generated passwords, and above all which
 * error a failure gives. The fixture writes a fixed key and holds the MAC text in a field that the
 * callback reads at each call, so a test can break or restore either one under a SecretPassword
 * that already exists. Most calls pass kCost1 on both sides, since the cost is not stored in the
 * value. The last tests tell an unusable key from a bad value and run several callers on one
 * object.
 */
#include "pkg/sealedbox/secret_password.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/sealedbox/errors.h"
#include "pkg/sealedbox/sealedbox.h"
#include "vask/errors/error.h"

namespace sundrel::sealedbox {
namespace {

namespace fs = std::filesystem;

// The key bytes 0, 1, ..., 31.
constexpr char kFixedKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class SecretPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "secretpw-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    key_ = (dir_ / "key").string();
    WriteKey(std::string(kFixedKey) + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteKey(const std::string& text) {
    // Starting from a new file keeps nothing of the old one, such as a mode that a test has
    // changed.
    fs::remove(key_);
    std::ofstream(key_) << text;
    ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
  }
  SecretPassword Make() {
    // Captures the fixture and not the text, so a later change to mac_ reaches objects already
    // made.
    return SecretPassword(key_, [this] { return mac_; });
  }
  static std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    // Returned as text so that a call that wrongly succeeds fails the comparison with the expected
    // message.
    return "no error";
  }

  // The error `f` throws (an Error of kind unknown when it throws none).
  static vask::errors::Error Thrown(const std::function<void()>& f) {
    try {
      f();
    } catch (const vask::errors::Error& e) {
      return e;
    }
    return vask::errors::Error(vask::errors::Kind::kUnknown, "no error");
  }

  fs::path dir_;
  std::string key_;
  std::string mac_ = "02:42:ac:11:00:02";
};

// One pass in place of the default five makes each derivation cheaper. Sealing and opening must
// both be given it.
const std::vector<SecretPassword::Option> kCost1{WithNonceHashTime(1)};

TEST_F(SecretPasswordTest, SealsToTheRawLayoutAndOpensAgain) {
  SecretPassword sp = Make();
  std::string empty = sp.Encrypt("", kCost1);
  // 24 salt bytes + 16 authenticator bytes + 0 of ciphertext; the six-character secret below gives
  // 46.
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(sp.Decrypt(empty, kCost1), "");
  std::string a = sp.Encrypt("s3cret", kCost1);
  std::string b = sp.Encrypt("s3cret", kCost1);
  EXPECT_EQ(a.size(), 46u);
  // The salt is new at each call, so equal secrets give different bytes.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  EXPECT_EQ(sp.Decrypt(a, kCost1), "s3cret");
  EXPECT_EQ(sp.Decrypt(b, kCost1), "s3cret");
}

TEST_F(SecretPasswordTest, TimeCostMustMatch) {
  SecretPassword sp = Make();
  std::string five = sp.Encrypt("pw");  // default cost
  std::string one = sp.Encrypt("pw", kCost1);
  EXPECT_EQ(sp.Decrypt(five), "pw");
  // Naming 5 outright opens a value sealed without options, which pins the default.
  EXPECT_EQ(sp.Decrypt(five, {WithNonceHashTime(5)}), "pw");
  // The cost feeds the nonce, so a wrong one looks just like a damaged value.
  EXPECT_EQ(ErrorOf([&] { sp.Decrypt(five, kCost1); }), "decrypt secret failed");
  EXPECT_EQ(ErrorOf([&] { sp.Decrypt(one); }), "decrypt secret failed");
  // The last option given wins.
  EXPECT_EQ(sp.Decrypt(one, {WithNonceHashTime(5), WithNonceHashTime(1)}), "pw");
}

TEST_F(SecretPasswordTest, GeneratedPasswordsAre32CharactersWithoutPadding) {
  SecretPassword sp = Make();
  auto g = sp.Generate(kCost1);
  auto h = sp.Generate(kCost1);
  EXPECT_EQ(g.password.size(), 32u);
  EXPECT_EQ(g.password.find('='), std::string::npos);
  EXPECT_NE(g.password, h.password);
  // 24 + 16 + 32 characters of password = 72.
  EXPECT_EQ(g.sealed.size(), 72u);
  EXPECT_EQ(sp.Decrypt(g.sealed, kCost1), g.password);
}

TEST_F(SecretPasswordTest, ValuesThatDoNotOpen) {
  SecretPassword sp = Make();
  std::string sealed = sp.Encrypt("s3cret", kCost1);
  std::string flipped = sealed;
  // Changes one bit of the last ciphertext byte, which the authenticator covers.
  flipped.back() ^= 1;
  // The sizes sit on both sides of the salt's 24 bytes. With 23 the length check refuses the
  // value; 24 and 39 pass it but are short of the 40 that salt and authenticator need, so opening
  // fails instead.
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"empty", "", "empty secret"},
      {"1 byte", "x", "invalid secret"},
      {"23 bytes", std::string(23, 'x'), "invalid secret"},
      {"24 bytes", std::string(24, 'x'), "decrypt secret failed"},
      {"39 bytes", std::string(39, 'x'), "decrypt secret failed"},
      {"flipped byte", flipped, "decrypt secret failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf([&] { sp.Decrypt(c.input, kCost1); }), c.want) << c.name;

  // Short values are refused before the key file is touched.
  fs::remove(key_);
  // With no key file present, a read would have given a "read key: " error instead.
  EXPECT_EQ(ErrorOf([&] { sp.Decrypt("x", kCost1); }), "invalid secret");
  WriteKey(kFixedKey);

  mac_ = "02:42:ac:11:00:03";
  EXPECT_EQ(ErrorOf([&] { sp.Decrypt(sealed, kCost1); }), "decrypt secret failed");
  // The MAC is put back first, so that only the key differs in the next check.
  mac_ = "02:42:ac:11:00:02";
  WriteKey(Box::GenerateKeyText());
  EXPECT_EQ(ErrorOf([&] { sp.Decrypt(sealed, kCost1); }), "decrypt secret failed");
}

TEST_F(SecretPasswordTest, KeyFiles) {
  SecretPassword sp = Make();
  std::string sealed = sp.Encrypt("s3cret", kCost1);
  // Broken by line feeds, or longer than 32 bytes: the first 32 bytes count.
  for (std::string text : {std::string("AAECAwQFBgcICQoLDA0O\nDxAREhMUFRYXGB\r\nkaGxwdHh8=\n"),
                           std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj"),
                           std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj%%%%")}) {
    // The third text has four characters that are not base64 after 48 good ones. Those already
    // give 36 bytes, so the first 32 still make the key.
    WriteKey(text);
    EXPECT_EQ(sp.Decrypt(sealed, kCost1), "s3cret") << text;
  }
  // Too few bytes, the right length but no base64, and an empty file.
  for (std::string text : {std::string("c2hvcnQ="), std::string(44, '%'), std::string()}) {
    WriteKey(text);
    EXPECT_EQ(ErrorOf([&] { sp.Encrypt("x", kCost1); }).rfind("read key: ", 0), 0u) << text;
    EXPECT_EQ(ErrorOf([&] { sp.Decrypt(sealed, kCost1); }).rfind("read key: ", 0), 0u) << text;
  }
  fs::remove(key_);
  // Generate puts "encrypt: " in front of the error that Encrypt throws.
  EXPECT_EQ(ErrorOf([&] { sp.Generate(kCost1); }).rfind("encrypt: read key: ", 0), 0u);
  // The MAC is supplied, so the empty path is the only thing left to fail.
  SecretPassword no_path("", [] { return std::string("02:42:ac:11:00:02"); });
  EXPECT_EQ(ErrorOf([&] { no_path.Encrypt("x", kCost1); }).rfind("read key: ", 0), 0u);
}

// A value sealed before the console reported its MAC would never open later.
TEST_F(SecretPasswordTest, SealingWaitsForTheConsoleMac) {
  // The key file stays good, so the missing MAC alone causes these refusals.
  mac_.clear();
  SecretPassword sp = Make();
  EXPECT_EQ(ErrorOf([&] { sp.Encrypt("x", kCost1); }), "console MAC not known yet");
  EXPECT_EQ(ErrorOf([&] { sp.Generate(kCost1); }), "encrypt: console MAC not known yet");
  // The box must refuse as well, though it is a separate class.
  EXPECT_EQ(ErrorOf([&] { Box(key_, [] { return std::string(); }).Seal("x"); }), "console MAC not known yet");
}

// A caller may give up a stored value only when it fails under a key and MAC
// that can be used; a key or MAC that cannot be used is told apart.
TEST_F(SecretPasswordTest, AnUnusableKeyIsToldApartFromAValueThatDoesNotOpen) {
  SecretPassword sp = Make();
  const std::string sealed = sp.Encrypt("s3cret", kCost1);
  const std::string other_key = (dir_ / "other").string();
  std::ofstream(other_key) << Box::GenerateKeyText();
  ASSERT_EQ(::chmod(other_key.c_str(), 0600), 0);
  // Sealed under another key with the same MAC.
  const std::string other = SecretPassword(other_key, [this] { return mac_; }).Encrypt("s3cret", kCost1);
  // Gives the error itself, so that its code can be checked, or nothing when the value opens.
  auto failure = [&](const std::string& value) -> std::optional<vask::errors::Error> {
    try {
      sp.Decrypt(value, kCost1);
    } catch (const vask::errors::Error& e) {
      return e;
    }
    return std::nullopt;
  };
  // Each case spoils one thing and then restores it. A mend that left something broken would make
  // the next case fail for the wrong reason.
  struct Case {
    std::string name;
    std::function<void()> breaks;
    std::function<void()> mends;
  };
  const std::vector<Case> unusable = {
      {"key file 0644", [&] { ASSERT_EQ(::chmod(key_.c_str(), 0644), 0); }, [&] { WriteKey(kFixedKey); }},
      {"key file missing", [&] { fs::remove(key_); }, [&] { WriteKey(kFixedKey); }},
      {"key file not a key", [&] { WriteKey("c2hvcnQ="); }, [&] { WriteKey(kFixedKey); }},
      {"key path a folder", [&] { fs::remove(key_); fs::create_directory(key_); },
       [&] { fs::remove(key_); WriteKey(kFixedKey); }},
      {"console MAC empty", [&] { mac_.clear(); }, [&] { mac_ = "02:42:ac:11:00:02"; }},
  };
  for (const Case& c : unusable) {
    SCOPED_TRACE(c.name);
    c.breaks();
    const auto e = failure(sealed);
    ASSERT_TRUE(e);
    // Both codes are checked, because an error that carried the two at once would not tell the
    // caller whether the value may be given up.
    EXPECT_TRUE(IsKeyUnusable(*e)) << e->what();
    EXPECT_FALSE(IsNotAuthentic(*e)) << e->what();
    EXPECT_TRUE(IsKeyUnusable(Thrown([&] { sp.CheckKey(); })));
    EXPECT_TRUE(IsKeyUnusable(Thrown([&] { sp.Encrypt("x", kCost1); })));
    c.mends();
  }
  // Throws, and so fails the test, if the key or MAC is still unusable; after this line a failure
  // must come from the value.
  sp.CheckKey();
  std::string flipped = sealed;
  flipped.back() ^= 1;
  // The first two are refused by length before the key is read; the flipped value and the one
  // under another key fail to authenticate.
  for (const std::string& value : {std::string(), std::string("x"), flipped, other}) {
    const auto e = failure(value);
    ASSERT_TRUE(e);
    EXPECT_TRUE(IsNotAuthentic(*e)) << e->what();
    EXPECT_FALSE(IsKeyUnusable(*e)) << e->what();
    EXPECT_EQ(e->kind(), vask::errors::Kind::kInvalid);
  }
}

TEST_F(SecretPasswordTest, ManyCallersAtOnce) {
  // One object serves all six threads. Each derivation takes 64 MiB, so up to 6 x 64 = 384 MiB may
  // be in use at once.
  SecretPassword sp = Make();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // i is copied because the loop goes on changing it while the threads run; sp and ok are shared
    // by reference.
    threads.emplace_back([&, i] {
      std::string s = "secret-" + std::to_string(i);
      if (sp.Decrypt(sp.Encrypt(s, kCost1), kCost1) == s) ++ok;
    });
  }
  // Joining comes before the count is read, and before the objects that the threads refer to go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
}

}  // namespace
}  // namespace sundrel::sealedbox
