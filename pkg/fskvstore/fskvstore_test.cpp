/*
 * Runs the store against a real temporary directory and looks at the files behind it as well as at
 * the values it returns. The fixture builds one box over a key file that a test can replace or
 * open to others midway, which makes sealed values unreadable without touching the store. The
 * cases cover file names, modes, sealing of clear values, refusals and the size limit, and several
 * count directory entries to catch leftover temporary files.
 */
#include "pkg/fskvstore/fskvstore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/sealedbox/sealedbox.h"
#include "vask/errors/error.h"

namespace sundrel::fskvstore {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the permission bits along with set-user-ID, set-group-ID and sticky, the same mask
// KeepPrivate compares.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test gets its own temporary directory holding the key file and, beside it, the store. The
// store's directory is not created here, so a test can choose what New finds.
class FsKvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so the template has to be a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "fskv-XXXXXX").string();
    tmp_ = ::mkdtemp(tmpl.data());
    root_ = tmp_ / "store";
    key_file_ = tmp_ / "key";
    WriteKey(0600);
    box_ = std::make_shared<sealedbox::Box>(key_file_.string(), [] { return std::string("02:42:ac:11:00:02"); });
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Each call writes a newly generated key, so values sealed earlier no longer open, whatever the
  // mode.
  void WriteKey(mode_t mode) {
    fs::remove(key_file_);
    std::ofstream(key_file_) << sealedbox::Box::GenerateKeyText();
    ASSERT_EQ(::chmod(key_file_.c_str(), mode), 0);
  }
  std::shared_ptr<Manager> Open(const fs::path& dir) { return New(dir.string(), box_); }

  fs::path tmp_, root_, key_file_;
  std::shared_ptr<const sealedbox::Box> box_;
};

TEST(FileNameTest, UrlSafeBase64WithPadding) {
  struct {
    // The bytes fb ff split into 62, 63 and 60, so this case covers both characters in which the
    // URL-safe alphabet differs from the plain one.
    std::string key, want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"a/b", "YS9i"}, {"\xfb\xff", "-_8="},
               {"..", "Li4="}};
  for (const auto& c : cases) EXPECT_EQ(FileName(c.key), c.want) << c.key;
}

TEST_F(FsKvTest, SetGetRemove) {
  auto m = Open(root_ / "a" / "b");
  EXPECT_EQ(ModeOf(root_ / "a" / "b"), 0700u);
  // The explicit length keeps the leading zero byte, at which a C string would end; 20 counts the
  // 19 bytes spelled out plus the literal's own terminator.
  std::string binary("\0\x01pool/../password\xff", 20);
  m->Set("pool/1", binary);
  EXPECT_EQ(m->Get("pool/1"), binary);
  auto file = root_ / "a" / "b" / FileName("pool/1");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(ModeOf(file), 0600u);
  m->Set("pool/1", "short");
  EXPECT_EQ(m->Get("pool/1"), "short");
  // An empty value is still a stored one: Get must return it rather than report a missing key. Its
  // file is the one entry counted at the end.
  m->Set("empty", "");
  EXPECT_EQ(m->Get("empty"), "");
  m->Remove("pool/1");
  EXPECT_FALSE(fs::exists(file));
  // Only the key files are in the directory: no temporary leftovers.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a" / "b"), fs::directory_iterator()), 1);
  // A second store over the same directory sees the same values.
  EXPECT_EQ(Open(root_ / "a" / "b")->Get("empty"), "");
}

TEST_F(FsKvTest, StoredFileHoldsNoClearTextValue) {
  auto m = Open(root_);
  const std::string password = "unlock-pool-7f3a9c";
  m->Set("pool/1", password);
  std::string stored = ReadFile(root_ / FileName("pool/1"));
  EXPECT_EQ(stored.find(password), std::string::npos) << stored;
  EXPECT_TRUE(sealedbox::Box::LooksSealed(stored)) << stored;
  // Opening the file's text with the box directly shows that it is the value itself that was
  // sealed, without relying on Get.
  EXPECT_EQ(box_->Open(stored), password);
  EXPECT_EQ(m->Get("pool/1"), password);
}

// A store written before values were sealed: each clear value is read once as
// it stands and written back sealed, so nothing is lost and nothing stays clear.
TEST_F(FsKvTest, ClearValueOfAnEarlierReleaseIsResealedOnFirstRead) {
  fs::create_directories(root_);
  fs::permissions(root_, fs::perms::owner_all);
  struct {
    std::string key, value;
  } cases[] = {{"pool/1", "0f1e2d3c4b5a:9a8b7c6d5e4f3a2b1c0d"}, {"pool/2", "clear password"}, {"pool/3", ""}};
  // Written around the store, as plain content. The empty value leaves a file of zero bytes, which
  // must be taken as a clear value too.
  for (const auto& c : cases) std::ofstream(root_ / FileName(c.key), std::ios::binary) << c.value;
  auto m = Open(root_);
  for (const auto& c : cases) {
    EXPECT_EQ(m->Get(c.key), c.value) << c.key;
    std::string stored = ReadFile(root_ / FileName(c.key));
    EXPECT_TRUE(sealedbox::Box::LooksSealed(stored)) << c.key << ": " << stored;
    // Searching for an empty string succeeds at position 0 in any text, so the check would fail
    // for that case.
    if (!c.value.empty()) {
      EXPECT_EQ(stored.find(c.value), std::string::npos) << stored;
    }
    EXPECT_EQ(ModeOf(root_ / FileName(c.key)), 0600u);
    // The second Get goes through the sealed branch, so it proves that the rewritten file opens to
    // the same value.
    EXPECT_EQ(m->Get(c.key), c.value) << c.key;
  }
}

TEST_F(FsKvTest, SealedValueThatDoesNotOpenIsRefusedAndKept) {
  auto m = Open(root_);
  m->Set("pool/1", "secret");
  std::string before = ReadFile(root_ / FileName("pool/1"));
  WriteKey(0600);  // another key: the value cannot be opened any more
  try {
    m->Get("pool/1");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to get key: ", 0), 0u) << e.what();
    // A value that cannot be opened must not look like a key never set, or a caller might replace
    // it.
    EXPECT_NE(e.code(), kErrKeyNotFound);
  }
  EXPECT_EQ(ReadFile(root_ / FileName("pool/1")), before);
}

TEST_F(FsKvTest, KeyFileReadableByOthersIsRefused) {
  auto m = Open(root_);
  m->Set("pool/1", "secret");
  // The store and box exist already, so this expects the key file's mode to be checked when a
  // value is sealed or opened, not just at construction.
  WriteKey(0644);
  for (int op = 0; op < 2; ++op) {
    try {
      if (op == 0) m->Set("pool/2", "other");
      else m->Get("pool/1");
      ADD_FAILURE() << op;
    } catch (const vask::errors::Error& e) {
      EXPECT_NE(std::string(e.what()).find("read key err"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(root_ / FileName("pool/2")));
  // The failed Set leaves no temporary file, because sealing comes before its creation.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FsKvTest, ExistingOpenFolderIsMadeOwnerOnly) {
  fs::create_directories(root_);
  // Sets the mode outright, since the one from create_directories depends on the umask.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  Open(root_);
  EXPECT_EQ(ModeOf(root_), 0700u);
}

TEST_F(FsKvTest, FolderOfAnotherUserIsRefused) {
  fs::create_directories(root_);
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
  // Giving a directory away normally needs root, hence the skip; a group of -1 leaves the group
  // alone. Root can still open the directory, so it is the owner check that has to refuse it.
  if (::chown(root_.c_str(), 65534, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give a folder away here";
  try {
    Open(root_);
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kForbidden) << e.what();
  }
}

TEST_F(FsKvTest, MissingKeysAndEmptyKey) {
  auto m = Open(root_);
  for (auto op : {0, 1}) {
    try {
      if (op == 0) m->Get("never");
      else m->Remove("never");
      FAIL();
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.code(), kErrKeyNotFound);
      EXPECT_STREQ(e.what(), "key not found");
    }
  }
  // The empty key has no file name, so Set must fail before it renames anything over the store's
  // directory.
  try {
    m->Set("", "x");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to set key: ")) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(FsKvTest, ValuesUpToTheLimitAreKept) {
  auto m = Open(root_);
  // Exactly 1048576 bytes pass, and reading them back shows that the sealed text fits the read
  // limit. One byte more is refused before the existing file is touched.
  std::string largest(kMaxValueBytes, 'v');
  m->Set("big", largest);
  EXPECT_EQ(m->Get("big"), largest);
  try {
    m->Set("big", largest + "v");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << e.what();
  }
  EXPECT_EQ(m->Get("big"), largest);
}

TEST_F(FsKvTest, NewFailsWhenAParentIsAFileOrWithoutABox) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  // Both paths fail at "file", where mkdir reports an existing entry that is not a directory. The
  // null box is refused before any directory is made.
  EXPECT_THROW(Open(root_ / "file" / "sub"), vask::errors::Error);
  EXPECT_THROW(Open(root_ / "file"), vask::errors::Error);
  EXPECT_THROW(New((root_ / "sub").string(), nullptr), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::fskvstore
