/*
 * Runs the key file code against real files in a temporary folder. The tests go through the
 * combinations of present and missing files, checking modes, contents and what must stay
 * untouched. Some also create services from the files and pass a token through them, which shows
 * that the two keys belong together.
 */
#include "pkg/auth/key_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/auth/rs256.h"
#include "vask/errors/error.h"
#include "vask/files/read.h"

namespace sundrel::auth {
namespace {

using namespace std::chrono_literals;

// The mask drops the file type bits and keeps the permissions with the set-id and sticky bits, so
// the result compares directly with values such as 0600.
mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string Read(const std::filesystem::path& p) { return vask::files::ReadFileLimited(p.string(), 1 << 20); }

// Gives each test its own folder, named after the process id and the test, so that runs side by
// side do not share files.
class KeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("keyfiles-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a folder of the same name, since process ids come round
    // again.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(KeyFilesTest, FirstStartMakesAPrivatePairThatLaterStartsKeep) {
  // Two folder levels are missing here, so the mode of each created level can be checked.
  const auto pub = dir_ / "keys" / "sub" / "pub.pem", priv = dir_ / "keys" / "sub" / "priv.pem";
  ASSERT_TRUE(GenerateKeyPairIfMissing(pub.string(), priv.string()));
  EXPECT_EQ(Mode(priv), 0600);
  EXPECT_EQ(Mode(pub), 0644);
  EXPECT_EQ(Mode(dir_ / "keys"), 0700);
  EXPECT_EQ(Mode(dir_ / "keys" / "sub"), 0700);
  EXPECT_NE(Read(priv).find("BEGIN PRIVATE KEY"), std::string::npos);

  const auto before_pub = Read(pub), before_priv = Read(priv);
  EXPECT_FALSE(GenerateKeyPairIfMissing(pub.string(), priv.string()));
  EXPECT_EQ(Read(pub), before_pub);
  EXPECT_EQ(Read(priv), before_priv);

  // Signing uses the private file and checking the public one, so this passes only if they form a
  // pair.
  auto svc = NewRS256AuthService("sundrel", pub.string(), priv.string());
  EXPECT_EQ(svc->CheckToken(svc->CreateToken("s", 1min, nullptr)).at("sub"), "s");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "keys" / "sub"), {}), 2);  // no temporaries
}

TEST_F(KeyFilesTest, ALostPublicKeyIsDerivedFromThePrivateOne) {
  const auto pub = dir_ / "pub.pem", priv = dir_ / "priv.pem";
  ASSERT_TRUE(GenerateKeyPairIfMissing(pub.string(), priv.string()));
  const auto original = Read(pub), private_text = Read(priv);
  // Only the public file is lost. The private key fixes the public one, so the derived text must
  // equal the original exactly.
  std::filesystem::remove(pub);
  ASSERT_TRUE(GenerateKeyPairIfMissing(pub.string(), priv.string()));
  EXPECT_EQ(Read(pub), original);
  EXPECT_EQ(Read(priv), private_text);
}

TEST_F(KeyFilesTest, ALonePublicKeyIsNeitherReplacedNorPairedWithANewKey) {
  const auto pub = dir_ / "pub.pem", priv = dir_ / "priv.pem";
  // The text is not a complete key, which does not matter: the file's presence alone stops the
  // generation, and its contents are not read.
  std::ofstream(pub) << "-----BEGIN PUBLIC KEY-----\n";
  EXPECT_FALSE(GenerateKeyPairIfMissing(pub.string(), priv.string()));
  EXPECT_FALSE(std::filesystem::exists(priv));
  EXPECT_EQ(Read(pub), "-----BEGIN PUBLIC KEY-----\n");
}

TEST_F(KeyFilesTest, AnUnusablePrivateKeyIsReportedNotReplaced) {
  const auto pub = dir_ / "pub.pem", priv = dir_ / "priv.pem";
  std::ofstream(priv) << "not a key";
  // The private file exists, so it is parsed rather than generated. The parse fails before
  // anything is written, which is why no public file appears either.
  EXPECT_THROW(GenerateKeyPairIfMissing(pub.string(), priv.string()), vask::errors::Error);
  EXPECT_EQ(Read(priv), "not a key");
  EXPECT_FALSE(std::filesystem::exists(pub));
}

TEST_F(KeyFilesTest, TheStartUpFormMakesThePairOnceAndLeavesEmptyPathsToFail) {
  const auto pub = dir_ / "pub.pem", priv = dir_ / "priv.pem";
  auto first = NewRS256AuthServiceWithKeyFiles("sundrel", pub.string(), priv.string());
  auto second = NewRS256AuthServiceWithKeyFiles("sundrel", pub.string(), priv.string());
  // A token signed by the first service passes in the second, so the second start used the same
  // pair instead of making a new one.
  EXPECT_EQ(second->CheckToken(first->CreateToken("s", 1min, {{"a", 1}})).at("a"), 1);
  try {
    NewRS256AuthServiceWithKeyFiles("sundrel", (dir_ / "other.pem").string(), "");
    FAIL();
  } catch (const vask::errors::Error& e) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The public file is read first, hence its name in the message although the empty path is the
    // private one.
    EXPECT_EQ(std::string(e.what()).rfind("failed to read public key file: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.pem"));
}

}  // namespace
}  // namespace sundrel::auth
