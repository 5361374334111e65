#include "pkg/fskvstore/fskvstore.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::fskvstore {
namespace {

namespace fs = std::filesystem;

class FsKvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("fskv-" + std::to_string(std::random_device{}()));
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(FileNameTest, UrlSafeBase64WithPadding) {
  struct {
    std::string key, want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"a/b", "YS9i"}, {"\xfb\xff", "-_8="},
               {"..", "Li4="}};
  for (const auto& c : cases) EXPECT_EQ(FileName(c.key), c.want) << c.key;
}

TEST_F(FsKvTest, SetGetRemove) {
  auto m = New((root_ / "a" / "b").string());
  EXPECT_EQ(fs::status(root_ / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
  std::string binary("\0\x01pool/../password\xff", 20);
  m->Set("pool/1", binary);
  EXPECT_EQ(m->Get("pool/1"), binary);
  auto file = root_ / "a" / "b" / FileName("pool/1");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  m->Set("pool/1", "short");
  EXPECT_EQ(m->Get("pool/1"), "short");
  m->Set("empty", "");
  EXPECT_EQ(m->Get("empty"), "");
  m->Remove("pool/1");
  EXPECT_FALSE(fs::exists(file));
  // Only the key files are in the directory: no temporary leftovers.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a" / "b"), fs::directory_iterator()), 1);
  // A second store over the same directory sees the same values.
  EXPECT_EQ(New((root_ / "a" / "b").string())->Get("empty"), "");
}

TEST_F(FsKvTest, MissingKeysAndEmptyKey) {
  auto m = New(root_.string());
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
  try {
    m->Set("", "x");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to set key: ")) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(FsKvTest, NewFailsWhenAParentIsAFile) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  EXPECT_THROW(New((root_ / "file" / "sub").string()), vask::errors::Error);
  EXPECT_THROW(New((root_ / "file").string()), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::fskvstore
