/*
 * Checks the box against real key files in a temporary folder: sealing and opening, fixed values
 * from earlier releases, which key files are accepted or refused, and the making of a missing one.
 * Each test starts with its own folder and a valid random key; a test that needs another key or
 * mode puts it in place of the first. Because the key file is read at every call, a test can swap
 * it under a box that already exists. Refusals are checked by error kind or message text, and some
 * messages are also searched for the secret or the key text.
 */
#include "pkg/sealedbox/sealedbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::sealedbox {
namespace {

namespace fs = std::filesystem;

constexpr char kMac[] = "02:42:ac:11:00:02";
// The key bytes 0, 1, ..., 31.
constexpr char kFixedKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class SealedBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a string that can
    // be written to.
    std::string tmpl = (fs::temp_directory_path() / "sealedbox-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    key_ = (dir_ / "key").string();
    WriteKey(Box::GenerateKeyText() + "\n", 0600);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteKey(const std::string& text, mode_t mode) {
    // An ordinary user could not reopen a file left at mode 0400 for writing, so the old file goes
    // first and a new one is made.
    fs::remove(key_);
    std::ofstream(key_) << text;
    // The temporary stream has already closed, so the text is written out; chmod then sets the
    // exact mode whatever the umask.
    ASSERT_EQ(::chmod(key_.c_str(), mode), 0);
  }
  Box MakeBox(std::string mac = kMac) const {
    // The callback keeps its own copy of the MAC text, because the argument is gone once this call
    // returns.
    return Box(key_, [mac] { return mac; });
  }

  fs::path dir_;
  std::string key_;
};

TEST_F(SealedBoxTest, SealOpensAgainAndHidesThePlainText) {
  Box box = MakeBox();
  const std::string secret = "pool-password-0123456789";
  std::string a = box.Seal(secret);
  std::string b = box.Seal(secret);
  EXPECT_NE(a, b);  // fresh salt every time
  EXPECT_EQ(a.find(secret), std::string::npos);
  EXPECT_TRUE(Box::LooksSealed(a));
  EXPECT_EQ(box.Open(a), secret);
  EXPECT_EQ(box.Open(box.Seal("")), "");
  // The length is given because the first byte is a NUL, where a plain C string would end.
  std::string binary("\0\xff\n:", 4);
  EXPECT_EQ(box.Open(box.Seal(binary)), binary);
}

// Values stored by earlier releases (the current derivation and the older,
// cheaper one) must keep opening with the same key file and MAC text.
TEST_F(SealedBoxTest, ValuesOfEarlierReleasesStillOpen) {
  WriteKey(std::string(kFixedKey) + "\n", 0600);
  Box box = MakeBox();
  // The values are fixed text because one sealed here would only show that the present code opens
  // its own output.
  EXPECT_EQ(box.Open("MGiNG57nX48iqFfWIJgbkggd56Wt1R9/bDfzUdYjzI4nP9YLJx2v5IXrWlBbFLHpPb9ogPFzWZkv0iZQbNvajg=="),
            "refresh-token-0123456789");
  EXPECT_EQ(box.Open("BwcURahSCxlNGerKEqkKSujWUsdHEhfWHLbbdVrLeOWXn65luJAusd7i7oBvRy0S6ogzn4H="), "legacy-secret");
}

TEST_F(SealedBoxTest, ValuesThatDoNotOpenAreRefused) {
  Box box = MakeBox();
  std::string sealed = box.Seal("s3cret");
  std::string tampered = sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // "QUJD" is good base64 but gives only 3 bytes, short of the 24 + 16 = 40 that the salt and the
  // authenticator take.
  for (const std::string& bad : {std::string(), std::string("%%%"), std::string("QUJD"), tampered}) {
    try {
      box.Open(bad);
      // Reached only when Open returns; without it a value that wrongly opened would pass
      // unnoticed.
      ADD_FAILURE() << bad;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    }
  }
  EXPECT_FALSE(Box::LooksSealed("QUJD"));
  EXPECT_FALSE(Box::LooksSealed("plain password"));
  // Another console's MAC text or another key cannot open it.
  EXPECT_THROW(MakeBox("11:22").Open(sealed), vask::errors::Error);
  // The box holds the path and not the key, so the existing object meets the new key at its next
  // call.
  WriteKey(Box::GenerateKeyText(), 0600);
  EXPECT_THROW(box.Open(sealed), vask::errors::Error);
}

TEST_F(SealedBoxTest, KeyFilesThatAreAcceptedAsTheyStand) {
  struct Case {
    std::string name, text;
    mode_t mode;
  } cases[] = {
      {"owner only", std::string(kFixedKey), 0600},
      {"read only", std::string(kFixedKey), 0400},
      {"group may read", std::string(kFixedKey), 0640},
      {"line breaks inside", "AAECAwQFBgcICQoLDA0ODxAR\r\nEhMUFRYXGBkaGxwdHh8=\n\n", 0600},
  };
  for (const auto& c : cases) {
    WriteKey(c.text, c.mode);
    std::string key = ReadKeyFile(key_);
    ASSERT_EQ(key.size(), 32u) << c.name;
    // The last byte of the fixed key is 31 (0x1f), so this also shows that decoding went on past
    // the line breaks.
    EXPECT_EQ(key[31], '\x1f') << c.name;
  }
}

// The long key is 48 base64 characters, so 36 bytes. The huge file is 44 + 4096 = 4140 bytes:
// since line breaks are allowed, its text alone would still give a good key, and only its size is
// refused.
TEST_F(SealedBoxTest, KeyFilesThatAreRefused) {
  struct Case {
    std::string name, text;
    mode_t mode;
    std::string reason;
  } cases[] = {
      {"readable by others", std::string(kFixedKey), 0644, "readable or writable by others"},
      {"writable by others", std::string(kFixedKey), 0602, "readable or writable by others"},
      {"short key", "c2hvcnQ=", 0600, "key must be 32 bytes"},
      {"long key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj", 0600, "key must be 32 bytes"},
      {"not base64", std::string(44, '%'), 0600, "key must be 32 bytes"},
      {"empty", "", 0600, "key must be 32 bytes"},
      {"huge", std::string(kFixedKey) + std::string(4096, '\n'), 0600, "too large"},
  };
  for (const auto& c : cases) {
    WriteKey(c.text, c.mode);
    // Reading, sealing and opening must all refuse the file alike. The value for Open is one that
    // opens under the fixed key, so with that key in the file the refusal comes from the file and
    // not from the value.
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) ReadKeyFile(key_);
        if (op == 1) MakeBox().Seal("x");
        if (op == 2) MakeBox().Open("BwcURahSCxlNGerKEqkKSujWUsdHEhfWHLbbdVrLeOWXn65luJAusd7i7oBvRy0S6ogzn4H=");
        ADD_FAILURE() << c.name << " op " << op;
      } catch (const vask::errors::Error& e) {
        std::string what = e.what();
        // rfind with position 0 matches only at the start, so this tests for a prefix.
        EXPECT_EQ(what.rfind("read key err: key file " + key_ + ": ", 0), 0u) << what;
        EXPECT_NE(what.find(c.reason), std::string::npos) << c.name << ": " << what;
        EXPECT_EQ(what.find(kFixedKey), std::string::npos);
      }
    }
  }
}

TEST_F(SealedBoxTest, KeyFileThatIsNotAFileOrIsMissingIsRefused) {
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
  // guard against that would hang here.
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {dir_, fifo, dir_ / "missing"}) {
    try {
      ReadKeyFile(p.string());
      ADD_FAILURE() << p;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("read key err: key file " + p.string() + ": ", 0), 0u) << e.what();
    }
  }
}

TEST_F(SealedBoxTest, KeyFileOfAnotherUserIsRefused) {
  WriteKey(kFixedKey, 0600);
  // The number only has to differ from the user running the test.
  uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  // A group of -1 leaves the group as it is. Giving a file away usually needs root, so the test is
  // skipped elsewhere.
  if (::chown(key_.c_str(), other, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give a file away here";
  if (::geteuid() == 0) {
    // Root reads any file, so the refusal comes from the owner check alone.
    try {
      ReadKeyFile(key_);
      ADD_FAILURE();
    } catch (const vask::errors::Error& e) {
      EXPECT_NE(std::string(e.what()).find("not owned by this user or root"), std::string::npos) << e.what();
    }
  } else {
    EXPECT_THROW(ReadKeyFile(key_), vask::errors::Error);
  }
}

std::string Contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  // lstat looks at the path itself and does not follow a link; the mask below drops the file type
  // and keeps the permission bits.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A first start makes the key owner-only in owner-only folders, whatever the
// umask; every later start keeps the key it finds, even a refused one.
TEST_F(SealedBoxTest, AMissingKeyFileIsGeneratedOnceAndNeverReplaced) {
  const fs::path key = dir_ / "state" / "keys" / "secret_password.key";
  // With no umask the expected modes can come only from the code under test. The umask belongs to
  // the whole process, so it is put back before an assertion can leave the test.
  const mode_t old_umask = ::umask(0);
  const bool made = GenerateKeyFileIfMissing(key.string());
  ::umask(old_umask);
  ASSERT_TRUE(made);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(key.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(key.parent_path().parent_path()), 0700u);
  const std::string first = Contents(key);
  EXPECT_EQ(first.size(), 45u) << "44 characters of base64 and a line break";
  EXPECT_EQ(ReadKeyFile(key.string()).size(), 32u);
  EXPECT_EQ(Box(key.string(), [] { return std::string(kMac); }).Open(Box(key.string(), [] { return std::string(kMac); }).Seal("x")),
            "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left";

  EXPECT_FALSE(GenerateKeyFileIfMissing(key.string()));
  EXPECT_EQ(Contents(key), first) << "byte for byte";

  // A key of the wrong mode is reported by its readers, not replaced.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_FALSE(GenerateKeyFileIfMissing(key.string()));
  EXPECT_EQ(Contents(key), first);
  EXPECT_EQ(ModeOf(key), 0644u);
  // Nor is a link, even one that leads nowhere.
  const fs::path link = dir_ / "state" / "keys" / "linked.key";
  fs::create_symlink(dir_ / "nowhere", link);
  EXPECT_FALSE(GenerateKeyFileIfMissing(link.string()));
  // Writing through the link would have created its target.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  EXPECT_THROW(GenerateKeyFileIfMissing(""), vask::errors::Error);
  // A plain file stands where a folder is needed, so the missing folders cannot be made.
  const fs::path blocked = dir_ / "file-not-folder";
  std::ofstream(blocked) << "x";
  EXPECT_THROW(GenerateKeyFileIfMissing((blocked / "k.key").string()), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::sealedbox
